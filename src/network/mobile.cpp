// Mobile broadband WAN: a USB modem over QMI, in direct-IP mode or as a PPP dial-up, and the
// status services that poll it.
#include "network/ppp.h"
#include "network/wan.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "network/dhcpc.h"
#include "network/modem.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <json-c/json.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// Brings up the mobile WAN from settings whose names take a suffix for the chosen connection.
// start_3g_link clears old links, refreshes the modem keys and branches on the control device: QMI
// goes to start_qmi, a serial device through at_setup to direct IP or PPP. QMI and direct IP end
// in a DHCP client on wwan0, PPP in pppd with a generated option file. In the AT and PPP paths a
// login or APN that cannot be quoted ends the start before it dials. The client id kept in a file
// ties a QMI start to the later status polls.
constexpr const char *QMI_DEV = "/dev/cdc-wdm0";
constexpr const char *QMI_CLIENTID = "/tmp/qmi-clientid";

// Runs a command with extra environment variables (values never pass through a shell).
int eval_env(const std::map<std::string, std::string> &env, const argv_t &argv, const char *output = nullptr) {
    // setenv changes the environment of this whole process, so each old value is kept and put back
    // after the run; otherwise later children would inherit the APN or password. An empty optional
    // marks a variable that did not exist, which is then removed again instead of being left as an
    // empty string.
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto &[k, v] : env) {
        const char *old = getenv(k.c_str());
        saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
        setenv(k.c_str(), v.c_str(), 1);
    }
    eval_opts o;
    o.output = output;
    int ret = _evalpid(argv, o);
    for (const auto &[k, v] : saved) {
        if (v)
            setenv(k.c_str(), v->c_str(), 1);
        else
            unsetenv(k.c_str());
    }
    return ret;
}

// A client id read back from the file: a number, else nothing.
std::optional<int> read_clientid() {
    std::string id = read_line(sys_path(QMI_CLIENTID));
    // At most nine digits, so the largest value, 999999999, still fits the int that atoi returns.
    if (!valid_number(id) || id.size() > 9)
        return std::nullopt;
    return std::atoi(id.c_str());
}

std::string json_member_text(json_object *v) {
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return fmt::format("{}", json_object_get_boolean(v) ? 1 : 0);
    case json_type_int:
        return fmt::format("{}", json_object_get_int(v));
    case json_type_double:
        return fmt::format("{:f}", json_object_get_double(v));
    case json_type_string:
        return json_object_get_string(v);
    default:
        return json_object_to_json_string(v);
    }
}

// Device paths go into the connect line pppd runs through a shell: plain path characters only.
bool valid_device(std::string_view dev) {
    // An empty name is refused as well, so callers need no separate test for a modem that was not
    // found.
    if (dev.empty() || dev.size() > 64)
        return false;
    for (char c : dev)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// A PIN is digits only (it travels to the modem in an AT command).
bool valid_pin(std::string_view pin) { return valid_number(pin) && pin.size() >= 4 && pin.size() <= 8; }

// The QMI connect script: waits for the network registration, starts the data session and
// reports its state. APN, user name and password come from its environment, never from its text.
constexpr const char *QMI_CONNECT_SCRIPT = R"SH(#!/bin/sh
REG=0
COUNT=2
while [ $REG = 0 ]
do
if [ $COUNT = 0 ]
then
 exit
fi
CLIENTID=`cat "$QMI_CLIENTID_FILE"`
REG=`uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --keep-client-id wds --get-serving-system|grep registered|wc -l`
if [ $REG = 0 ]
then
echo "not yet registered to the network (${COUNT})" | logger -t wan_dial
fi
COUNT=$(($COUNT - 1))
sleep 5
done
)SH";

