// The PPPoE server's connection list and peer database, kept by its ip-up and ip-down hooks through
// three commands. Their arguments come from pppd's environment (the peer name is the remote user's
// choice): they are data only, checked before they enter a line, and lines are found by comparing
// whole fields, never by a pattern.
#include "vpn/vpn.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/valid.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *TAG = "pppoeserver";

// A peer name inside a tab-separated line: one line, no tab, not empty.
bool peer_ok(std::string_view p) { return !p.empty() && valid_line(p) && p.find('\t') == std::string_view::npos; }

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t tab = line.find('\t', pos);
        std::string_view f = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        if (!f.empty())
            out.emplace_back(f);
        if (tab == std::string_view::npos)
            break;
        pos = tab + 1;
    }
    return out;
}

// Rewrites the file without the lines for which drop() holds (a private copy replaces it whole), and
// appends extra.
void rewrite(const std::string &path, bool (*drop)(const std::vector<std::string> &, std::string_view),
             std::string_view key, std::string_view extra = {}) {
    std::string kept, all = read_file(path);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string_view line = std::string_view(all).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? all.size() : nl + 1;
        if (!line.empty() && !drop(fields(line), key)) {
            kept += line;
            kept += '\n';
        }
    }
    kept += extra;
    replace_file(path, kept, false);
}

int usage(const char *text) {
    fprintf(stderr, "usage: %s\n", text);
    return 1;
}

}   // namespace

int addpppoeconnected_main(int argc, char **argv) {
    if (argc < 5)
        return usage("addpppoeconnected <pid> <interface> <address> <peer>");
    if (!valid_number(argv[1]) || !valid_ifname(argv[2]) || !valid_ipv4(argv[3]) || !peer_ok(argv[4])) {
        kx_loginfo(TAG, "addpppoeconnected: ignoring a connection that is not pid, interface, address and peer\n");
        return 1;
    }
    append_file(sys_path("/tmp/pppoe_connected"), fmt::format("{}\t{}\t{}\t{}\n", argv[1], argv[2], argv[3], argv[4]));
    return 0;
}

int delpppoeconnected_main(int argc, char **argv) {
    if (argc < 3)
        return usage("delpppoeconnected <pid> <peer>");
    if (valid_number(argv[1]))
        rewrite(sys_path("/tmp/pppoe_connected"),
                [](const std::vector<std::string> &f, std::string_view pid) { return !f.empty() && f[0] == pid; },
                argv[1]);
    if (peer_ok(argv[2]))
        rewrite(sys_path("/tmp/pppoe_uptime"),
                [](const std::vector<std::string> &f, std::string_view peer) { return !f.empty() && f.back() == peer; },
                argv[2]);
    return 0;
}

int addpppoetime_main(int argc, char **argv) {
    if (argc < 5)
        return usage("addpppoetime <peer> <time> <sent> <received>");
    if (!peer_ok(argv[1]) || !valid_number(argv[2]) || !valid_number(argv[3]) || !valid_number(argv[4])) {
        kx_loginfo(TAG, "addpppoetime: ignoring counters that are not a peer and three numbers\n");
        return 1;
    }
    rewrite(sys_path("/tmp/pppoe_peer.db"),
            [](const std::vector<std::string> &f, std::string_view peer) { return !f.empty() && f.back() == peer; },
            argv[1], fmt::format("{}\t\t{}\t\t{}\t\t{}\n", argv[2], argv[3], argv[4], argv[1]));
    return 0;
}
