// Extra bridges and their ports, 802.1Q sub-interfaces, bonds, and the network hotplug event.
//
// Names and numbers from the configuration are checked before use: interface names (bridges,
// ports, "<parent>.<VID>", bonds) are short names of safe characters, VLAN ids 1 to 4094, egress
// priorities 0 to 7, bond modes one of the driver's and the bond count at most the ten bonds that
// are ever looked at. What fails is skipped and logged. Per-port settings go to sysfs only for a
// port that is in the bridge they are meant for: the kernel keeps them per interface, so writing
// them for a port of another bridge would change that bridge instead.
#include "network/bridges.h"

#include "network/bridge_config.h"
#include "network/lan.h"
#include "network/routing.h"
#include "platform/log.h"
#include "platform/mac.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Applies the configured lists of bridges, bridge ports, VLANs and bonds to the running system,
// through helpers and tools such as vconfig, mstpctl and ifenslave. The start and stop functions
// walk word lists read from nvram; an entry lacking a required leading field ends the walk, while
// one that fails a check is skipped. Stopping rereads the same lists, so it undoes what they say
// at that moment. The bridgesif list is shared: port setup, bonding, hotplug and setportprio all
// look there, and a bridge has to exist before its ports can join.
constexpr const char *TAG = "bridge";
// Bounds both the number of bonds that can be requested and the scan in stop_bonding(), so the two
// must stay in step.
constexpr int MAX_BONDS = 10;   // bond0 to bond9

// Copies the view because atoi needs a terminated string. It reports no errors, so callers check
// the text first.
int to_int(std::string_view s) { return std::atoi(std::string(s).c_str()); }

bool checked_name(std::string_view name, std::string_view what) {
    if (valid_ifname(name))
        return true;
    kx_loginfo(TAG, "{} \"{}\" is not an interface name: skipped\n", what, name);
    return false;
}

// A field that the entry gives as a number; an empty field is not given.
bool number_field(std::string_view entry, int idx, std::string &out) {
    // out is overwritten even when the result is false, so callers may use it only after true.
    out = getentrybyidx(entry, idx);
    if (out.empty())
        return false;
    // Nine digits reach at most 999999999, which fits an int; ten could overflow in to_int().
    if (valid_number(out) && out.size() <= 9)
        return true;
    kx_loginfo(TAG, "\"{}\": field {} is not a number: ignored\n", entry, idx);
    return false;
}

// The port priority, hairpin mode, port spanning tree and path cost that a `bridgesif` entry gives,
// for ifname on br.
void apply_port_settings(std::string_view br, std::string_view ifname, std::string_view entry) {
    // This asks for the port's current bridge, so callers add the port first. A failed add also
    // ends here, with nothing written.
    if (getBridge(ifname) != br) {
        kx_loginfo(TAG, "{} is not a port of {}: port settings not applied\n", ifname, br);
        return;
    }
    std::string v;
    // A missing or bad field leaves that setting as it is and does not stop the later ones.
    if (number_field(entry, 2, v))
        br_set_port_prio(br, ifname, v);
    // Any non-zero number switches hairpin on and 0 switches it off; an empty field does neither.
    if (number_field(entry, 3, v))
        br_set_port_hairpin(br, ifname, to_int(v) != 0);
    if (number_field(entry, 4, v))
        br_set_port_stp(br, ifname, to_int(v) != 0);
    if (number_field(entry, 5, v))
        br_set_path_cost(br, ifname, v);
}

// The comparison is exact and case-sensitive, because the accepted text is handed on as a module
// parameter.
bool valid_bond_mode(std::string_view mode) {
    for (const char *m :
         {"balance-rr", "active-backup", "balance-xor", "broadcast", "802.3ad", "balance-tlb", "balance-alb"})
        if (mode == m)
            return true;
    return false;
}

int bond_count() {
    std::string n = nvram_default_get("bonding_number", "1");
    if (valid_range(n, 1, MAX_BONDS))
        return to_int(n);
    // An excessive count is not clamped: "12" gives 1 bond, not 10.
    kx_loginfo(TAG, "bonding_number \"{}\" is not 1 to {}: 1 bond\n", n, MAX_BONDS);
    return 1;
}