void start_qmi(const std::string &control, const std::string &s, int redial) {
    // The client id of an earlier start is given back to the modem before a new one is requested
    // below, so that repeated starts do not pile up ids.
    if (auto id = read_clientid())
        eval_va("uqmi", "-d", QMI_DEV, "--set-client-id", fmt::format("wds,{}", *id), "--release-client-id", "wds");
    eval_va("/usr/sbin/uqmi", "-d", QMI_DEV, "--set-network-roaming",
            nvram_nmatch("1", "wan_roaming{}", s) ? "any" : "off");
    static const std::map<std::string, const char *> modes = {
        {"6", "lte"}, {"4", "gsm,umts"}, {"3", "umts,gsm"}, {"2", "gsm"}, {"1", "umts"}, {"0", "all"}};
    // A mode outside this table sends no command and leaves the modem in the mode it has.
    if (auto m = modes.find(nvram_nget("wan_conmode{}", s)); m != modes.end())
        eval_va("uqmi", "-d", QMI_DEV, "--set-network-modes", m->second);
    std::string pin = nvram_nget("wan_pin{}", s);
    if (valid_pin(pin))
        _evalpid({"/usr/sbin/uqmi", "-d", QMI_DEV, "--verify-pin1", secret_arg{pin}},
                 sys_path("/tmp/qmiping.log").c_str(), 0, nullptr);
    else if (!pin.empty())
        kx_loginfo("3g", "PIN ignored: digits only\n");
    std::string out = eval_output({"/usr/sbin/uqmi", "-d", QMI_DEV, "--get-client-id", "wds"});
    // The command's output ends in a line break, which would make the number test below fail.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    // Without a usable id the old file is removed, so start_check_qmi finds no id and reports the
    // link as down instead of polling with an id that was released above.
    if (valid_number(out) && out.size() <= 9)
        write_file_excl(sys_path(QMI_CLIENTID), fmt::format("{}", std::atoi(out.c_str())), 0644);
    else
        unlink(sys_path(QMI_CLIENTID).c_str());
    std::string user = nvram_nget("ppp_username{}", s), pass = nvram_nget("ppp_passwd{}", s);
    // The fixed part makes at most two registration tries: COUNT goes from 2 to 1 to 0, with five
    // seconds after each, and the next pass exits. The parts appended below are therefore reached
    // only once the modem has registered. They also use the CLIENTID variable that the loop sets.
    std::string script = QMI_CONNECT_SCRIPT;
    // The login is sent only when both halves are set; with either one empty the session starts
    // with the APN alone. The appended text holds variable names in quotes, and the values arrive
    // through eval_env.
    if (!user.empty() && !pass.empty())
        script += "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --start-network --apn \"$QMI_APN\" "
                  "--auth-type both --username \"$QMI_USERNAME\" --password \"$QMI_PASSWORD\" --keep-client-id wds\n";
    else
        script += "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --start-network --apn \"$QMI_APN\" "
                  "--auth-type both --keep-client-id wds\n";
    // the status file is made anew (noclobber: created exclusively), never written through a planted link
    script += "rm -f \"$QMI_STATUS_FILE\"\n"
              "uqmi -d /dev/cdc-wdm0 --set-client-id wds,${CLIENTID} --keep-client-id wds --get-data-status | "
              "grep '^\"connected' | wc -l | (set -C; cat >\"$QMI_STATUS_FILE\")\n"
              "(echo QMISTATUS ; cat \"$QMI_STATUS_FILE\") | logger\n";
    // This must come before wwan0 is brought up below: the qmi_wwan driver does not let the
    // framing change while the interface is running.
    if (control == "qmiraw")
        write_file("/sys/class/net/wwan0/qmi/raw_ip", "Y\n");
    // Mode 0700 because the file is executed directly as a command in the next step.
    write_file_excl(sys_path("/tmp/qmi-connect.sh"), script, 0700);
    // the script finds its files under the root of fixed paths through its environment
    eval_env({{"QMI_APN", nvram_nget("wan_apn{}", s)}, {"QMI_USERNAME", user}, {"QMI_PASSWORD", pass},
              {"QMI_CLIENTID_FILE", sys_path(QMI_CLIENTID)}, {"QMI_STATUS_FILE", sys_path("/tmp/qmistatus")}},
             {sys_path("/tmp/qmi-connect.sh")}, sys_path("/tmp/qmi-connect.out").c_str());
    ifconfig("wwan0", IFUP);
    // The lease is requested only after the script has returned, since it is the script that
    // starts the data session.
    start_dhcpc("wwan0", {}, {});
    // A redial value of 1 marks a call made to redial, which does not start the redial service
    // again. The direct-IP and PPP starts follow the same rule.
    if (redial != 1)
        start_redial();
}

