// The Ethernet switch behind eth0/eth1: the per-port VLAN table and link settings programmed through
// swconfig, the /proc/switch table of older switches, and the VDSL port mapping.
//
// Every value that reaches a switch command is checked first: port numbers and VLAN ids are
// numbers in range, so a port list stays one argument word of port numbers and nothing else.
#include "network/switch.h"

#include "network/lan.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

constexpr const char *SW = "switch0";
// The largest usable VLAN id: 802.1Q ids have 12 bits and 4095 is reserved.
constexpr int MAX_VID = 4094;
constexpr int MAX_SWITCH_PORT = 63;

// Port flags of `port<N>vlans`; numbers below SLOT_LIMIT are VLAN slots.
enum : int {
    SLOT_LIMIT = 16000,
    // Equal to SLOT_LIMIT on purpose of the test `v < SLOT_LIMIT`: 15999 is still a slot, 16000 is
    // already a flag.
    F_TAGGED = 16000,
    F_MANUAL = 17000,
    F_SLOW = 18000,
    F_TEN = 19000,
    F_HALF = 20000,
    F_DISABLED = 21000,
    F_IGMP = 22000,
    F_EEE = 23000,
    F_FLOW = 24000,
};

// atoi needs a terminated string, hence the copy. It gives 0 for text that is no number, so
// callers run valid_range first.
int to_int(std::string_view s) { return std::atoi(std::string(s).c_str()); }

// The key's value when it is a switch port number, else nothing.
std::optional<std::string> port_key(std::string_view key) {
    std::string v = nvram_safe_get(key);
    if (v.empty())
        return std::nullopt;
    if (!valid_range(v, 0, MAX_SWITCH_PORT)) {
        kx_loginfo("switch", "{} is not a switch port number: ignored\n", key);
        return std::nullopt;
    }
    return v;
}

// One row of the table. Its position, not `number`, selects the `port<N>vlans` key, so a row
// without a number still has to hold its place.
struct table_port {
    std::string number;   // the switch's port number
    bool cpu = false;
    bool wan_cpu = false;
};

// Table ports in order: the WAN port, the LAN ports, then the CPU port(s). A port whose number is
// missing or not a number keeps an empty number and is skipped.
std::vector<table_port> port_table() {
    // `count` covers the WAN port plus the LAN ports and is set by the first empty key. With
    // sw_lan4 set and sw_lan6 empty it is 5: row 0 is WAN, rows 1 to 4 are LAN, and the CPU ports
    // start at row 5.
    int count;
    if (nvram_empty("sw_lan2"))
        count = 2;
    else if (nvram_empty("sw_lan3"))
        count = 3;
    else if (nvram_empty("sw_lan4"))
        count = 4;
    else
        count = nvram_empty("sw_lan6") ? 5 : 7;

    std::vector<table_port> ports;
    ports.push_back({port_key("sw_wan").value_or("")});
    for (int n = 1; n < count; n++)
        ports.push_back({port_key(fmt::format("sw_lan{}", n)).value_or("")});
    // Two CPU ports are used only when both keys are set. The WAN one comes first, so after five
    // front ports it reads port5vlans and the LAN one port6vlans; swapping them would swap their
    // settings.
    if (!nvram_empty("sw_lancpuport") && !nvram_empty("sw_wancpuport")) {
        ports.push_back({port_key("sw_wancpuport").value_or(""), true, true});
        ports.push_back({port_key("sw_lancpuport").value_or(""), true, false});
    } else if (!nvram_empty("sw_cpuport")) {
        ports.push_back({port_key("sw_cpuport").value_or(""), true, false});
    }
    return ports;
}

