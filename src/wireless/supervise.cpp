// Wireless watchdogs and radio control.
//
// The watchdog finds each interface's daemon through its pid file, and believes the file only when
// the pid is a running process of that daemon: a pid file outlives its daemon, and the number may
// belong to another process by now, which must never be signalled.
#include "wireless/supervise.h"
#include "core/daemon.h"
#include "core/service_table.h"
#include "network/lan.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/legacy.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <signal.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Reads a per-interface setting: x "wlan0" and suffix "mode" address the key wlan0_mode. Note the
// swapped argument order of nvram_prefix_get.
std::string get(std::string_view x, std::string_view suffix) { return nvram_prefix_get(suffix, x); }

int radio_count() { return get_wl_instances(); }

// Names that fail valid_ifname are dropped here, so callers can put the results into file paths,
// NVRAM keys and commands without checking them again. The list text is kept in a local string
// because the split words are only views into it, and each accepted word is copied out before that
// string goes away.
std::vector<std::string> vifs_of(std::string_view radio) {
    std::vector<std::string> out;
    std::string list = nvram_nget("{}_vifs", radio);
    for (std::string_view v : split_words(list))
        if (valid_ifname(v))
            out.emplace_back(v);
    return out;
}

// The first word of a process's command line, or "" when it cannot be read.
std::string argv0_of(pid_t pid) {
    std::string cmd;
    if (!read_file_max(fmt::format("/proc/{}/cmdline", pid), cmd, 4096))
        return {};
    // The command line in /proc separates its arguments with NUL bytes, so the first NUL ends
    // argument zero. With no NUL, find gives npos and the whole text is returned.
    return cmd.substr(0, cmd.find('\0'));
}

// What one supervision of an interface did; a rebuilt wireless configuration ends the pass (every
// daemon was started anew, so the rest has nothing left to check, and a forced pass would otherwise
// kill and rebuild once per interface).
enum class outcome { nothing, restarted, rebuilt };

// Decides from the pid file and the mode whether the daemon of x has to be started anew, and does
// it. The pid file name is built from the interface and the daemon, for example
// /var/run/wlan0_hostapd.pid, which is why the daemon must be known first. A mode without a daemon
// is left alone.
outcome supervise(std::string_view x, watch_mode mode) {
    std::string_view daemon = supervised_daemon(x);
    if (daemon.empty())
        return outcome::nothing;
    std::string pidfile = sys_path(fmt::format("/var/run/{}_{}.pid", x, daemon));
    bool has_file = f_exists(pidfile);
    // This number is only for the log line and may be stale. Signals go to the separately verified
    // value in live, never to this one.
    pid_t pid = has_file ? std::atoi(read_line(pidfile).c_str()) : 0;
    pid_t live = has_file ? live_daemon_pid(pidfile, daemon) : 0;
    const char *why = nullptr;
    switch (mode) {
    case watch_mode::check:
        // A missing pid file means that no daemon was started here, so a plain check does not
        // start one. Only a file whose process is gone counts as a death; if_needed differs by
        // also starting a daemon that has no file.
        if (!has_file || live)
            return outcome::nothing;
        why = "died, restarting";
        break;
    case watch_mode::if_needed:
        if (has_file && live)
            return outcome::nothing;
        why = has_file ? "died, restarting" : "is forced to be restarted";
        break;
    case watch_mode::forced:
        if (live)
            kill(live, SIGKILL);
        why = "is forced to be restarted";
        break;
    }
    kx_loginfo(daemon, "daemon on {} with pid {} {}....\n", x, pid > 0 ? pid : 0, why);
    // A client daemon is not restarted alone: the whole wireless setup is taken down and built
    // again, followed by the WAN start. That touches the other interfaces as well, so the caller
    // must stop its pass on this result.
    if (daemon == "wpa_supplicant") {
        deconfigure_wifi();
        configure_wifi();
        call_routine("start_wan_boot");
        return outcome::rebuilt;
    }
    launch_hostapd(sys_path(fmt::format("/tmp/{}_hostap.conf", x)), x);
    // Interfaces outside a bridge carry their own MTU and address, which are applied again once
    // hostapd has been launched. The same is done for the virtual interfaces below, since on a
    // mac80211 radio the pass does not visit them separately.
    if (nvram_nmatch("0", "{}_bridged", x))
        wifi_own_address(x);
    for (const std::string &v : vifs_of(x))
        if (nvram_nmatch("0", "{}_bridged", v))
            wifi_own_address(v);
    return outcome::restarted;
}

