/*
 * Asks the kernel for an interface's IPv4 peer address through a short-lived datagram socket, and
 * separately turns the modem inventory, or failing that a QMI device node, into the nvram keys
 * naming the control and data devices.
 */
#include "platform/ppp_util.h"
#include "platform/paths.h"

#include "platform/nvram.h"
#include "platform/utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

std::string get_dstaddr(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return {};
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    ifreq ifr{};
    // The copy has no bound of its own and relies on valid_ifname() having passed; the terminator
    // comes from the zeroed ifr.
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    std::string out;
    if (ioctl(s, SIOCGIFDSTADDR, &ifr) == 0) {
        char buf[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_dstaddr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) && sin->sin_addr.s_addr != 0)
            out = buf;
    }
    close(s);
    return out;
}

__attribute__((weak)) void get3GControlDevice() {
    std::string control, data;
    std::string inventory = read_file(sys_path("/tmp/3g_modem"));
    for (std::string_view line : split_words(inventory, "\n")) {
        if (line.starts_with("control="))
            control = line.substr(8);
        else if (line.starts_with("data="))
            data = line.substr(5);
    }
    // Only a missing control line leads here, and the fallback then replaces a data value the
    // inventory gave.
    if (control.empty() && f_exists("/dev/cdc-wdm0"))
        control = data = "qmi";
    if (!control.empty())
        nvram_set("3gcontrol", control);
    if (!data.empty())
        nvram_set("3gdata", data);
}