// false (nothing run, nothing dialled) when the APN cannot go into the modem's command
bool at_setup(const std::string &dev, const std::string &s, bool dip) {
    std::string apn = nvram_nget("wan_apn{}", s);
    // Dial choice "2" is the ATDT#777 entry of mobile_dial_string; no APN is sent for it, so its
    // APN is not checked either.
    bool send_apn = !apn.empty() && !nvram_nmatch("2", "wan_dial{}", s);
    // Checked ahead of the first modem command, so a refusal leaves the modem as it was.
    if (send_apn && !modem_string_ok(apn)) {
        kx_loginfo("3g", "APN refused: it holds a quote, backslash or control character; not dialling\n");
        return false;
    }
    std::string variant = nvram_safe_get("3gnmvariant");
    bool roaming = nvram_nmatch("1", "wan_roaming{}", s);
    if (variant == "1") {
        sleep(3);
        // The roaming setting changes only the third field of the command, 1 for allowed and 0 for
        // off.
        eval_env({{"COMGTATC", roaming ? "AT^SYSCONFIG=16,3,1,4" : "AT^SYSCONFIG=16,3,0,4"}},
                 {"comgt", "-s", "-d", dev, "/etc/comgt/atcommand.comgt"});
    }
    if (send_apn) {
        // Direct IP stores the APN in profile 3, the same profile number that start_direct_ip
        // passes for the login and the profile setup, so the three have to stay equal.
        if (dip)
            eval_env({{"COMGTAPN", apn}, {"COMGTPROF", "3"}}, {"comgt", "-s", "-d", dev, "/etc/comgt/dip-apn.comgt"});
        else
            eval_env({{"COMGTAPN", apn}}, {"comgt", "-s", "-d", dev, "APN"});
    }
    std::string pin = nvram_nget("wan_pin{}", s);
    // An unusable PIN is logged and skipped but does not stop the start, unlike an unusable APN.
    if (valid_pin(pin))
        eval_env({{"COMGTPIN", pin}}, {"comgt", "-s", "-d", dev, "PIN"});
    else if (!pin.empty())
        kx_loginfo("3g", "PIN ignored: digits only\n");
    if (!variant.empty()) {
        // Read once and kept, because mobile_netmode flips a stored toggle in mode 5 and a second
        // call would give the other mode.
        int v = mobile_netmode(s);
        // Modes 6 and 0 are reached in two steps: mode 4 is set first, the cgatt script runs, and
        // then the common call below sets the wanted mode. For mode 0 the script thus runs with
        // COMGTNM 4 and then 0.
        if (v == 6 || v == 0) {
            eval_env({{"COMGNMVARIANT", variant}, {"COMGTNM", "4"}},
                     {"comgt", "-d", dev, "-s", "/etc/comgt/netmode.comgt"}, sys_path("/tmp/comgt-netmode.out").c_str());
            eval_va("comgt", "-d", dev, "-s", "/etc/comgt/cgatt.comgt");
        }
        eval_env({{"COMGNMVARIANT", variant}, {"COMGTNM", std::to_string(v)}},
                 {"comgt", "-d", dev, "-s", "/etc/comgt/netmode.comgt"}, sys_path("/tmp/comgt-netmode.out").c_str());
    }
    return true;
}

// The direct-IP login goes into a quoted modem command too; checked before the modem is touched.
bool direct_ip_login_ok(const std::string &s) {
    std::string user = nvram_nget("ppp_username{}", s), pass = nvram_nget("ppp_passwd{}", s);
    // A half-empty login passes unchecked because start_direct_ip sends a login only when both
    // values are set. The two conditions must stay in step, or an unchecked value could reach the
    // modem.
    if (user.empty() || pass.empty() || (modem_string_ok(user) && modem_string_ok(pass)))
        return true;
    // neither value is logged: the password is a secret, and the user name may hold it by mistake
    kx_loginfo("3g", "user name or password refused: it holds a quote, backslash or control character; "
                     "not dialling\n");
    return false;
}