// A `vlan_tags` entry: parent, VLAN id and the sub-interface's name, when all are sound.
struct tag_entry {
    // The fields stay text because they go straight to vconfig; name is the parent and VLAN id
    // joined by a dot.
    std::string parent, vid, name, prio;
};
std::optional<tag_entry> tag_of(std::string_view e) {
    // For parent eth0, id 5 and no third field, this gives the name eth0.5 and priority "0".
    tag_entry t{getentrybyidx(e, 0), getentrybyidx(e, 1), {}, getentrybyidx(e, 2)};
    if (t.prio.empty())
        t.prio = "0";
    t.name = t.parent + "." + t.vid;
    if (!checked_name(t.parent, "VLAN parent"))
        return std::nullopt;
    if (!valid_range(t.vid, 1, 4094)) {
        kx_loginfo(TAG, "VLAN id \"{}\" on {} is not 1 to 4094: skipped\n", t.vid, t.parent);
        return std::nullopt;
    }
    // A sound parent can still make an unsound name once the dot and id are added, so the joined
    // name is checked too.
    if (!checked_name(t.name, "VLAN interface"))
        return std::nullopt;
    // Unlike a bad parent or id, a bad priority does not cost the entry; it falls back to 0.
    if (!valid_range(t.prio, 0, 7)) {
        kx_loginfo(TAG, "{}: egress priority \"{}\" is not 0 to 7: 0\n", t.name, t.prio);
        t.prio = "0";
    }
    return t;
}

}   // namespace

// Only the exact text "Off" disables spanning tree. A mode outside the four names still enables it
// and registers the bridge with mstpctl, but forces no protocol version.
void set_bridge_stp_mode(std::string_view br, std::string_view mode) {
    bool off = mode == "Off";
    br_set_stp_state(br, off ? 0 : 1);
    std::string b(br);
    eval_va("mstpctl", off ? "delbridge" : "addbridge", b);
    if (mode == "STP")
        eval_va("mstpctl", "setforcevers", b, "stp");
    else if (mode == "RSTP")
        eval_va("mstpctl", "setforcevers", b, "rstp");
    else if (mode == "MSTP")
        eval_va("mstpctl", "setforcevers", b, "mstp");
}

std::string bridge_of(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return {};
    // Actual membership comes first; lan_bridge_of() is asked only when the interface is in no
    // bridge.
    std::string br = getBridge(ifname);
    return br.empty() ? lan_bridge_of(ifname) : br;
}

int start_bridging() {
    std::string list = nvram_safe_get("bridges");
    for (std::string_view e : split_words(list)) {
        std::string br = getentrybyidx(e, 0), mode = getentrybyidx(e, 1);
        // An incomplete entry ends the whole walk, so entries after it are not set up; a bad name
        // below skips just its own entry.
        if (br.empty() || mode.empty())
            break;
        if (!checked_name(br, "bridge"))
            continue;
        std::string prio = getentrybyidx(e, 2), mtu = getentrybyidx(e, 3);
        // The MTU is considered only when a priority is given too. It is stored here, not applied:
        // br1 with 1400 sets br1_mtu.
        if (!prio.empty() && !mtu.empty()) {
            if (valid_range(mtu, 68, 65535))
                nvram_nset(mtu, "{}_mtu", br);
            else
                kx_loginfo(TAG, "{}: MTU \"{}\" is not 68 to 65535: ignored\n", br, mtu);
        }
        // a name that is taken by another interface is not made into a bridge's settings
        if (br_add_bridge(br) != 0 && !isbridge(br)) {
            // Reached only when the bridge was neither created nor already there. One left from an
            // earlier start passes and gets its settings again.
            kx_loginfo(TAG, "{} is not a bridge and cannot be made one: skipped\n", br);
            continue;
        }
        set_bridge_stp_mode(br, mode);
        // Age and delay are looked up again by name, so with duplicate entries both passes use the
        // first entry's values.
        br_set_bridge_max_age(br, getBridgeMaxAge(br));
        br_set_bridge_forward_delay(br, getBridgeForwardDelay(br));
        if (!prio.empty())
            br_set_bridge_prio(br, prio);
        // br0 goes straight to lan_hwaddr; other bridges prefer their own address and share the
        // LAN one only when they have none.
        std::string mac = br != "br0" ? nvram_nget("{}_hwaddr", br) : std::string();
        if (mac.empty())
            mac = nvram_safe_get("lan_hwaddr");
        if (valid_mac(mac))
            set_hwaddr(br, mac);
        // Brought up last, after the protocol, timers, priority and address have been set.
        ifconfig(br, IFUP);
    }
    start_set_routes();
    return 0;
}