// True when the key management holds at least one of the listed words. WEP is compared with the
// whole value instead, so it counts only when it stands alone.
bool secured(std::string_view x) {
    std::string key = fmt::format("{}_akm", x);
    for (const char *w :
         {"psk", "psk2", "psk3", "owe", "psk2-sha256", "wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256"})
        if (nvhas(key, w))
            return true;
    return nvram_match(key, "wep");
}

void secured_led(std::string_view x) {
    if (!secured(x))
        return;
    // The prefix test lets virtual interfaces share the LED of their radio: a name such as wlan0.1
    // falls under wlan0. Interfaces of further radios change no LED.
    if (x.starts_with("wlan0"))
        led_control(17, 0);
    else if (x.starts_with("wlan1"))
        led_control(18, 0);
}

int radio_switch(bool on, int radio) {
    (on ? radio_on : radio_off)(radio);
    return 0;
}

}   // namespace

// The result views string literals, so it stays valid after the local mode string is gone.
std::string_view supervised_daemon(std::string_view x) {
    std::string mode = get(x, "mode");
    if (one_of(mode, {"sta", "wet", "wdssta", "wdssta_mtik", "mesh", "infra", "tdma"}))
        return "wpa_supplicant";
    if (one_of(mode, {"ap", "wdsap", ""}))
        return "hostapd";   // an interface without a mode is an access point
    return {};
}

pid_t live_daemon_pid(const std::string &pidfile, std::string_view daemon) {
    std::string text = read_line(pidfile);
    // Nine digits at most keep the value within an int, since 999999999 still fits, so atoi cannot
    // overflow.
    if (!valid_number(text) || text.size() > 9)
        return 0;
    pid_t pid = std::atoi(text.c_str());
    // Zero must not get through: kill() with pid 0 would signal the caller's whole process group.
    if (pid <= 0)
        return 0;
    std::string arg0 = argv0_of(pid);
    std::string_view base = arg0;
    // Strips the directory, so /usr/sbin/hostapd is compared as hostapd. An unreadable or empty
    // command line leaves an empty base, which matches neither daemon name and gives 0.
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
        base.remove_prefix(slash + 1);
    return base.starts_with(daemon) ? pid : 0;
}

void watchdog_pass(watch_mode mode) {
    int n = radio_count();
    for (int i = 0; i < n; i++) {
        std::string radio = fmt::format("wlan{}", i);
        if (nvram_nmatch("disabled", "{}_net_mode", radio))
            continue;
        // After a rebuild the remaining interfaces are skipped, virtual ones included, because
        // their pid files now belong to freshly started daemons.
        if (supervise(radio, mode) == outcome::rebuilt)
            return;
        // one hostapd serves every BSS of a mac80211 radio
        if (is_mac80211(radio))
            continue;
        for (const std::string &v : vifs_of(radio))
            if (supervise(v, mode) == outcome::rebuilt)
                return;
    }
}

void wifi_own_address(std::string_view x) {
    std::string mtu = get(x, "mtu"), txq = get(x, "txq");
    // The length limit keeps atoi in range and the MTU at 99999 or less; an empty, malformed or
    // longer value gives 1500. The queue length has no such fallback and is left untouched when
    // its setting is unusable.
    setMTU(x, valid_number(mtu) && mtu.size() < 6 ? std::atoi(mtu.c_str()) : 1500);
    if (valid_number(txq) && txq.size() < 7)
        setTXQ(x, std::atoi(txq.c_str()));
    std::string ip = get(x, "ipaddr"), mask = get(x, "netmask");
    if (valid_ipv4(ip) && valid_netmask(mask)) {
        ifconfig(x, IFUP, ip, mask);
    } else {
        kx_loginfo("wireless", "{}: no valid address configured\n", x);
        // Without a usable address and netmask the interface is still brought up, only without
        // being given an address.
        ifconfig(x, IFUP);
    }
}

int start_checkhostapd() {
    watchdog_pass(watch_mode::check);
    return 0;
}
int start_restarthostapd() {
    watchdog_pass(watch_mode::forced);
    return 0;
}
int start_restarthostapd_ifneeded() {
    watchdog_pass(watch_mode::if_needed);
    return 0;
}

// The numbered commands pass a radio index, the unnumbered ones pass -1 in its place.
int start_radio_off() { return radio_switch(false, -1); }
int start_radio_off_0() { return radio_switch(false, 0); }
int start_radio_off_1() { return radio_switch(false, 1); }
int start_radio_off_2() { return radio_switch(false, 2); }
int start_radio_on() { return radio_switch(true, -1); }
int start_radio_on_0() { return radio_switch(true, 0); }
int start_radio_on_1() { return radio_switch(true, 1); }
int start_radio_on_2() { return radio_switch(true, 2); }