// Runs in a fixed order: hang up an old session, store the login and profile, dial, reload the
// network driver, and only then ask for a lease on wwan0. The caller must have passed
// direct_ip_login_ok first, as nothing is checked again here.
void start_direct_ip(const std::string &dev, const std::string &s, int redial) {
    eval_va("comgt", "-d", dev, "-s", "/etc/comgt/hangup-dip.comgt");
    std::string user = nvram_nget("ppp_username{}", s), pass = nvram_nget("ppp_passwd{}", s);
    if (!user.empty() && !pass.empty())
        eval_env({{"COMGTPASSWORD", pass}, {"COMGTUSERNAME", user}, {"COMGTPROF", "3"}},
                 {"comgt", "-s", "-d", dev,
                  user == "chap" ? "/etc/comgt/dip-auth-chap.comgt" : "/etc/comgt/dip-auth.comgt"});
    eval_env({{"COMGTPROF", "3"}}, {"comgt", "-s", "-d", dev, "/etc/comgt/dip-prof.comgt"});
    // The dial output is kept in its own file; the result of the command is not tested, so the
    // steps below run after a failed dial too.
    _evalpid({"comgt", "-d", dev, "-s", "/etc/comgt/dial-dip.comgt"}, sys_path("/tmp/comgt-dial.out").c_str(), 0,
             nullptr);
    rmmod("sierra_net");
    insmod("sierra_net");
    start_dhcpc("wwan0", {}, {});
    if (redial != 1)
        start_redial();
}

void start_ppp_dialup(const std::string &s, int redial) {
    std::string user = nvram_nget("ppp_username{}", s), pass = nvram_nget("ppp_passwd{}", s);
    // The secrets are written only for a complete login, the same condition under which the option
    // text names the secrets files. A failed write ends the start, since pppd would otherwise run
    // with old credentials.
    if (!user.empty() && !pass.empty() && write_ppp_secrets(user, pass) != 0)
        return;
    // The text is built completely before the file is touched, so a refused value leaves no
    // half-written option file and pppd is not started.
    std::optional<std::string> opts = mobile_ppp_options_text(s);
    if (!opts) {
        kx_loginfo("3g", "/tmp/ppp/options.pppoe not written: a value is unusable\n");
        return;
    }
    // Mode 0600, because the options contain the password.
    if (write_file_excl(sys_path("/tmp/ppp/options.pppoe"), *opts, 0600) != 0) {
        kx_logerrno("3g", "/tmp/ppp/options.pppoe");
        return;
    }
    start_pppmodules();
    log_eval_va("pppd", "file", sys_path("/tmp/ppp/options.pppoe"));
    // On demand, pppd creates ppp0 at once and dials when traffic comes, so the placeholder link
    // is waited for and the redial service is not used.
    if (nvram_matchi("ppp_demand", 1)) {
        ppp_demand_wait("ppp0", {}, "wan_ipaddr", "wan_netmask", "wan_gateway");
        // A pending "start_3g" action asks for a connection now, so the dial is forced instead of
        // waiting for traffic. The key is then cleared, or the next start would force a dial as
        // well.
        if (nvram_match("action_service", "start_3g")) {
            sleep(3);
            start_force_to_dial();
            nvram_safe_unset("action_service");
        }
    } else if (redial != 1) {
        start_redial();
    }
}

}   // namespace