// The Ethernet interface a tagged CPU port's VLANs are made on.
std::string cpu_parent(const table_port &p) {
    // Without a separate WAN CPU port, all tagged VLANs sit on eth0. Otherwise `wan_default` names
    // the WAN side's interface and the other CPU port gets the other one.
    if (nvram_empty("sw_wancpuport"))
        return "eth0";
    if (nvram_match("wan_default", "eth1"))
        return p.wan_cpu ? "eth1" : "eth0";
    if (nvram_match("wan_default", "eth0"))
        return p.wan_cpu ? "eth0" : "eth1";
    return "eth0";
}

// The VLAN ids of the slots: the words of `portvlanlist`, then the slot numbers themselves. A word
// that is no VLAN id leaves its slot unused.
std::vector<std::optional<int>> slot_vids(int slots) {
    std::string list = nvram_safe_get("portvlanlist");
    std::vector<std::string_view> words = split_words(list);
    std::vector<std::optional<int>> vids;
    for (int i = 0; i < slots; i++) {
        // Slots past the end of the list use their own number as id: "10 20" with four slots gives
        // 10, 20, 2, 3. start_setup_vlans allows at most 4095 slots, so this number stays within
        // MAX_VID.
        if (static_cast<size_t>(i) >= words.size()) {
            vids.emplace_back(i);
        } else if (valid_range(words[i], 0, MAX_VID)) {
            vids.emplace_back(to_int(words[i]));
        } else {
            kx_loginfo("switch", "VLAN slot {}: \"{}\" is no VLAN id: slot unused\n", i, words[i]);
            vids.emplace_back(std::nullopt);
        }
    }
    return vids;
}

// The VLAN interface of a tagged CPU port: its MAC, and either its own address or its bridge.
void setup_vlan_interface(int vid) {
    // Must match the name vconfig gives the device, which is why the caller sets the
    // VLAN_PLUS_VID_NO_PAD name type before adding it.
    std::string name = fmt::format("vlan{}", vid);
    if (nvram_match("wan_ifname", name))
        return;
    std::string mac = nvram_nget("{}_hwaddr", name);
    if (!mac.empty()) {
        if (valid_mac(mac))
            set_hwaddr(name, mac);
        else
            kx_loginfo("switch", "{}_hwaddr is not a MAC address: ignored\n", name);
    }
    // "0" means not bridged: the interface gets its own address. An empty mask is accepted, but a
    // bad address or mask still brings the interface up, with 0.0.0.0.
    if (nvram_nmatch("0", "{}_bridged", name)) {
        std::string ip = nvram_nget("{}_ipaddr", name), mask = nvram_nget("{}_netmask", name);
        if (!ip.empty() && valid_ipv4(ip) && (mask.empty() || valid_netmask(mask)))
            ifconfig(name, IFUP, ip, mask);
        else
            ifconfig(name, IFUP, "0.0.0.0");
        return;
    }
    ifconfig(name, IFUP, "0.0.0.0");
    br_add_interface(lan_bridge_of(name), name);
}

void sw_port(const std::string &port, std::string_view what, std::string_view value) {
    eval_va("swconfig", "dev", SW, "port", port, "set", what, value);
}

// Sets fromvdsl while the mapping runs, and back to 0 however it ends.
struct mapping_marker {
    mapping_marker() { nvram_set("fromvdsl", "1"); }
    ~mapping_marker() { nvram_set("fromvdsl", "0"); }
    mapping_marker(const mapping_marker &) = delete;
    mapping_marker &operator=(const mapping_marker &) = delete;
};

// The VLAN number 0, 1 or 2 of an interface list that begins with "vlan0", "vlan1" or "vlan2".
int vlan_number_of(std::string_view list) {
    // Only the head of the list counts: "vlan1 eth1" gives 1, "eth1 vlan1" gives -1.
    for (int n = 0; n <= 2; n++)
        if (list.starts_with(fmt::format("vlan{}", n)))
            return n;
    return -1;
}

void vlan_ports(std::string_view vid, std::string_view ports) {
    eval_va("swconfig", "dev", SW, "vlan", vid, "set", "ports", ports);
}

}   // namespace

