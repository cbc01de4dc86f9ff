// Dynamic DNS through inadyn. The configuration is rewritten by every start; the address last
// registered survives in `ddns_cache`/`ddns_cache_ipv6` and is put back into inadyn's cache files at
// the start, so that a restart with an unchanged address sends no update. A change of provider,
// account, names or server clears that state and so forces an update.
//
// Every value that goes into inadyn.conf stands inside double quotes; quotes and backslashes are
// escaped, control characters refused. inadyn also hands the user name to a shell (the environment
// of the check-IP command), so a user name with shell characters is refused too. Host names must be
// host names: they name the cache files.
#include "services/ddns.h"

#include "core/daemon.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr const char *TAG = "ddns";
constexpr const char *DIR = "/tmp/ddns";
constexpr const char *NO_PASSWORD = "qirvelmu";   // a provider that takes none still wants the line

// The providers by number: domain, whether it takes IPv6 updates. 0 and 5 (user-defined) are empty.
struct provider_row {
    // Completes the plugin id after the "@" in ddns_v4_id and ddns_v6_id; an empty one makes
    // ddns_v4_id return nothing.
    const char *domain;
    // When false, ddns_v6_id returns nothing, so no IPv6 block is written even with `ddns_ipv6`
    // set to 1.
    bool v6;
};
// Indexed directly by the number stored in `ddns_enable`, so a row's position is part of the saved
// configuration: inserting or removing one in the middle would move users to another provider. The
// range 1 to 62 is checked in ddns_v4_id, ddns_v6_id and ddns_provider_config, and all three must
// agree with the table.
constexpr std::array<provider_row, 64> PROVIDERS = {{
    {"", false},                      // 0
    {"dyndns.org", true},             // 1
    {"freedns.afraid.org", true},     // 2
    {"zoneedit.com", false},          // 3
    {"no-ip.com", true},              // 4
    {"", false},                      // 5: user-defined
    {"easydns.com", true},            // 6
    {"dnsexit.com", true},            // 7: longer update period
    {"sitelutions.com", false},       // 8
    {"dnsomatic.com", false},         // 9
    {"tunnelbroker.net", true},       // 10
    {"duckdns.org", true},            // 11: password (token) only
    {"dynv6.com", true},              // 12
    {"changeip.com", true},           // 13
    {"nsupdate.info", true},          // 14: the "ipv4" plugin
    {"loopia.com", true},             // 15
    {"dynu.com", true},               // 16: over IPv6 only while IPv6 is in use
    {"selfhost.de", true},            // 17
    {"spdyn.de", true},               // 18
    {"strato.com", true},             // 19
    {"ddnss.de", true},               // 20
    {"dhis.org", false},              // 21
    {"cloudflare.com", true},         // 22
    {"cloudxns.net", false},          // 23
    {"dnspod.cn", false},             // 24
    {"domains.google.com", true},     // 25
    {"duiadns.net", true},            // 26
    {"freemyip.com", false},          // 27: no password
    {"pdd.yandex.ru", false},         // 28: password (token) only
    {"ovh.com", true},                // 29
    {"noip.com", true},               // 30
    {"ipv4.dynv6.com", false},        // 31
    {"gira.de", false},               // 32
    {"desec.io", true},               // 33
    {"ipv64.net", true},              // 34
    {"regfish.de", true},             // 35
    {"myonlineportal.net", true},     // 36
    {"goip.de", true},                // 37
    {"infomaniak.com", true},         // 38
    {"simply.com", true},             // 39
    {"twodns.de", true},              // 40
    {"udmedia.de", true},             // 41
    {"variomedia.de", true},          // 42
    {"all-inkl.com", true},           // 43
    {"inwx.de", true},                // 44
    {"opendns.com", false},           // 45
    {"dnshome.de", true},             // 46
    {"core-networks.de", true},       // 47
    {"namecheap.com", false},         // 48
    {"he.net", true},                 // 49
    {"dyndns.it", false},             // 50
    {"system-ns.com", false},         // 51
    {"mythic-beasts.com", true},      // 52
    {"dy.fi", false},                 // 53
    {"ydns.io", true},                // 54
    {"dnsmadeeasy.com", true},        // 55
    {"dynup.de", false},              // 56
    {"joker.com", true},              // 57
    {"key-systems.net", false},       // 58
    {"ddns.net", true},               // 59
    {"zonomi.com", false},            // 60
    {"dtdns.com", false},             // 61
    {"3322.org", false},              // 62
    {"", false},                      // 63
}};

// Callers pass the negated result to block_body as with_user, so these two get no username line at
// all rather than an empty one.
bool password_only(int n) { return n == 11 || n == 28; }

