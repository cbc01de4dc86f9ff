// Routes through rtnetlink: one request, one acknowledgement.
#include "platform/route.h"
#include "platform/netif.h"
#include "platform/utils.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct route_request {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[256];
};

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

int prefix_len(in_addr mask) {
    uint32_t m = ntohl(mask.s_addr);
    int n = 0;
    while (m & 0x80000000u) {
        n++;
        m <<= 1;
    }
    return n;
}

bool parse(std::string_view text, in_addr &out) {
    std::string t(text);
    return inet_pton(AF_INET, t.c_str(), &out) == 1;
}

int route_change(bool add, std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
                 std::string_view netmask) {
    in_addr d{}, m{}, g{};
    if (!parse(dst.empty() ? "0.0.0.0" : dst, d) || !parse(netmask.empty() ? "0.0.0.0" : netmask, m)) {
        kx_loginfo("route", "bad route {}/{}\n", dst, netmask);
        return -1;
    }
    bool has_gw = !gateway.empty() && gateway != "0.0.0.0";
    if (has_gw && !parse(gateway, g)) {
        kx_loginfo("route", "bad gateway {}\n", gateway);
        return -1;
    }
    int oif = 0;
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
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.nh.nlmsg_seq = 1;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_table = RT_TABLE_MAIN;
    req.rt.rtm_protocol = RTPROT_BOOT;
    req.rt.rtm_scope = has_gw || !add ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    if (!add)
        req.rt.rtm_scope = RT_SCOPE_NOWHERE;
    req.rt.rtm_type = RTN_UNICAST;
    int plen = prefix_len(m);
    req.rt.rtm_dst_len = static_cast<unsigned char>(plen);
    d.s_addr &= m.s_addr;   // the network address, whatever host part was given
    if (plen > 0)
        add_attr(req, RTA_DST, &d, sizeof d);
    if (has_gw)
        add_attr(req, RTA_GATEWAY, &g, sizeof g);
    if (oif > 0)
        add_attr(req, RTA_OIF, &oif, sizeof oif);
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
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf);
            if (h->nlmsg_type == NLMSG_ERROR) {
                int err = -reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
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
