// What the OpenVPN client and server share: the daemon start, table 10, and the checks of the values
// that go into their configuration files as option words.
#include "vpn/openvpn.h"

#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"

#include <fmt/format.h>

#include <string>

// Returns the status of launching the daemon, after passing the same value to kx_logstart.
int run_openvpn_daemon(std::string_view program, std::string_view dir) {
    std::string conf = sys_path(fmt::format("/tmp/{}/openvpn.conf", dir));
    argv_t argv{program, "--config", conf, "--daemon"};
    // The module is loaded before the start because the daemon is then told to use the cryptodev
    // engine; otherwise it is unloaded.
    if (nvram_matchi("use_crypto", 1)) {
        insmod("cryptodev");
        argv.insert(argv.end(), {"--engine", "cryptodev"});
    } else {
        rmmod("cryptodev");
    }
    eval_opts o;
    o.log = true;
    int status = _evalpid(argv, o);
    kx_logstart("openvpn", status);
    return status;
}

void flush_vpn_table() {
    eval_va("ip", "route", "flush", "table", VPN_TABLE);
    eval_opts quiet;
    quiet.silence = true;
    // Each delete removes one matching rule, so it repeats until ip fails because none is left.
    // That failure is expected, hence the silence, and the cap of 1000 bounds the loop.
    for (int i = 0; i < 1000; i++)
        if (_evalpid({"ip", "rule", "delete", "from", "0/0", "to", "0/0", "table", VPN_TABLE}, quiet) != 0)
            break;
}

// Accepts 1 to 255 characters with no space, quote, slash or line break, so the value stays a
// single word on its configuration line.
bool ovpn_word(std::string_view value) {
    if (value.empty() || value.size() > 255)
        return false;
    for (char c : value)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+' ||
              c == '@' || c == '='))
            return false;
    return true;
}

// Joins the accepted slots in order: with _dc1 "AES-256-GCM", _dc2 empty and _dc3 "AES-128-GCM"
// the result is "AES-256-GCM:AES-128-GCM". It is empty when no slot qualifies.
std::string ovpn_data_ciphers(std::string_view prefix) {
    std::string list;
    for (int i = 1; i <= 3; i++) {
        std::string key = fmt::format("{}_dc{}", prefix, i);
        std::string v = nvram_safe_get(key);
        if (v.empty())
            continue;
        if (!ovpn_word(v)) {
            kx_loginfo("openvpn", "ignoring {}: not a cipher name\n", key);
            continue;
        }
        if (!list.empty())
            list += ':';
        list += v;
    }
    return list;
}

std::string ovpn_compression(std::string_view lzo) {
    if (lzo.empty() || lzo == "off")
        return {};
    // Matched before the word check, which would refuse the space in "compress lz4" and would turn
    // a bare "compress" into a comp-lzo argument.
    if (lzo == "compress lz4" || lzo == "compress lz4-v2" || lzo == "compress")
        return std::string(lzo) + "\n";
    if (!ovpn_word(lzo)) {
        kx_loginfo("openvpn", "ignoring the compression mode: not a word\n");
        return {};
    }
    return fmt::format("comp-lzo {}\n", lzo);
}

bool ovpn_udp(std::string_view proto) { return proto == "udp" || proto == "udp4" || proto == "udp6"; }

namespace {

// "a.b.c.d" or "a.b.c.d/n" with n from 1 to 32.
bool pbr_address(std::string_view w) {
    size_t slash = w.find('/');
    if (slash == std::string_view::npos)
        return valid_ipv4(w);
    return valid_ipv4(w.substr(0, slash)) && valid_range(w.substr(slash + 1), 1, 32);
}

}   // namespace

// A blank or comment-only line and a rejected one both give nullopt; only *invalid tells them
// apart, so the pointer must not be null.
std::optional<std::string> pbr_rule(std::string_view line, bool *invalid) {
    *invalid = false;
    if (size_t hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;
    std::string rule = isdigit(static_cast<unsigned char>(line[0])) ? "from " + std::string(line) : std::string(line);
    for (char c : rule)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '/' || c == ':' || c == '_' ||
              c == '-')) {
            *invalid = true;
            return std::nullopt;
        }
    size_t pos = 0;
    while (pos < rule.size()) {
        size_t end = rule.find(' ', pos);
        std::string_view w = std::string_view(rule).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!w.empty() && isdigit(static_cast<unsigned char>(w[0])) && w.find('.') != std::string_view::npos &&
            !pbr_address(w)) {
            *invalid = true;
            return std::nullopt;
        }
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return rule;
}

const char *const SH_IP4_FUNCTION = R"(ip4() (
    case "$1" in ''|*[!0-9.]*|.*|*.|*..*) return 1;; esac
    IFS=.
    set -- $1
    [ $# -eq 4 ] || return 1
    for o; do [ ${#o} -le 3 ] && [ "$o" -le 255 ] || return 1; done
)
)";
