// What queueing disciplines the kernel holds, asked through rtnetlink (no tc process).
#include "qos/lib/qos.h"

#include "platform/fd.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

bool added_qdiscs_present() {
    unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return true;
    struct {
        nlmsghdr nh;
        tcmsg tc;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
    req.nh.nlmsg_type = RTM_GETQDISC;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.tc.tcm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return true;
    // a reply that cannot be read counts as "present": the caller then deletes as it always did
    alignas(nlmsghdr) static char buf[65536];   // a dump part is at most 32 KiB
    for (;;) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        int len = static_cast<int>(n);
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return false;
            if (h->nlmsg_type == NLMSG_ERROR)
                return true;
            if (h->nlmsg_type != RTM_NEWQDISC || h->nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg)))
                continue;
            // the kernel's own disciplines (noqueue, pfifo_fast, mq and its children) have handle 0;
            // every one added, root or ingress, has a handle of its own
            if (static_cast<const tcmsg *>(NLMSG_DATA(h))->tcm_handle != 0)
                return true;
        }
    }
}