// Builds the value of swconfig's "link" attribute. Without `manual` the other flags have no
// effect. Manual, slow, ten and half give "duplex half speed 10 autoneg off"; manual alone gives
// "duplex full speed 1000 autoneg on". `ten` and `flow` count only together with `slow`.
std::string port_link_string(const port_link_flags &f) {
    if (!f.manual)
        return "autoneg on";
    std::string s = f.half ? "duplex half" : "duplex full";
    if (f.slow) {
        s += f.ten ? " speed 10" : " speed 100";
        s += " autoneg off";
        if (f.flow)
            s += " rxflow txflow";
    } else {
        s += " speed 1000 autoneg on";
    }
    return s;
}

// Programs the switch from the nvram keys in two passes: the first walks the ports, sends their
// settings and collects the members of each slot; the second writes one complete port list per
// VLAN. The reset comes before everything else and "apply" after it. Nothing is touched when no
// CPU port is configured or `vlans` is 0.
int start_setup_vlans() {
    if ((nvram_empty("sw_cpuport") && nvram_empty("sw_wancpuport")) || nvram_matchi("vlans", 0))
        return 0;
    eval_va("swconfig", "dev", SW, "set", "reset", "1");
    eval_va("swconfig", "dev", SW, "set", "igmp_v3", "1");

    std::string count_value = nvram_safe_get("portvlan_count");
    int slots = 0;
    // A count of 12 means slots 0 to 11. An empty value gives no slots without a log line; the
    // port link settings are still programmed then.
    if (valid_range(count_value, 0, MAX_VID + 1))
        slots = to_int(count_value);
    else if (!count_value.empty())
        kx_loginfo("switch", "portvlan_count \"{}\" is out of range: no VLAN slots\n", count_value);
    std::vector<std::optional<int>> vids = slot_vids(slots);
    // Indexed by slot, not by VLAN id; `vids` translates when the lists are written.
    std::vector<std::string> members(slots);
    bool any_tagged = false;

    std::vector<table_port> ports = port_table();
    for (size_t n = 0; n < ports.size(); n++) {
        const table_port &p = ports[n];
        std::string list = nvram_nget("port{}vlans", n);
        std::vector<std::string_view> words = split_words(list);
        if (p.number.empty()) {
            if (!words.empty())
                kx_loginfo("switch", "table port {} has no switch port number: skipped\n", n);
            continue;
        }
        // Looked up ahead of the main loop because the flag may follow the slots in the list. For
        // switch port 3 with "1 2 16000", both slots must get "3t".
        bool tagged = false;
        for (std::string_view w : words)
            if (w == "16000")
                tagged = true;
        any_tagged = any_tagged || tagged;

        port_link_flags link;
        bool disabled = false;
        for (std::string_view w : words) {
            // The range check keeps to_int from seeing text or a number too large for it.
            if (!valid_range(w, 0, 99999)) {
                kx_loginfo("switch", "port{}vlans: \"{}\" is not a number: ignored\n", n, w);
                continue;
            }
            int v = to_int(w);
            if (v < SLOT_LIMIT) {
                // The bounds test must come first, since it guards the index into `vids`. A slot
                // whose word was no VLAN id is refused here too.
                if (v >= slots || !vids[v]) {
                    kx_loginfo("switch", "port{}vlans: no VLAN slot {}: ignored\n", n, v);
                    continue;
                }
                std::string &m = members[v];
                if (!m.empty())
                    m += ' ';
                m += p.number;
                // swconfig marks a tagged member with a "t" after the port number, so port 1
                // untagged and port 5 tagged make "1 5t".
                if (tagged)
                    m += 't';
                // Only a tagged CPU port needs a Linux VLAN device, as the host then has to
                // separate the VLANs itself. The device must exist before setup_vlan_interface
                // gives it a MAC, an address or a bridge.
                if (tagged && p.cpu) {
                    eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
                    eval_va("vconfig", "add", cpu_parent(p), *vids[v]);
                    setup_vlan_interface(*vids[v]);
                }
                continue;
            }
            // Snooping and EEE are sent at once, each being an attribute of its own. The link
            // flags are only gathered, because they end up in a single string. F_TAGGED falls to
            // the default, having been handled above.
            switch (v) {
            case F_IGMP:
                sw_port(p.number, "igmp_snooping", "1");
                break;
            case F_EEE:
                if (!p.cpu)
                    sw_port(p.number, "enable_eee", "1");
                break;
            case F_MANUAL:
                link.manual = true;
                break;
            case F_SLOW:
                link.slow = true;
                break;
            case F_TEN:
                link.ten = true;
                break;
            case F_HALF:
                link.half = true;
                break;
            case F_DISABLED:
                disabled = true;
                break;
            case F_FLOW:
                link.flow = true;
                break;
            default:
                break;
            }
        }
        // CPU ports get no link or disable command, so a disable flag in their list cannot cut the
        // host off from the switch.
        if (!p.cpu) {
            sw_port(p.number, "link", port_link_string(link));
            sw_port(p.number, "disable", disabled ? "1" : "0");
        }
    }

    for (int i = 0; i < slots; i++) {
        if (!vids[i])
            continue;
        std::string vid = std::to_string(*vids[i]);
        // The list holds only digits, spaces and "t", so finding the letter means that some member
        // is tagged. A slot without members is written too, with an empty list.
        bool has_tagged = members[i].find('t') != std::string::npos;
        eval_va("swconfig", "dev", SW, "vlan", vid, "set", "port_based", has_tagged ? "0" : "1");
        vlan_ports(vid, members[i]);
    }
    // One tagged port anywhere in the table turns VLAN mode on for the whole switch.
    eval_va("swconfig", "dev", SW, "set", "enable_vlan", any_tagged ? "1" : "0");
    eval_va("swconfig", "dev", SW, "set", "apply");
    return 0;
}