int start_radio_timer() {
    bool any_timer = false, any_radio = false;
    for (int i = 0; i < 3; i++) {
        any_timer |= !nvram_nmatch("0", "radio{}_timer_enable", i);
        any_radio |= !nvram_nmatch("disabled", "wlan{}_net_mode", i);
    }
    // The two flags are gathered independently over indexes 0 to 2, so the daemon starts as soon
    // as one timer key and one network mode key pass, even if they belong to different radios.
    if (!any_timer || !any_radio)
        return 0;
    kx_logstart("radio_timer", log_eval_va("radio_timer"));
    return 0;
}
int stop_radio_timer() {
    stop_process("radio_timer", "daemon");
    return 0;
}

int start_ses_led_control() {
    // Both LEDs are first set to 1, and secured_led then sets 0 for each secured network it finds.
    // The reset has to come first, or it would wipe out what the loop found.
    led_control(17, 1);
    led_control(18, 1);
    int n = radio_count();
    for (int i = 0; i < n; i++) {
        std::string radio = fmt::format("wlan{}", i);
        if (nvram_nmatch("disabled", "{}_net_mode", radio))
            continue;
        if (one_of(get(radio, "mode"), {"ap", "wdsap"}))
            secured_led(radio);
        // The virtual interfaces are looked at whatever the mode of the radio itself; only the
        // radio's own network has to be an access point to count.
        for (const std::string &v : vifs_of(radio))
            secured_led(v);
    }
    return 0;
}

int start_vifs() {
    int n = radio_count();
    for (int i = 0; i < n; i++)
        for (const std::string &v : vifs_of(fmt::format("wlan{}", i))) {
            // The MAC filter is set before the mode is looked at, so client interfaces get it too,
            // although the rest of the setup skips them.
            set_legacy_macfilter(v);
            if (nvram_default_get(fmt::format("{}_mode", v), "ap") == "sta")
                continue;
            if (nvram_default_get(fmt::format("{}_bridged", v), "1") == "1") {
                ifconfig(v, IFUP, "0.0.0.0");
                br_add_interface(lan_bridge_of(v), v);
            } else {
                wifi_own_address(v);
            }
        }
    return 0;
}
int stop_vifs() {
    int n = radio_count();
    for (int i = 0; i < n; i++)
        for (const std::string &v : vifs_of(fmt::format("wlan{}", i)))
            ifconfig(v, 0);
    return 0;
}

int start_stabridge() {
    std::string w = getWET();
    if (w.empty() || !valid_ifname(w))
        return 0;
    std::string br = getBridge(w);
    // An interface that is not yet in a bridge falls back to the LAN bridge assigned to it. The
    // relay needs both ends, so without a valid bridge name nothing is started.
    if (br.empty())
        br = lan_bridge_of(w);
    if (!valid_ifname(br)) {
        kx_loginfo("relayd", "{} is in no bridge: no relay\n", w);
        return 0;
    }
    argv_t a = {"relayd", "-I", br, "-I", w};
    // A gateway is passed only when automatic selection is switched off with "0", and an invalid
    // one is left out without keeping the relay from starting.
    if (nvram_nmatch("0", "{}_relayd_gw_auto", w)) {
        std::string gw = get(w, "relayd_gw_ipaddr");
        if (valid_ipv4(gw)) {
            a.push_back("-G");
            a.push_back(gw);
        } else {
            kx_loginfo("relayd", "{}_relayd_gw_ipaddr is not an address: left out\n", w);
        }
    }
    std::string lan = nvram_safe_get("lan_ipaddr");
    if (valid_ipv4(lan)) {
        a.push_back("-L");
        a.push_back(lan);
    }
    a.push_back("-D");
    a.push_back("-B");
    if (nvram_nmatch("1", "{}_relayd_debug", w)) {
        // the relay's own output goes to the system log
        std::string line;
        // The pipe into logger needs a shell, so each word is quoted to arrive as a single
        // argument. The normal start below hands over the argument list without building a shell
        // line.
        for (const arg_word &word : a)
            line += sh_quote(word.text) + " ";
        kx_system(line + "-dd 2>&1 | /usr/bin/logger -t relayd &");
        return 0;
    }
    eval_bg(a);
    return 0;
}
int stop_stabridge() {
    stop_process("relayd", "Client Bridge Relay Daemon");
    return 0;
}

int start_wland() {
    daemon_start d{.name = "wland", .argv = {"wland"}};
    start_daemon(d);
    return 0;
}
int stop_wland() {
    stop_process("wland", "daemon");
    return 0;
}