// A value inside double quotes of inadyn.conf: quotes and backslashes escaped; nothing for a
// control character (a line break would end the string and start options of its own).
std::optional<std::string> quoted(std::string_view v) {
    // For example a"b\c becomes "a\"b\\c" with its outer quotes.
    std::string out = "\"";
    for (char c : v) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
        // otherwise be negative, compare below 0x20 and be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The user name also reaches a shell line of inadyn's: letters, digits and "@._+-" only.
bool user_ok(std::string_view u) {
    // An empty name passes, since the loop finds nothing to object to; the block then holds an
    // empty username string.
    for (char c : u)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' || c == '_' || c == '+' || c == '-'))
            return false;
    return true;
}

// The false result lets a caller log and fail in one return statement. The key alone is logged,
// not the value, which may be a password.
bool refuse(std::string_view key) {
    kx_loginfo(TAG, "ignoring {}: not a value inadyn.conf can hold\n", key);
    return false;
}

// A line `name = "<value>"` of the key; false (logged) when the value cannot be written.
bool quoted_line(std::string &out, std::string_view name, std::string_view key, std::string_view value) {
    // On failure nothing has been added to out, so a refused value leaves no half-written line.
    std::optional<std::string> q = quoted(value);
    if (!q)
        return refuse(key);
    out += fmt::format("{} = {}\n", name, *q);
    return true;
}

bool custom_server_ok(std::string_view s) {
    // The last colon separates the port: "host.example:8080" is checked as "host.example" and
    // "8080". Without a colon the whole text must be a host name or an IPv4 address.
    size_t colon = s.rfind(':');
    if (colon != std::string_view::npos)
        return (valid_hostname(s.substr(0, colon)) || valid_ipv4(s.substr(0, colon))) && valid_port(s.substr(colon + 1));
    return valid_hostname(s) || valid_ipv4(s);
}

// The account, host-name and server lines shared by both blocks.
bool block_body(std::string &c, const ddns_provider &p, bool with_user) {
    // Lines are appended as they are checked, so a false return leaves an unfinished block in c;
    // ddns_config drops the whole text in that case. With provider 4 the keys are
    // `ddns_username_4` and `ddns_passwd_4`.
    const std::string user_key = "ddns_username" + p.suffix, pass_key = "ddns_passwd" + p.suffix;
    if (with_user) {
        std::string user = nvram_safe_get(user_key);
        if (!user_ok(user))
            return refuse(user_key);
        // The result needs no check: the characters user_ok admits include neither control
        // characters nor anything to escape.
        quoted_line(c, "username", user_key, user);
    }
    if (!quoted_line(c, "password", pass_key, p.n == 27 ? NO_PASSWORD : nvram_safe_get(pass_key)))
        return false;
    std::string hosts;
    // Dereferenced without a test, which relies on ddns_provider_config having put only names
    // accepted by valid_hostname into p.hosts. Two names give "a.example", "b.example", each in
    // its own quotes.
    for (const std::string &h : p.hosts)
        hosts += (hosts.empty() ? "" : ", ") + *quoted(h);
    c += fmt::format("hostname = {{{}}}\n", hosts);
    c += fmt::format("ssl = {}\n", nvram_match("ddns_ssl", "1") ? "true" : "false");
    if (nvram_match("ddns_wildcard" + p.suffix, "1"))
        c += "wildcard = true\n";
    if (p.n == 5) {
        std::string server = nvram_safe_get("ddns_custom_5"), path = nvram_safe_get("ddns_path_5");
        if (!custom_server_ok(server))
            return refuse("ddns_custom_5");
        if (path.empty() || path[0] != '/')
            return refuse("ddns_path_5");
        quoted_line(c, "ddns-server", "ddns_custom_5", server);
        if (!quoted_line(c, "ddns-path", "ddns_path_5", path))
            return false;
    }
    return true;
}

std::string checkip_command() { return "checkip-command = \"/sbin/service checkwanip main\"\n"; }

std::string log_level() {
    // The value becomes an argument of inadyn, so only these exact words get through; an empty or
    // unknown one falls back to "notice".
    std::string l = nvram_safe_get("ddns_loglevel");
    for (const char *ok : {"none", "err", "info", "notice", "debug"})
        if (l == ok)
            return l;
    return "notice";
}

// The saved settings of the last successful update and the current ones.
std::vector<std::pair<std::string, std::string>> settings(const ddns_provider &p) {
    // Each pair is a saved key and the present value. start_ddns compares them to detect a change
    // and ddns_success_main stores them, so a setting added here takes part in both. The saved
    // keys carry no provider suffix: after a switch of provider, the new account is compared with
    // the old one's.
    return {{"ddns_enable_buf", nvram_safe_get("ddns_enable")},
            {"ddns_username_buf", nvram_safe_get("ddns_username" + p.suffix)},
            {"ddns_passwd_buf", nvram_safe_get("ddns_passwd" + p.suffix)},
            {"ddns_hostname_buf", nvram_safe_get("ddns_hostname" + p.suffix)},
            {"ddns_wildcard_buf", nvram_safe_get("ddns_wildcard" + p.suffix)},
            {"ddns_ipv6_buf", nvram_safe_get("ddns_ipv6")},
            {"ddns_ssl_buf", nvram_safe_get("ddns_ssl")},
            {"ddns_path_buf", nvram_safe_get("ddns_path_5")},
            {"ddns_custom_buf", nvram_safe_get("ddns_custom_5")}};
}

void remove_caches(const ddns_provider &p) {
    for (const std::string &f : p.cache_v4)
        unlink(f.c_str());
    if (!p.cache_v6.empty())
        unlink(p.cache_v6.c_str());
}

}   // namespace