// `root` is the directory of the switch's control files. The first of eth0, eth1 and eth2 with an
// "enable" file is used, or eth0 if none has one.
int config_vlan_in(const std::string &root) {
    std::string sw = "eth0";
    for (const char *n : {"eth0", "eth1", "eth2"})
        if (f_exists(fmt::format("{}/{}/enable", root, n))) {
            sw = n;
            break;
        }
    writeproc(fmt::format("{}/{}/reset", root, sw), "1");
    writeproc(fmt::format("{}/{}/enable_vlan", root, sw), "1");
    for (int n = 0; n < 16; n++) {
        std::string ports = nvram_nget("vlan{}ports", n);
        if (!ports.empty())
            writeproc(fmt::format("{}/{}/vlan/{}/ports", root, sw, n), ports);
    }
    eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
    // Taken once, before devices are added: a new VLAN device takes its parent's MAC by default
    // and could otherwise match as a parent.
    std::vector<std::string> ifs = getIfNames();
    for (int n = 0; n < 16; n++) {
        std::string hw = nvram_nget("vlan{}hwname", n);
        if (hw.empty() || !valid_ifname(hw))
            continue;
        // The lookup takes two steps: with vlan1hwname set to "et0", the MAC is read from
        // et0macaddr.
        std::string mac = nvram_nget("{}macaddr", hw);
        if (mac.empty())
            continue;
        // the first Ethernet interface among the first 16 whose MAC is the family's
        for (const std::string &ifn : ifs) {
            int idx = ifindex(ifn);
            // Type 1 in sysfs is ARPHRD_ETHER.
            if (idx < 1 || idx > 16 || read_line("/sys/class/net/" + ifn + "/type") != "1")
                continue;
            if (strcasecmp(get_hwaddr(ifn).c_str(), mac.c_str()) != 0)
                continue;
            std::string flags_text = read_line("/sys/class/net/" + ifn + "/flags");
            if (flags_text.empty())
                break;
            // Base 0 accepts the "0x" form that sysfs prints. Bit 0 is IFF_UP, so an interface
            // that is down is brought up before the VLAN is added.
            unsigned flags = std::strtoul(flags_text.c_str(), nullptr, 0);
            if (!(flags & 1))
                ifconfig(ifn, IFUP, "0.0.0.0");
            eval_va("vconfig", "add", ifn, n);
            break;
        }
    }
    return 0;
}

