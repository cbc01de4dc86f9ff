// Routes through rtnetlink: one request, one acknowledgement.
#include "platform/route.h"
#include "platform/netif.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/log.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Sent to the kernel as one block of memory, so the order of the members is the wire layout;
// nlmsg_len says how much of attrs is in use.
struct route_request {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[256];
};

// Appends one attribute at the aligned end of the message and moves nlmsg_len past it. The headers
// take 28 bytes, so a first 4-byte address goes in at offset 28 as 8 bytes (header and data) and
// the length becomes 36. An attribute that would overrun the request is left out without a report.
void add_attr(route_request &req, unsigned short type, const void *data, size_t len) {
    size_t at = NLMSG_ALIGN(req.nh.nlmsg_len);
    size_t total = RTA_LENGTH(len);
    if (at + RTA_ALIGN(total) > sizeof req)
        return;
    rtattr *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(total);
    std::memcpy(RTA_DATA(a), data, len);
    req.nh.nlmsg_len = static_cast<unsigned>(at + RTA_ALIGN(total));
}

// ipv4_to_u32() yields host order while in_addr holds network order, hence the htonl(). On failure
// out keeps its former value.
bool parse(std::string_view text, in_addr &out) {
    auto a = ipv4_to_u32(text);
    if (a)
        out.s_addr = htonl(*a);
    return a.has_value();
}

int route_change(bool add, std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
                 std::string_view netmask) {
    in_addr d{}, m{}, g{};
    // a mask whose ones are not contiguous has no prefix length: refused, not rounded to another network
    if (!parse(dst.empty() ? "0.0.0.0" : dst, d) || !parse(netmask.empty() ? "0.0.0.0" : netmask, m) ||
        netmask_prefix(m) < 0) {
        kx_loginfo("route", "bad route {}/{}\n", dst, netmask);
        return -1;
    }
    bool has_gw = !gateway.empty() && gateway != "0.0.0.0";
    if (has_gw && !parse(gateway, g)) {
        kx_loginfo("route", "bad gateway {}\n", gateway);
        return -1;
    }
    int oif = 0;
    // With no interface name oif stays 0 and RTA_OIF is left out, so the kernel works out the
    // device from the gateway.
    if (!ifname.empty()) {
        oif = ifindex(ifname);
        if (oif <= 0) {
            kx_loginfo("route", "no interface {} for route {}/{}\n", ifname, dst, netmask);
            return -1;
        }
    }
    route_request req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.nh.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_ACK makes the kernel answer on success too; without it the recv() below would wait for
    // a reply that never comes. NLM_F_EXCL turns an add over an existing route into EEXIST.
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_table = RT_TABLE_MAIN;
    req.rt.rtm_protocol = RTPROT_BOOT;
    req.rt.rtm_scope = has_gw || !add ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    // For a deletion RT_SCOPE_NOWHERE is the wildcard, so the route matches whether it was added
    // with link or universe scope.
    if (!add)
        req.rt.rtm_scope = RT_SCOPE_NOWHERE;
    req.rt.rtm_type = RTN_UNICAST;
    int plen = netmask_prefix(m);
    req.rt.rtm_dst_len = static_cast<unsigned char>(plen);
    d.s_addr &= m.s_addr;   // the network address, whatever host part was given
    if (plen > 0)
        add_attr(req, RTA_DST, &d, sizeof d);
    if (has_gw)
        add_attr(req, RTA_GATEWAY, &g, sizeof g);
    if (oif > 0)
        add_attr(req, RTA_OIF, &oif, sizeof oif);
    // A metric of 0 or less sends no priority: an add gets the kernel's default, a deletion
    // matches whatever metric the route has.
    if (metric > 0) {
        uint32_t prio = static_cast<uint32_t>(metric);
        add_attr(req, RTA_PRIORITY, &prio, sizeof prio);
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int ret = -1;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) >= 0) {
        alignas(nlmsghdr) char buf[1024];   // the reply is read as netlink headers in place
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The reply must hold a whole nlmsgerr before its fields are read. An acknowledgement is
        // also of type NLMSG_ERROR, with error 0; failures carry a negated errno.
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf);
            if (h->nlmsg_type == NLMSG_ERROR) {
                int err = -reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
                // Adding a route that is already there, or deleting one that is gone, counts as
                // success, so callers can repeat either.
                if (err == 0 || (add && err == EEXIST) || (!add && err == ESRCH))
                    ret = 0;
                else
                    kx_loginfo("route", "cannot {} route {}/{} via {} dev {}: {}\n", add ? "add" : "delete", dst,
                               netmask, gateway, ifname, std::strerror(err));
            }
        }
    }
    close(fd);
    return ret;
}

}   // namespace

int route_add(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask) {
    return route_change(true, ifname, metric, dst, gateway, netmask);
}

int route_del(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask) {
    return route_change(false, ifname, metric, dst, gateway, netmask);
}

int route_del_defaults(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return 0;
    // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex, host order
    // of the kernel's network-order words)
    std::string table = read_file("/proc/net/route");
    int deleted = 0;
    for (std::string_view line : split_words(table, "\n")) {
        std::vector<std::string_view> f = split_words(line, " \t");
        // A default route has both destination and mask zero. The heading line drops out here too,
        // as its second column is not 00000000.
        if (f.size() < 8 || f[0] != ifname || f[1] != "00000000" || f[7] != "00000000")
            continue;
        in_addr gw{};
        // the file shows the word as the kernel holds it
        gw.s_addr = static_cast<uint32_t>(std::strtoul(std::string(f[2]).c_str(), nullptr, 16));
        int metric = std::atoi(std::string(f[6]).c_str());
        if (route_del(ifname, metric, "0.0.0.0", inet_text(gw), "0.0.0.0") == 0)
            deleted++;
    }
    return deleted;
}