int stop_bridging() {
    std::string list = nvram_safe_get("bridges");
    for (std::string_view e : split_words(list)) {
        std::string br = getentrybyidx(e, 0);
        if (br.empty())
            break;
        // only a bridge is taken down: an entry that names another interface leaves it alone
        if (!isbridge(br))
            continue;
        // The bridge must be down first, as the kernel refuses to delete one that is up.
        ifconfig(br, 0);
        br_del_bridge(br);
    }
    return 0;
}

int start_bridgesif() {
    // br0 gets its mode here even without a bridges entry, in which case lan_stp decides.
    set_bridge_stp_mode("br0", getBridgeSTPType("br0"));
    std::string list = nvram_safe_get("bridgesif");
    for (std::string_view e : split_words(list)) {
        std::string br = getentrybyidx(e, 0), ifname = getentrybyidx(e, 1);
        if (br.empty() || ifname.empty())
            break;
        if (br.starts_with("EOP"))
            continue;
        if (!checked_name(br, "bridge") || !checked_name(ifname, "bridge port"))
            continue;
        // The result is not tested here, because apply_port_settings() checks for itself that the
        // port is in the bridge.
        br_add_interface(br, ifname);
        apply_port_settings(br, ifname, e);
    }
    return 0;
}

int stop_bridgesif() {
    std::string list = nvram_safe_get("bridgesif");
    for (std::string_view e : split_words(list)) {
        std::string br = getentrybyidx(e, 0), ifname = getentrybyidx(e, 1);
        if (br.empty() || ifname.empty())
            break;
        // A port that has already gone is passed over, so stopping twice does no harm.
        if (valid_ifname(br) && ifexists(ifname))
            br_del_interface(br, ifname);
    }
    return 0;
}

int start_vlantagging() {
    std::string list = nvram_safe_get("vlan_tags");
    for (std::string_view e : split_words(list)) {
        if (getentrybyidx(e, 0).empty() || getentrybyidx(e, 1).empty())
            break;
        std::optional<tag_entry> t = tag_of(e);
        if (!t)
            continue;
        // Makes vconfig name the interface eth0.5 rather than a padded or vlan-prefixed form. The
        // later commands use t->name and would miss the interface otherwise.
        eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
        eval_va("vconfig", "add", t->parent, t->vid);
        // All eight internal packet priorities map to the one configured 802.1p value, so
        // everything sent on this VLAN carries the same tag priority.
        for (int n = 0; n < 8; n++)
            eval_va("vconfig", "set_egress_map", t->name, n, t->prio);
        // An unset key counts as bridged, but a key that is set to anything other than "1", even
        // empty, does not.
        std::optional<std::string> bridged = nvram_get(t->name + "_bridged");
        if (!bridged || *bridged == "1") {
            // the bridge port itself comes from `bridgesif`
            ifconfig(t->name, IFUP, "0.0.0.0");
        } else {
            std::string ip = nvram_nget("{}_ipaddr", t->name), mask = nvram_nget("{}_netmask", t->name);
            if (valid_ipv4(ip) && valid_netmask(mask)) {
                ifconfig(t->name, IFUP, ip, mask);
            } else {
                kx_loginfo(TAG, "{}: no valid address and netmask: brought up without one\n", t->name);
                // The interface still comes up, so a bad address does not take the link away.
                ifconfig(t->name, IFUP);
            }
        }
    }
    start_set_routes();
    return 0;
}

