// Address arithmetic and firewall marks for scripts: ipfmt, get_nfmark, getipmask, getmask.
#include "firewall/marks.h"
#include "platform/ipv4.h"
#include "platform/netif.h"
#include "tools/tools.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Small address calculators for shell scripts: each takes its input from the command line, leaves
// the arithmetic to the platform helpers and prints one result on stdout. ipfmt first brings both
// input forms, address with mask or address/prefix, to the same pair of values, then picks the
// output by a letter. Errors go to stderr with status 1, so a script that captures stdout does not
// take them for a result.
constexpr const char ipfmt_usage[] =
    "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint options:\n"
    "        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : netmask\n\n";

void print_addr(in_addr a) { std::printf("%s\n", inet_text(a).c_str()); }
}   // namespace

int ipfmt_main(int argc, char **argv) {
    if (argc <= 2) {
        std::printf("%s\n", ipfmt_usage);
        return 0;
    }
    // Only the first character counts, so "broadcast" works like "b".
    char option = argv[1][0];
    in_addr addr{}, mask{};
    if (argc == 3) {
        if (inet_cidr_to_addr(argv[2], &addr, &mask) == -22) {
            std::fputs("invalid cidr string\n", stderr);
            return 1;
        }
    } else {
        if (inet_pton(AF_INET, argv[2], &addr) != 1) {
            std::fputs("invalid address\n", stderr);
            return 1;
        }
        // a mask whose ones are not contiguous names no network
        if (inet_pton(AF_INET, argv[3], &mask) != 1 || netmask_prefix(mask) < 0) {
            std::fputs("invalid netmask\n", stderr);
            return 1;
        }
    }
    switch (option) {
    case 'b':
        print_addr(inet_bcastaddr_of(inet_netaddr_of(addr, mask), mask));
        return 0;
    case 'n':
        print_addr(inet_netaddr_of(addr, mask));
        return 0;
    case 'N':
        print_addr(mask);
        return 0;
    case 'c':
        std::printf("%s\n", inet_addr_to_cidr(addr, mask).c_str());
        return 0;
    default:
        std::fprintf(stderr, "invalid option\n%s", ipfmt_usage);
        return 1;
    }
}

int get_nfmark_main(int argc, char **argv) {
    if (argc <= 2) {
        std::fputs("usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
                   "\teg: get_nfmark QOS 10\n",
                   stderr);
        return 1;
    }
    // The mark is read as decimal; text without leading digits counts as 0.
    std::string mark = get_NFServiceMark(argv[1], std::strtoul(argv[2], nullptr, 10));
    std::printf("%s\n", mark.c_str());
    return 0;
}

int getipmask_main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "%s <ifname>\n", argv[0]);
        return 1;
    }
    // No newline is added here, nor by getmask below.
    std::fputs(get_ipfrominterface(argv[1]).c_str(), stdout);
    return 0;
}

int getmask_main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "%s <netmask>\n", argv[0]);
        return 1;
    }
    std::printf("%d", getmask(argv[1]));
    return 0;
}