// Tests whether a value can stand between double quotes in a modem command, where no escape is
// available. The unsigned cast keeps bytes from 0x80 up out of the control range, so accented
// letters in UTF-8 pass. An empty value passes too.
bool modem_string_ok(std::string_view value) {
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

// Turns the selected connection into the ending of its setting names: "2" gives "_2", so the APN
// is read from wan_apn_2. The first connection, an unset or non-numeric choice and numbers of more
// than three digits give "", the names without an ending.
std::string mobile_suffix() {
    std::string sel = nvram_safe_get("wan_select");
    if (sel.empty() || sel == "1" || !valid_number(sel) || sel.size() > 3)
        return "";
    return "_" + sel;
}

// The setting is only a key into a fixed table, so its own text never reaches the dial command or
// the shell line built from it. An unknown key takes the fallback.
std::string mobile_dial_string(std::string_view dial) {
    static const std::map<std::string_view, const char *> dials = {
        {"0", "ATD*99***1#"}, {"1", "ATD*99#"},     {"2", "ATDT#777"},
        {"3", "ATD*99***3#"}, {"4", "ATD*99***2#"}, {"5", "ATD*99***4#"}};
    auto d = dials.find(dial);
    return d != dials.end() ? d->second : "*99***1#";
}

// Anything that is not a number of one or two digits counts as mode 0. Mode 5 alternates between 2
// and 0 on successive calls: with the toggle at "1" it returns 2 and stores "0", and the next call
// returns 0 and stores "1". Reading the mode therefore changes state.
int mobile_netmode(std::string_view s) {
    std::string mode = nvram_nget("wan_conmode{}", s);
    int v = valid_number(mode) && mode.size() < 3 ? std::atoi(mode.c_str()) : 0;
    if (v == 5) {
        if (nvram_match("3gnetmodetoggle", "1")) {
            v = 2;
            nvram_set("3gnetmodetoggle", "0");
        } else {
            v = 0;
            nvram_set("3gnetmodetoggle", "1");
        }
    }
    return v;
}

// Builds the whole option text or returns nothing when the device name is not plain or the login
// holds a character that ppp_quoted rejects. It writes no file itself; start_3g_link must have
// filled 3gdata beforehand.
std::optional<std::string> mobile_ppp_options_text(std::string_view s) {
    std::string data = nvram_safe_get("3gdata");
    std::string user = nvram_nget("ppp_username{}", s), pass = nvram_nget("ppp_passwd{}", s);
    if (!valid_device(data))
        return std::nullopt;
    std::string o;
    if (!user.empty() && !pass.empty())
        o += fmt::format("chap-secrets {}\npap-secrets {}\n", sys_path("/tmp/ppp/chap-secrets"),
                         sys_path("/tmp/ppp/pap-secrets"));
    o += "defaultroute\nusepeerdns\nnoipdefault\nnoauth\nipcp-max-failure 30\n";
    // A size of zero or less is left out even when the setting is enabled, so pppd keeps its
    // default.
    if (int mtu = nvram_geti("wan_mtu"); nvram_match("mtu_enable", "1") && mtu > 0)
        o += fmt::format("mtu {}\nmru {}\n", mtu, mtu);
    o += "crtscts\n460800\n";
    // the dial log is made anew (noclobber), never written through a planted link
    // (the root of fixed paths holds only plain path characters: safe in the shell line)
    const std::string dial_log = sys_path("/tmp/comgt.out");
    // The command sits in double quotes for pppd, and the dial string in single quotes for the
    // shell, which would otherwise expand its asterisks. Neither the table's dial strings nor a
    // checked device name holds a quote that could end them early.
    o += fmt::format("connect \"rm -f {}; set -C; COMGTDIAL='{}' /usr/sbin/comgt -s -d {} "
                     "/etc/comgt/dial.comgt >{} 2>&1\"\n",
                     dial_log, mobile_dial_string(nvram_nget("wan_dial{}", s)), data, dial_log);
    if (!user.empty()) {
        auto u = ppp_quoted(user);
        if (!u)
            return std::nullopt;
        o += "user " + *u + "\n";
    }
    if (!pass.empty()) {
        auto p = ppp_quoted(pass);
        if (!p)
            return std::nullopt;
        o += "password " + *p + "\n";
    }
    // A word that is no option names the serial device pppd opens; this is the data port, while
    // at_setup talks to the control port.
    o += data + "\n";
    return o;
}

// Fills the three optional fields from the report's top level. Returns false and leaves out
// untouched when the text is not a JSON object; a missing field is no failure, it just stays
// empty.
bool parse_qmi_signal(std::string_view json, qmi_signal &out) {
    json_tokener *tok = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size()));
    // The parsed object has its own reference, so the tokener can go at once; from here on each
    // way out must release root exactly once.
    json_tokener_free(tok);
    if (!root || !json_object_is_type(root, json_type_object)) {
        if (root)
            json_object_put(root);
        return false;
    }
    auto member = [&](const char *name) -> std::optional<std::string> {
        json_object *v = nullptr;
        // json-c stands for a JSON null with a null pointer, so a null member counts as missing.
        if (!json_object_object_get_ex(root, name, &v) || !v)
            return std::nullopt;
        return json_member_text(v);
    };
    out.rssi = member("rssi");
    out.rsrq = member("rsrq");
    out.type = member("type");
    // Released last, since the member calls read strings that root owns; out holds copies by now.
    json_object_put(root);
    return true;
}