int stop_vlantagging() {
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
    std::string list = nvram_safe_get("vlan_tags");
    for (std::string_view e : split_words(list)) {
        if (getentrybyidx(e, 0).empty() || getentrybyidx(e, 1).empty())
            break;
        // Uses the same parser as the start, so the name to remove is built exactly as it was when
        // added.
        std::optional<tag_entry> t = tag_of(e);
        if (t && ifexists(t->name))
            eval_va("vconfig", "rem", t->name);
    }
    return 0;
}

std::string find_bond_bridge(std::string_view ifname) {
    std::string list = nvram_safe_get("bridgesif");
    for (std::string_view e : split_words(list)) {
        std::string br = getentrybyidx(e, 0), port = getentrybyidx(e, 1);
        if (br.empty() || port.empty())
            return {};
        // The first entry for the port decides: if its bridge name is unsound, the answer is empty
        // and no later entry is tried.
        if (port == ifname)
            return valid_ifname(br) ? br : std::string();
    }
    return {};
}

int start_bonding() {
    // The mode and bond count are module parameters set at load time, so the old module has to go
    // before new values can take effect.
    stop_bonding();
    std::string type = nvram_default_get("bonding_type", "balance-rr");
    if (!valid_bond_mode(type)) {
        kx_loginfo(TAG, "bonding_type \"{}\" is no bonding mode: balance-rr\n", type);
        type = "balance-rr";
    }
    int bonds = bond_count();
    std::string list = nvram_safe_get("bondings");
    bool loaded = false;
    for (std::string_view e : split_words(list)) {
        // Fields here are separated by ">", so "bond0>eth1" puts eth1 into bond0. A bond with
        // several slaves needs one entry for each.
        std::string bond = getentrybyidx_d(e, 0, ">"), slave = getentrybyidx_d(e, 1, ">");
        if (bond.empty() || slave.empty())
            break;
        if (!checked_name(bond, "bond") || !checked_name(slave, "bond slave"))
            continue;
        if (slave.starts_with("wlan") && nvram_nmatch("wdsap", "{}_mode", slave)) {
            // The interface is taken down around the driver setting and brought back up
            // afterwards.
            ifconfig(slave, 0);
            eval_va("iwpriv", slave, "wdssep", "0");
            ifconfig(slave, IFUP);
        }
        // Loading waits for the first usable entry, so an empty list leaves the module out, and
        // the flag keeps further slaves from loading it again.
        if (!loaded) {
            eval_va("insmod", "bonding", "miimon=100", "downdelay=200", "updelay=200", "mode=" + type,
                    fmt::format("max_bonds={}", bonds));
            loaded = true;
        }
        // The bond has to be up before ifenslave can attach a slave to it.
        ifconfig(bond, IFUP, "0.0.0.0");
        eval_va("ifenslave", bond, slave);
    }
    // Bonds join their bridges only after the slave loop, and only when bridgesif names them as a
    // port.
    for (int i = 0; i < bonds; i++) {
        std::string bond = fmt::format("bond{}", i);
        std::string br = find_bond_bridge(bond);
        if (!br.empty())
            br_add_interface(br, bond);
    }
    return 0;
}

int stop_bonding() {
    // Scans every possible bond rather than bonding_number, which may have been lowered since the
    // bonds were made.
    for (int i = 0; i < MAX_BONDS; i++) {
        std::string bond = fmt::format("bond{}", i);
        if (!ifexists(bond))
            continue;
        std::string br = find_bond_bridge(bond);
        if (!br.empty())
            br_del_interface(br, bond);
        ifconfig(bond, 0);
    }
    // Comes last, once the bonds are out of their bridges and down.
    rmmod("bonding");
    return 0;
}

std::string steering_mask(int cpus) {
    // With one CPU there is nothing to spread, and the empty result tells the caller to write
    // nothing.
    if (cpus <= 1)
        return {};
    // Handled apart because shifting a 32-bit value by 32 or more is undefined; the mask covers at
    // most 32 CPUs.
    if (cpus >= 32)
        return "ffffffff";
    // Sets one bit per CPU: for 4 CPUs, (1 << 4) - 1 is 15, written as "f".
    return fmt::format("{:x}", (1u << cpus) - 1);
}

