#include "platform/ppp_util.h"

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

// Weak: the owner of the hook layer may provide its own.
__attribute__((weak)) int check_action() {
    std::string code = read_line("/tmp/action");
    if (!valid_number(code))
        return 0;
    return code.find_first_not_of('0') == std::string::npos ? 0 : 1;
}

__attribute__((weak)) std::string getIPFromName(std::string_view name) {
    if (name.empty())
        return "0.0.0.0";
    if (valid_ipv4(name))
        return std::string(name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    std::string host(name);
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return "0.0.0.0";
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    return buf;
}

std::string get_dstaddr(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return {};
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    ifreq ifr{};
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
    for (std::string_view line : split_words(read_file("/tmp/3g_modem"), "\n")) {
        if (line.starts_with("control="))
            control = line.substr(8);
        else if (line.starts_with("data="))
            data = line.substr(5);
    }
    if (control.empty() && f_exists("/dev/cdc-wdm0"))
        control = data = "qmi";
    if (!control.empty())
        nvram_set("3gcontrol", control);
    if (!data.empty())
        nvram_set("3gdata", data);
}