// Returns 0 once a start was carried through, even when a dial failed on the way, and -1 when the
// device, APN or direct-IP login is unusable.
int start_3g_link(int redial) {
    // Without USB support no modem would show up, so it is switched on and the drivers are loaded
    // before the inventory is read.
    if (!nvram_matchi("usb_enable", 1)) {
        nvram_set("usb_enable", "1");
        nvram_async_commit();
        call_routine("start_drivers");
    }
    stop_dhcpc();
    // This also stops pppd, so a previous PPP link of another kind is gone before a new one is
    // made.
    stop_pptp();
    ppp_link_hooks();
    unlink(sys_path("/tmp/ppp/log").c_str());
    unlink(sys_path("/tmp/ppp/connect-log").c_str());
    unlink(sys_path("/tmp/ppp/set-pppoepid").c_str());
    // Has to come before the two modem keys are read, as it refreshes them from the current
    // inventory.
    get3GControlDevice();
    std::string dev = nvram_safe_get("3gcontrol");
    std::string s = mobile_suffix();
    if (dev == "qmi" || dev == "qmiraw") {
        start_qmi(dev, s, redial);
        return 0;
    }
    // This kind of modem needs no dialling from here, and the start counts as done.
    if (dev == "hso")
        return 0;
    if (!valid_device(dev)) {
        kx_loginfo("3g", "no usable modem control device\n");
        return -1;
    }
    bool dip = nvram_match("3gdata", "sierradirectip");
    // The login is tested first, so that with a bad login at_setup never sends anything to the
    // modem.
    if ((dip && !direct_ip_login_ok(s)) || !at_setup(dev, s, dip))
        return -1;
    if (dip)
        start_direct_ip(dev, s, redial);
    else
        start_ppp_dialup(s, redial);
    return 0;
}

int stop_3g() {
    // Removed before pppd is stopped, so ppp_tunnel_up already reports the link as down while the
    // daemon is still shutting down.
    unlink(sys_path("/tmp/ppp/link").c_str());
    stop_process("pppd", "3g/umts/lte process");
    return 0;
}

// Polls the modem with the client id start_qmi stored, then updates the status file and the signal
// settings. It returns 0 in each case, so a failed poll shows only in the log or in values that
// stay as they were.
int start_check_qmi() {
    std::optional<int> id = read_clientid();
    if (!id) {
        write_file(sys_path("/tmp/qmistatus"), "0\n");
        return 0;
    }
    std::string cid = fmt::format("wds,{}", *id);
    std::string status = eval_output({"uqmi", "-d", QMI_DEV, "--set-client-id", cid, "--keep-client-id", "wds",
                                      "--get-data-status"});
    int connected = 0;
    // The opening quote is part of the test: a line "connected" counts, while "disconnected"
    // starts with a quote and a d and does not.
    for (std::string_view line : split_words(status, "\n"))
        if (line.starts_with("\"connected"))
            connected++;
    // Written beside the real file and renamed over it, so a reader sees either the old count or
    // the new one and never an empty file.
    if (write_file_excl(sys_path("/tmp/qmistatustemp"), fmt::format("{}\n", connected), 0644) == 0)
        rename(sys_path("/tmp/qmistatustemp").c_str(), sys_path("/tmp/qmistatus").c_str());
    int st = 0;
    std::string report = eval_output({"uqmi", "-d", QMI_DEV, "--set-client-id", cid, "--keep-client-id", "wds",
                                      "--get-signal-info"},
                                     &st);
    if (st < 0) {
        kx_logerror("check_qmi", "Could not open pipe for output.\n");
        return 0;
    }
    qmi_signal sig;
    if (!parse_qmi_signal(report, sig))
        return 0;
    // RSRQ is added only when the report has it: -67 and -10 give "RSSI: -67 / RSRQ: -10". With no
    // RSSI the last stored signal stays.
    if (sig.rssi && sig.rsrq)
        nvram_set("wan_3g_signal", fmt::format("RSSI: {} / RSRQ: {}", *sig.rssi, *sig.rsrq));
    else if (sig.rssi)
        nvram_set("wan_3g_signal", fmt::format("RSSI: {}", *sig.rssi));
    if (sig.type)
        nvram_set("wan_3g_mode", *sig.type);
    return 0;
}

int start_check_sierradirectip() {
    std::string dev = nvram_safe_get("3gcontrol");
    // A key that is empty or not a plain path starts no script; the extra "dip" word is what sets
    // this call apart from the PPP variant below.
    if (valid_device(dev))
        eval_va("/etc/comgt/sierrastatus.sh", dev, "dip");
    return 0;
}

int start_check_sierrappp() {
    std::string dev = nvram_safe_get("3gcontrol");
    if (valid_device(dev))
        eval_va("/etc/comgt/sierrastatus.sh", dev);
    return 0;
}