std::string ddns_v4_id(int n) {
    if (n < 1 || n > 62 || !*PROVIDERS[n].domain)
        return {};
    return fmt::format("{}@{}", n == 14 ? "ipv4" : "default", PROVIDERS[n].domain);
}

std::string ddns_v6_id(int n) {
    if (n < 1 || n > 62 || !PROVIDERS[n].v6)
        return {};
    return fmt::format("ipv6@{}", PROVIDERS[n].domain);
}

// With a null conf this only fills p, and succeeds even without a host name; start, stop and the
// success hook use it so to find the cache files. With a conf it also appends the provider blocks,
// and then a missing host name or a refused value gives -1.
int ddns_provider_config(ddns_provider &p, std::string *conf) {
    p = ddns_provider{};
    std::string enable = nvram_safe_get("ddns_enable");
    // Also the off switch, since 0 lies outside the range. It must precede std::stoi, which throws
    // on text that is no number.
    if (!valid_range(enable, 1, 62))
        return -1;
    p.n = std::stoi(enable);
    p.v4 = p.n == 5 ? "custom" : ddns_v4_id(p.n);
    if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("ddns_ipv6", 1)) {
        p.v6 = ddns_v6_id(p.n);
        // Tied to a non-empty v6, so that "IPv6 only" on a provider without IPv6 updates still
        // leaves the IPv4 block in place.
        p.v6_only = !p.v6.empty() && nvram_matchi("ddns_ipv6_only", 1);
    }
    // Provider 1 uses the plain keys such as `ddns_hostname`; provider 4 uses `ddns_hostname_4`.
    p.suffix = p.n == 1 ? "" : fmt::format("_{}", p.n);
    std::string names = nvram_safe_get("ddns_hostname" + p.suffix);
    for (std::string_view h : split_words(names, " \t\r\n")) {
        if (valid_hostname(h))
            p.hosts.emplace_back(h);
        else
            kx_loginfo(TAG, "ignoring a name of ddns_hostname{}: not a host name\n", p.suffix);
    }
    for (const std::string &h : p.hosts)
        p.cache_v4.push_back(sys_path(fmt::format("{}/{}.cache", DIR, h)));
    if (!p.v6.empty() && !p.hosts.empty())
        p.cache_v6 = sys_path(fmt::format("{}/{}-{}.cache", DIR, p.v6, p.hosts[0]));
    if (!conf)
        return 0;
    if (p.hosts.empty()) {
        kx_loginfo(TAG, "no host name to update\n");
        return -1;
    }
    std::string &c = *conf;
    if (!p.v6.empty())
        c += "allow-ipv6 = true\n";
    const bool wan_ip = nvram_match("ddns_wan_ip", "1");
    // The IPv4 block is left out only while an IPv6 block follows, so at least one block is
    // written. Provider 16 with IPv6 off still gets its IPv4 block.
    if (!(!p.v6.empty() && (p.n == 16 || p.v6_only))) {
        c += p.n == 5 ? "custom namecheap {\n" : fmt::format("provider {} {{\n", p.v4);
        if (!block_body(c, p, !password_only(p.n)))
            return -1;
        if (wan_ip)
            c += checkip_command();
        c += "}\n";
    }
    if (!p.v6.empty()) {
        c += fmt::format("provider {} {{\n", p.v6);
        if (!block_body(c, p, !password_only(p.n)))
            return -1;
        // With `ddns_wan_ip` at 1 both blocks obtain the address from the router's own command.
        // Otherwise the IPv6 block names a check server, while the IPv4 block leaves the choice to
        // inadyn.
        if (wan_ip) {
            c += checkip_command();
        } else {
            c += "checkip-server = one.one.one.one\n";
            c += "checkip-path = /cdn-cgi/trace\n";
        }
        c += "}\n";
    }
    return 0;
}

