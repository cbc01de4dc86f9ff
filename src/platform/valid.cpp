// Checks of values by type.
#include "platform/valid.h"

#include "platform/ipv4.h"
#include "platform/words.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <string>

// Judges text values by their form alone and answers yes or no, keeping no state between calls.
// The narrower checks lean on the wider ones: a port or prefix length goes through the range
// check, which first goes through the digit check, and an address with a length is split so that
// each half meets its own check.
bool valid_ifname(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

bool valid_ipv4(std::string_view addr) { return ipv4_to_u32(addr).has_value(); }

bool valid_ipv6(std::string_view addr) {
    if (addr.empty() || addr.size() > 45)
        return false;
    // inet_pton reads up to a NUL, which a string_view need not have, so it gets a copy.
    std::string a(addr);
    in6_addr out;
    return inet_pton(AF_INET6, a.c_str(), &out) == 1;
}

bool valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    for (std::string_view label : split_words(name, ".")) {
        if (label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
                return false;
    }
    // split_words skips empty words, so the loop never sees the gap in "a..b" or a leading dot;
    // both are refused here. A single trailing dot, as in "host.", passes.
    return name.front() != '.' && name.find("..") == std::string_view::npos;
}

bool valid_number(std::string_view n) {
    if (n.empty() || n.size() > 18)
        return false;
    for (char c : n)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool valid_range(std::string_view text, int low, int high) {
    // Nine digits at most keep the value below the int limit, so from_chars cannot overflow.
    // Leading zeros count as digits: "007" is 7.
    if (!valid_number(text) || text.size() > 9)
        return false;
    int v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v >= low && v <= high;
}

bool valid_port(std::string_view port) { return port.size() <= 5 && valid_range(port, 1, 65535); }

bool valid_mac(std::string_view mac) {
    if (mac.size() != 17)
        return false;
    for (size_t i = 0; i < 17; i++) {
        if (i % 3 == 2) {
            if (mac[i] != ':')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
            return false;
        }
    }
    return true;
}

bool valid_line(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before it.
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

bool valid_netmask(std::string_view mask) { return netmask_prefix(mask) >= 0; }

bool valid_prefix_len(std::string_view len) { return len.size() <= 2 && valid_range(len, 0, 32); }

bool valid_ipv4_net(std::string_view net) {
    size_t slash = net.find('/');
    if (slash == std::string_view::npos)
        return valid_ipv4(net);
    return valid_ipv4(net.substr(0, slash)) && valid_prefix_len(net.substr(slash + 1));
}