// Tries eight receive and eight transmit queues without asking how many exist. Writes that fail
// are simply not counted, so the result runs from 0 to 16.
int write_steering(const std::string &ifdir, const std::string &mask) {
    int written = 0;
    for (int q = 0; q < 8; q++) {
        written += writeproc(fmt::format("{}/queues/rx-{}/rps_cpus", ifdir, q), mask) == 0;
        written += writeproc(fmt::format("{}/queues/tx-{}/xps_cpus", ifdir, q), mask) == 0;
    }
    return written;
}

int start_hotplug_net() {
    const char *iface = std::getenv("INTERFACE");
    const char *action = std::getenv("ACTION");
    // Both variables come from the hotplug environment; without either there is no event to
    // handle.
    if (!iface || !action)
        return 0;
    std::string ifname = iface, act = action;
    if (!valid_ifname(ifname)) {
        kx_loginfo(TAG, "hotplug: \"{}\" is not an interface name: ignored\n", ifname);
        return 0;
    }
    if (act == "add") {
        // If sysconf fails it returns -1, which gives an empty mask, so the queues are left alone.
        std::string mask = steering_mask(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        if (!mask.empty())
            write_steering("/sys/class/net/" + ifname, mask);
    }
    // wireless station sub-interfaces ("wlan0.sta1") join the bridge of their radio
    size_t dot = ifname.rfind('.');
    // The npos test must come before compare(), since npos + 1 wraps to 0 and would test the start
    // of the name. For wlan0.sta1 the dot is at 5 and "sta" is matched from 6.
    if (!ifname.starts_with("wlan") || dot == std::string::npos || ifname.compare(dot + 1, 3, "sta") != 0)
        return 0;
    std::string base = ifname.substr(0, dot);
    // The expected value comes first and the key pattern second; for wlan0.sta1 the key is
    // wlan0_bridged.
    bool bridged = nvram_nmatch("1", "{}_bridged", base);
    if (act == "add") {
        add_ifflags(ifname, IFUP);
        if (!bridged)
            return 0;
        std::string br = bridge_of(base);
        if (!br.empty())
            br_add_interface(br, ifname);
        std::string list = nvram_safe_get("bridgesif");
        for (std::string_view e : split_words(list)) {
            std::string ebr = getentrybyidx(e, 0);
            // The entry is the radio's but the settings go to the station interface, which so
            // inherits them. If it ended up in another bridge, apply_port_settings() refuses.
            if (getentrybyidx(e, 1) == base && valid_ifname(ebr))
                apply_port_settings(ebr, ifname, e);
        }
    } else if (act == "remove") {
        // Only the interface flags and bridge membership are undone here; the steering masks need
        // no reset.
        ifconfig(ifname, 0);
        if (bridged) {
            std::string br = bridge_of(base);
            if (!br.empty())
                br_del_interface(br, ifname);
        }
    }
    return 0;
}

int getbridge_main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("syntax: getbridge [ifname]\n", stderr);
        return -1;
    }
    // An invalid name or an interface without a bridge prints an empty line and still returns 0.
    std::printf("%s\n", bridge_of(argv[1]).c_str());
    return 0;
}

int setportprio_main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("syntax: setportprio [bridge] [ifname]\n", stderr);
        return -1;
    }
    std::string_view br = argv[1], ifname = argv[2];
    if (!valid_ifname(br) || !valid_ifname(ifname)) {
        std::fputs("setportprio: not an interface name\n", stderr);
        return -1;
    }
    std::string list = nvram_safe_get("bridgesif");
    // Entries are matched by port alone and the bridge comes from the command line;
    // apply_port_settings() then rejects a bridge the port is not in.
    for (std::string_view e : split_words(list))
        if (getentrybyidx(e, 1) == ifname)
            apply_port_settings(br, ifname, e);
    return 0;
}