std::string ddns_config() {
    ddns_provider p;
    std::string blocks;
    // An empty result stands for every failure, and discards whatever blocks were already written.
    if (ddns_provider_config(p, &blocks) != 0)
        return {};
    int force = nvram_geti("ddns_force");
    // `ddns_force` counts days and inadyn wants seconds: 7 becomes 604800, and zero or a negative
    // number is written as 0.
    return fmt::format("period = {}\nforced-update = {}\n{}\n", p.n == 7 ? 900 : 600, force > 0 ? force * 86400 : 0,
                       blocks);
}

int start_ddns() {
    ddns_provider p;
    // A service that is switched off ends here quietly with 0; a configuration that is on but
    // cannot be written is the error further down.
    if (ddns_provider_config(p, nullptr) != 0)
        return 0;
    std::string dir = sys_path(DIR);
    mkdir_p(dir, 0744);
    chmod(dir.c_str(), 0744);
    // Built and written before any saved state is touched: a refused value returns -1 with the
    // cached addresses still in place.
    std::string conf = ddns_config();
    std::string path = sys_path("/tmp/ddns/inadyn.conf");
    // it holds the account's password
    if (conf.empty() || write_file_excl(path, conf, 0600) != 0) {
        kx_logerror(TAG, "{}: cannot be written\n", path);
        return -1;
    }
    bool changed = false;
    for (const auto &[buf, value] : settings(p))
        if (nvram_safe_get(buf) != value)
            changed = true;
    // Must run before the cached addresses are read below, or the old address would be put back
    // and the update suppressed. The saved settings are not refreshed here but in
    // ddns_success_main, so until an update succeeds each start still counts as changed.
    if (changed) {
        nvram_safe_unset("ddns_cache");
        nvram_safe_unset("ddns_cache_ipv6");
        unlink(sys_path("/tmp/ddns/ddns.log").c_str());
        remove_caches(p);
    }
    std::string cache = nvram_safe_get("ddns_cache"), cache6 = nvram_safe_get("ddns_cache_ipv6");
    // Every host name gets the same address. The files must be in place before inadyn starts,
    // because it reads its cache then to decide whether an update is due.
    if (valid_ipv4(cache))
        for (const std::string &f : p.cache_v4)
            write_file_excl(f, cache, 0644);
    if (!p.cache_v6.empty() && valid_ipv6(cache6))
        write_file_excl(p.cache_v6, cache6, 0644);

    // "-e" names the command inadyn runs after a successful update, whose work is done by
    // ddns_success_main.
    argv_t argv{"inadyn", "--cache-dir=" + dir, "-e", "ddns_success", "--exec-mode=compat", "-f", path,
                "-P", sys_path("/var/run/inadyn.pid"), "-l", log_level()};
    // A value of "0" asks for a startup delay of 30 seconds, once: setting it to 1 lets later
    // starts go ahead at once.
    if (nvram_match("ddns_once", "0")) {
        argv.insert(argv.end(), {"-t", "30"});
        nvram_seti("ddns_once", 1);
    }
    // Makes inadyn carry on after an error reported by the provider instead of ending.
    argv.emplace_back("-C");
    eval_opts o;
    o.log = true;
    kx_logstart(TAG, _evalpid(argv, o));
    return 0;
}

int stop_ddns() {
    // The daemon is stopped first, so that it cannot write the cache files again after their
    // removal. The addresses in `ddns_cache` and `ddns_cache_ipv6` stay, and the next start
    // restores the files from them.
    stop_process("inadyn", "dynamic dns daemon");
    ddns_provider p;
    if (ddns_provider_config(p, nullptr) == 0)
        remove_caches(p);
    // The configuration holds the password, so it is removed once the service is off; in a plain
    // restart it stays until the start rewrites it.
    if (nvram_matchi("ddns_enable", 0))
        unlink(sys_path("/tmp/ddns/inadyn.conf").c_str());
    unlink(sys_path("/tmp/ddns/ddns.log").c_str());
    return 0;
}

int ddns_success_main(int, char **) {
    ddns_provider p;
    if (ddns_provider_config(p, nullptr) == 0) {
        // Caps what goes into the store at 79 characters, whatever the cache file holds.
        auto first_line = [](const std::string &f) {
            std::string l = read_line(f);
            return l.substr(0, 79);
        };
        // The first host's file stands for all IPv4 names. The existence tests keep the stored
        // address when no file is there, rather than overwriting it with an empty one.
        if (!p.cache_v4.empty() && f_exists(p.cache_v4[0]))
            nvram_set("ddns_cache", first_line(p.cache_v4[0]));
        if (!p.cache_v6.empty() && f_exists(p.cache_v6))
            nvram_set("ddns_cache_ipv6", first_line(p.cache_v6));
    }
    // Stored together with the addresses and committed once, so the next start finds settings and
    // cache that belong to the same update.
    nvram_set_many(settings(p));
    nvram_commit();
    return 0;
}
