// The defaults pass (start_restore_defaults), the factory reset (start_defaults), the settings of the
// build and the login hashes.
#include "boot/defaults.h"

#include "boot/build_settings.h"
#include "boot/sysinit.h"
#include "core/daemon.h"
#include "platform/board.h"
#include "platform/ipv4.h"
#include "platform/nvram.h"
#include "platform/valid.h"

#include <crypt.h>
#include <dirent.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <set>

// Brings the configuration store to a usable state at boot. start_restore_defaults first decides
// whether the store has to be rebuilt, then adds board and table values in one batch, and
// afterwards settles what depends on them, such as the login, VLAN ports, DHCP start and style.
// start_defaults is the plain reset: it writes the whole table and commits it. zencrypt makes
// login hashes, and valid_md5crypt checks their form, both for zencrypt's own result and for the
// login files.
std::string_view build_revision() { return SM_REVISION; }
std::string_view build_release_date() { return SM_RELEASE_DATE; }
std::string_view factory_user_hash() { return SM_FACTORY_USER_HASH; }
std::string_view factory_passwd_hash() { return SM_FACTORY_PASSWD_HASH; }

namespace {
constexpr std::string_view crypt_chars = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool crypt_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return crypt_chars.find(c) != std::string_view::npos; });
}
}   // namespace

// An accepted value has at most 34 characters: 3 of prefix, 1 to 8 of salt, the "$" and 22 of
// hash. A further "$" is refused, as it is not in crypt_chars.
bool valid_md5crypt(std::string_view h) {
    if (h.size() < 3 || h.substr(0, 3) != "$1$")
        return false;
    h.remove_prefix(3);
    size_t d = h.find('$');
    if (d == std::string_view::npos || d == 0 || d > 8 || !crypt_text(h.substr(0, d)))
        return false;
    std::string_view hash = h.substr(d + 1);
    // MD5 yields 128 bits, which take 22 characters at 6 bits each. The length test also stops an
    // empty hash, which crypt_text alone would accept.
    return hash.size() == 22 && crypt_text(hash);
}

std::string zencrypt(std::string_view text) {
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
        return {};
    std::string setting = "$1$";
    // 256 is a multiple of the 64 characters, so the remainder favours none of them. Byte 200
    // gives index 8, the character "6".
    for (unsigned char c : rnd)
        setting += crypt_chars[c % 64];
    setting += '$';
    // crypt_r needs its work area zeroed before the first use.
    crypt_data data{};
    std::string phrase(text);
    const char *out = crypt_r(phrase.c_str(), setting.c_str(), &data);
    // Some crypt libraries report failure with a short marker string instead of null, so the form
    // is checked too.
    if (!out || !valid_md5crypt(out))
        return {};
    return out;
}