int start_config_vlan() { return config_vlan_in("/proc/switch"); }

std::string vdsl_tagged_list(std::string_view wan) {
    static const std::pair<const char *, const char *> table[] = {
        {"4 5", "4t 5"}, {"4 5u", "4t 5u"}, {"0 5", "0t 5"}, {"0 5u", "0t 5u"}, {"1 5", "1t 5"},
        {"4 8", "4t 8"}, {"4 8u", "4t 8"},  {"0 8", "0t 8"}, {"0 7u", "0t 7u"},
    };
    // The whole string must match, including order and suffix: "0 5u" becomes "0t 5u", while "5 0"
    // or an empty value falls through to "4t 5".
    for (const auto &[from, to] : table)
        if (wan == from)
            return to;
    return "4t 5";
}

std::string set_vdsl_port_mapping(int map) {
    // Declared ahead of every return, so that fromvdsl stays "1" during the nested
    // start_setup_vlans and until vdsl_state is written.
    mapping_marker marker;
    std::string state = nvram_safe_get("vdsl_state");
    bool skip = (map == 1 && state == "1") || (map == 0 && (state == "0" || state.empty()));

    int c = vlan_number_of(nvram_safe_get("lan_ifnames"));
    int d = vlan_number_of(nvram_safe_get("wan_ifname"));
    // without a LAN and a WAN switch VLAN nothing is mapped, and the state says so
    if (c < 0 || d < 0 || c == d)
        return "eth0";
    std::string wan_raw = nvram_nget("vlan{}ports", d);
    std::string lan = swconfig_ports(nvram_nget("vlan{}ports", c));
    std::string wan = swconfig_ports(wan_raw);
    // The table is keyed by the raw nvram text, so the lookup has to come before the conversion by
    // swconfig_ports.
    std::string tagged = swconfig_ports(vdsl_tagged_list(wan_raw));
    if (skip)
        return "eth0";

    if (map == 1) {
        std::fprintf(stderr, "enable vlan port mapping %s/%s\n", lan.c_str(), tagged.c_str());
        vlan_ports(std::to_string(c), lan);
        // This may reset the switch and rewrite the slot VLANs, so emptying the WAN VLAN and
        // filling 7 and 8 must follow it.
        start_setup_vlans();
        vlan_ports(std::to_string(d), "");
        vlan_ports("7", tagged);
        if (nvram_matchi("dtag_vlan8", 1) && nvram_invmatchi("wan_vdsl", 0))
            vlan_ports("8", tagged);
        eval_va("swconfig", "dev", SW, "set", "apply");
    } else {
        std::fprintf(stderr, "disable vlan port mapping %s/%s\n", lan.c_str(), wan.c_str());
        // Both VLANs are emptied whatever dtag_vlan8 and wan_vdsl say now, so members from an
        // earlier mapping do not linger.
        vlan_ports("7", "");
        vlan_ports("8", "");
        vlan_ports(std::to_string(c), lan);
        vlan_ports(std::to_string(d), wan);
        eval_va("swconfig", "dev", SW, "set", "apply");
        start_setup_vlans();
    }
    // The early returns leave this key alone, so the next call compares against the last mapping
    // that was carried out.
    nvram_set("vdsl_state", map == 1 ? "1" : "0");
    return "eth0";
}

int start_dtag() {
    // While vdsl_state is "1" this sends no switch commands.
    set_vdsl_port_mapping(1);
    return 0;
}