namespace {

// The interface defaults of the board; they take precedence over the default table.
std::vector<std::pair<std::string, std::string>> builtin_interface_defaults(const board_info &b) {
    return {
        {"lan_ifname", "br0"},       {"lan_ifnames", b.lan_ifnames}, {"wan_ifname", b.wan_ifname},
        {"wan_ifname2", b.wan_ifname}, {"wan_ifnames", b.wan_ifname}, {"wan_default", b.wan_ifname},
    };
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Table entries a board with that many radios does not get.
bool radio_key_dropped(std::string_view name, int radios) {
    // Only the legacy "wl1_" and "wl2_" prefixes are matched: with one radio wl1_ssid is dropped,
    // while wlan1_ssid is still stored.
    if (radios <= 1)
        return starts_with(name, "wl1_") || starts_with(name, "wl2_");
    if (radios == 2)
        return starts_with(name, "wl2_");
    return false;
}

std::string style_fallback(std::set<std::string> &names) {
    DIR *d = opendir("/www/style");
    if (!d)
        return {};
    std::vector<std::string> all;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            all.emplace_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order; sorting makes the fallback the same on each boot.
    std::sort(all.begin(), all.end());
    std::string fallback;
    for (const std::string &n : all) {
        names.insert(n);
        if (fallback.empty() && n != "pwc")
            fallback = n;
    }
    return fallback;
}

}   // namespace

int start_restore_defaults() {
    std::string et0mac = nvram_safe_get("et0macaddr");
    std::string et1mac = nvram_safe_get("et1macaddr");
    std::vector<default_pair> table = load_defaults();
    const board_info &board = current_board();
    int radios = getdevicecount_board();

    bool full = nvram_geti("sv_restore_defaults") != 0;
    if (nvram_match("product_name", "INSPECTION")) {
        nvram_unset("product_name");
        full = true;
    }
    // The table contains router_name, so a store without it has not been through this pass, or has
    // been emptied.
    if (!nvram_exists("router_name"))
        full = true;
    if (full)
        nvram_clear();

    // The place matters: after the clear, so that it cannot wipe what a script stores, and before
    // the list of present keys is taken, so that a normal boot keeps such a value.
    run_custom_scripts(".pf");

    // interface defaults, then the table, in one transaction
    auto builtin = builtin_interface_defaults(board);
    // These views point into the strings of builtin, which must stay unchanged while the set is in
    // use.
    std::set<std::string_view> builtin_names;
    std::set<std::string> present;
    if (!full)
        for (auto &kv : nvram_getall())
            present.insert(kv.first);
    std::vector<std::pair<std::string, std::string>> batch;
    batch.reserve(table.size() + builtin.size());
    for (auto &[k, v] : builtin) {
        // The name is noted even when the key is already present, so the table's lan_ifname is
        // never used in place of the board's.
        builtin_names.insert(k);
        if (full || !present.count(k))
            batch.emplace_back(k, v);
    }
    for (const default_pair &p : table) {
        if (builtin_names.count(p.name) || radio_key_dropped(p.name, radios))
            continue;
        if (full || !present.count(std::string(p.name)))
            batch.emplace_back(std::string(p.name), std::string(p.value));
    }
    // A normal boot with no key missing has an empty batch and skips the write.
    if (!batch.empty() && nvram_set_many(batch) != 0)
        for (auto &[k, v] : batch)   // one bad pair must not cost the others
            nvram_set(k, v);
    free_defaults(table);

    std::string user = nvram_safe_get("http_username");
    // The table has no login, so a full pass always ends up here. The user name is normally stored
    // as a hash; the plain text "admin" therefore also counts as unset. Name and password are
    // replaced together.
    if (user.empty() || user == "admin") {
        nvram_set("http_username", factory_user_hash());
        nvram_set("http_passwd", factory_passwd_hash());
    }
    if (full)
        nvram_set("lan_ipaddr", "192.168.1.1");

    // switch-port defaults of the board
    if (board.has_switch && (nvram_empty("vlan1ports") || nvram_empty("vlan2ports"))) {
        // Both lists are written even if just one was empty, so they come from the same board
        // entry.
        nvram_set("vlan1ports", board.vlan1ports);
        nvram_set("vlan2ports", board.vlan2ports);
    }
    if (full && !nvram_exists("port0vlans")) {
        // This has to follow the switch-port defaults above, because the choice depends on which
        // VLAN keys exist. With only VLANs 0 and 1, port 0 joins 1 and ports 1 to 4 join 0;
        // otherwise the numbers are 2 and 1.
        if (!nvram_exists("vlan2ports") && nvram_exists("vlan1ports") && nvram_exists("vlan0ports")) {
            nvram_set("port0vlans", "1");
            for (int i = 1; i <= 4; i++)
                nvram_nset("0", "port{}vlans", i);
            nvram_set("port5vlans", "0 1 16000");
        } else {
            nvram_set("port0vlans", "2");
            for (int i = 1; i <= 4; i++)
                nvram_nset("1", "port{}vlans", i);
            nvram_set("port5vlans", "1 2 16000");
        }
    }

    nvram_set("os_version", build_revision());
    for (const char *k : {"shutdown", "cert_running", "probe_working", "probe_blacklist"})
        nvram_safe_unset(k);

    if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
        std::string clk = nvram_safe_get("clkfreq");
        // Keeps the part before the first comma: "600,300" gives "600". Without a comma, find
        // returns npos and the whole value is taken.
        nvram_set("overclocking", clk.substr(0, clk.find(',')));
    }
    start_overclocking();

    nvram_safe_unset("flash_active");
    // These describe the running system, so values left from before the restart must not survive;
    // start_init_start later sets sysup to "1".
    for (const char *k : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"})
        nvram_set(k, "0");
    for (const char *k : {"rc_opt_run", "ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name", "ipv6_get_sip_servers"})
        nvram_safe_unset(k);

    // an old last-octet DHCP start becomes a full address
    std::string start = nvram_safe_get("dhcp_start");
    if (start.size() <= 3 && valid_number(start)) {
        std::string lan = nvram_safe_get("lan_ipaddr");
        std::string full = get_complete_ip(lan, start);   // the LAN's first three octets, then the old one
        if (!full.empty())
            nvram_set("dhcp_start", full);
    }
    if (check_now_boot())
        nvram_set("portprio_support", "0");

    std::set<std::string> styles;
    std::string fallback = style_fallback(styles);
    if (!fallback.empty() && !styles.count(nvram_safe_get("router_style"))) {
        // Reached when the chosen style is not among the entries of /www/style. A full pass leaves
        // the commit to its end.
        nvram_set("router_style", fallback);
        if (!full)
            nvram_async_commit();
    }

    if (full) {
        for (const char *k : {"ppp_username_1", "ppp_passwd_1", "ppp_idletime_1", "ppp_demand_1",
                              "ppp_redialperiod_1", "ppp_service_1", "mpppoe_enable", "mpppoe_dname", "hsiab_mode",
                              "hsiab_provider", "hsiab_device_id", "hsiab_device_password", "hsiab_admin_url",
                              "hsiab_registered", "hsiab_configured", "hsiab_register_ops", "hsiab_session_ops",
                              "hsiab_config_ops", "hsiab_manual_reg_ops", "hsiab_proxy_host", "hsiab_proxy_port",
                              "hsiab_conf_time", "hsiab_stats_time", "hsiab_session_time", "hsiab_sync",
                              "hsiab_config", "artemis_enable", "artemis_SVCGLOB", "artemis_HB_DB",
                              "artemis_provisioned", "3gnetmodetoggle"})
            nvram_safe_unset(k);
        setWifiPass();
        // WDS security entries of radios 0 and 1 (the store was just rebuilt: only the table's remain)
        for (auto &kv : nvram_getall()) {
            const std::string &k = kv.first;
            // The digit must directly follow the prefix: wl0_wds1_enable would go, while the
            // seven-character wl0_wds stays.
            if ((starts_with(k, "wl0_wds") || starts_with(k, "wl1_wds")) && k.size() > 7 &&
                std::isdigit(static_cast<unsigned char>(k[7])))
                nvram_unset(k);
        }
        nvram_async_commit();
    }
    return 0;
}

// Unlike the boot pass, this applies neither the board's interface names nor the radio filter, and
// sets no login. The next start_restore_defaults finds router_name present and fills in what is
// still missing.
int start_defaults() {
    std::fputs("restore nvram to defaults\n", stderr);
    nvram_clear();
    std::vector<default_pair> table = load_defaults();
    std::vector<std::pair<std::string, std::string>> batch;
    batch.reserve(table.size());
    for (const default_pair &p : table)
        batch.emplace_back(std::string(p.name), std::string(p.value));
    nvram_set_many(batch);
    free_defaults(table);
    nvram_commit();
    return 0;
}
