// LAN bring-up: the bridge br0 over the wired switch VLAN interfaces and the wireless interfaces,
// the LAN address and MAC, loopback, static routes and the hosts file.
#include "core/service_table.h"
#include "network/bridge_config.h"
#include "network/lan.h"
#include "network/routing.h"
#include "network/wan.h"
#include "network/wan_face.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/mac.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/wireless.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Builds the LAN in start_lan and takes it apart in stop_lan. start_lan works out the member and
// WAN interfaces, stores them in nvram, programs the switch, creates the bridge and passes the
// members one by one to setup_lan_port or setup_wl0. Those look up the bridge through
// lan_bridge_of, which falls back on the lan_ifname key, so that key must be stored before the
// members are handled. Address, MAC, routes and hosts entries follow once the bridge has its
// ports. stop_lan reads the same nvram keys to find what to undo.
constexpr const char *LAN_BRIDGE = "br0";
// vlan2 is listed although it is normally the WAN port: start_lan skips the member that equals the
// WAN interface, and without a wired WAN it may join the bridge.
constexpr const char *LAN_MEMBERS = "vlan1 vlan2 eth1 eth2 eth3";
constexpr int IFUP_ALLMULTI = IFUP | 0x200;   // up, broadcast, running, multicast, all-multicast

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The methods that use no wired WAN port.
bool wan_portless(std::string_view proto) { return proto == "disabled" || proto == "3g" || proto == "iphone"; }

// A name that may stand in the hosts file: one word without control characters.
bool hosts_word(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        // Where char is signed, bytes from 0x80 on would be negative and fail the test against
        // 0x20; as unsigned they pass.
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

// Compares whole words, so "router" is not found in a text that holds just "router.lan".
bool file_has_word(const std::string &text, std::string_view word) {
    for (std::string_view w : split_words(text, " \t\r\n"))
        if (w == word)
            return true;
    return false;
}

// "ifconfig <if> mtu <m>" and "txqueuelen <q>" with the platform's values for the interface.
void apply_mtu_txq(std::string_view name) {
    // The two limits differ because a queue length of 0 is a usable value, while an MTU of 0 means
    // leave it alone.
    int mtu = getMTU(name);
    if (mtu > 0)
        setMTU(name, mtu);
    int txq = getTXQ(name);
    if (txq >= 0)
        setTXQ(name, txq);
}

// The first radio's member "wl0": its mode decides how it joins the LAN.
void setup_wl0(std::string_view word, std::string_view name) {
    led_control(6, 1);
    // The wet modes join the bridge directly, whatever wl0_bridged says; ap and infra go through
    // setup_lan_port, which heeds that key. In apsta and sta mode the radio is brought up but
    // stays outside the bridge, and an unlisted mode does nothing here.
    std::string mode = nvram_safe_get("wl0_mode");
    if (mode == "wet" || mode == "apstawet") {
        ifconfig(name, IFUP_ALLMULTI);
        br_add_interface(lan_bridge_of(name), name);
        led_control(6, 0);
    } else if (mode == "ap") {
        setup_lan_port(word);
    } else if (mode == "apsta" || mode == "sta") {
        ifconfig(name, IFUP_ALLMULTI);
    } else if (mode == "infra") {
        eval_va("wl", "-i", name, "infra", "0");
        ifconfig(name, IFUP_ALLMULTI);
        // A negative instance means none was found; the SSID of wl0 is used then.
        int n = get_wl_instance(name);
        eval_va("wl", "-i", name, "ssid", nvram_nget("wl{}_ssid", n < 0 ? 0 : n));
        setup_lan_port(word);
    }
}

}   // namespace

std::string lan_bridge_of(std::string_view ifname) {
    // An entry holds the bridge in field 0 and the interface in field 1, and the first usable
    // match wins. Bridges whose name starts with "EOP" are passed over, so their members get the
    // general LAN bridge.
    std::string list = nvram_safe_get("bridgesif");
    for (std::string_view e : split_words(list)) {
        std::string br = getentrybyidx(e, 0);
        if (getentrybyidx(e, 1) == ifname && !starts_with(br, "EOP") && valid_ifname(br))
            return br;
    }
    std::string lan = nvram_safe_get("lan_ifname");
    return valid_ifname(lan) ? lan : LAN_BRIDGE;
}

std::string swconfig_ports(std::string_view list) {
    std::string out;
    // Translates the stored port notation into swconfig's, where "t" marks a tagged port: "1 2 3 4
    // 5*" becomes "1 2 3 4 5t", and a "u" is dropped.
    for (char c : list) {
        if (c == 'u')
            continue;
        out += c == '*' ? 't' : c;
    }
    return out;
}

std::string set_switch_lan_ports(int wan_separate) {
    std::string v0 = nvram_safe_get("vlan0ports"), v1 = nvram_safe_get("vlan1ports"),
                v2 = nvram_safe_get("vlan2ports");
    // True when vlan0ports is set and vlan2ports is empty. With vlan0ports "1 2 3 4 5*" and
    // vlan1ports "0 5*" the LAN is VLAN 0 and the WAN VLAN 1.
    bool low = !(v0.empty() || !v2.empty());   // VLAN numbers 0 and 1 instead of 1 and 2
    std::string lan = swconfig_ports(low ? v0 : v1);
    std::string wan = swconfig_ports(low ? v1 : v2);
    int lan_vid = low ? 0 : 1, wan_vid = low ? 1 : 2;

    eval_va("swconfig", "dev", "switch0", "set", "reset", "1");
    eval_va("swconfig", "dev", "switch0", "set", "enable_vlan", "1");
    if (wan_separate) {
        eval_va("swconfig", "dev", "switch0", "vlan", lan_vid, "set", "ports", lan);
        eval_va("swconfig", "dev", "switch0", "vlan", wan_vid, "set", "ports", wan);
        // Must precede the two adds: it makes the kernel name the interfaces "vlan1" and "vlan2",
        // the form that LAN_MEMBERS and the default WAN name use.
        eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
        eval_va("vconfig", "add", "eth0", lan_vid);
        eval_va("vconfig", "add", "eth0", wan_vid);
        eval_va("swconfig", "dev", "switch0", "set", "apply");
        // Empty tells the caller that no further interface needs bridging: the VLAN interfaces are
        // reached through the member list.
        return {};
    }
    // one VLAN for all ports: the CPU port tagged in each list (an empty list stays empty)
    if (!lan.empty() && lan.find('t') == std::string::npos)
        lan += 't';
    if (!wan.empty() && wan.find('t') == std::string::npos)
        wan += 't';
    strspcattach(lan, wan);
    eval_va("swconfig", "dev", "switch0", "set", "reset", "1");
    eval_va("swconfig", "dev", "switch0", "set", "enable_vlan", "1");
    eval_va("swconfig", "dev", "switch0", "vlan", "1", "set", "ports", lan);
    eval_va("swconfig", "dev", "switch0", "set", "apply");
    ifconfig("eth0", IFUP);
    // A single VLAN now holds both port lists, so the interfaces of the split layout go. The
    // returned name is the one start_lan adds to br0 after its member loop.
    eval_va("vconfig", "rem", "vlan0");
    eval_va("vconfig", "rem", "vlan2");
    return "vlan1";
}

void setup_lan_port(std::string_view ifname) {
    if (!valid_ifname(ifname))
        return;
    // A missing key counts as bridged. Any stored value other than "1" gives the interface its own
    // address from its _ipaddr and _netmask keys instead of a place in a bridge.
    std::optional<std::string> bridged = nvram_get(fmt::format("{}_bridged", ifname));
    if (!bridged || *bridged == "1") {
        br_add_interface(lan_bridge_of(ifname), ifname);
        return;
    }
    ifconfig(ifname, IFUP, nvram_nget("{}_ipaddr", ifname), nvram_nget("{}_netmask", ifname));
    log_eval_va("gratarp", ifname);
}

void set_lan_hwaddr(std::string_view ifname) {
    std::string current = get_hwaddr(ifname);
    if (!current.empty()) {
        // Remembers the first address seen and sets it again on later starts. A Linux bridge
        // otherwise takes its MAC from its members and could change it as ports come and go.
        if (nvram_empty("lan_hwaddr"))
            nvram_set("lan_hwaddr", current);
        // one board keeps its base MAC without separators: derive it from the first radio's
        std::string base = nvram_safe_get("et0macaddr");
        std::string derived = MAC_SUB(nvram_safe_get("wl0_hwaddr"));
        // 12 characters are the digits alone; with colons a MAC has 17. Both derived keys are
        // dropped along with the old base, and the lan_hwaddr test below then refills that key
        // from the new et0macaddr.
        if (getRouterBrand() == "15895" && base.size() == 12 && !derived.empty()) {
            nvram_set("et0macaddr", derived);
            nvram_safe_unset("lan_hwaddr");
            nvram_safe_unset("wan_hwaddr");
            nvram_commit();
            eval_va("event", "5", "1", "15");
        }
    }
    if (nvram_empty("lan_hwaddr"))
        nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
    set_hwaddr(ifname, nvram_safe_get("lan_hwaddr"));
}

int add_host(std::string_view name, std::string_view addr, int flags) {
    // Returns 0 when the entry was added, 1 when the name is already in the file, and -1 when it
    // was refused or could not be written.
    if (name.empty() || addr.empty())
        return -1;
    std::string entry(name);
    std::string domain = nvram_safe_get("lan_domain");
    // Bit 0 of flags asks for the full name: "router" with the domain "lan" gives "router.lan".
    // Without a domain the short name is kept.
    if ((flags & 1) && !domain.empty() && name != "localhost")
        entry = fmt::format("{}.{}", name, domain);
    // the file is line- and word-oriented: a blank or control character in a name (or domain)
    // would forge further names or lines
    if (!hosts_word(entry) || !(valid_ipv4(addr) || valid_ipv6(addr))) {
        kx_loginfo("lan", "hosts entry refused: {}\n", hosts_word(entry) ? std::string(addr) : "bad name");
        return -1;
    }
    const std::string hosts = sys_path(HOSTS_FILE);
    // The first entry for a name stands: a later call with another address does not replace it.
    if (f_exists(hosts) && file_has_word(read_file(hosts), entry))
        return 1;
    return append_file(hosts, fmt::format("{}\t{}\n", addr, entry)) == 0 ? 0 : -1;
}

void write_hosts() {
    // add_host appends and skips names already present, so an old file would keep the previous LAN
    // address for the router's name.
    unlink(sys_path(HOSTS_FILE).c_str());
    add_host("localhost", "127.0.0.1", 0);
    std::string host = nvram_safe_get("wan_hostname");
    if (host.empty())
        host = nvram_safe_get("router_name");
    if (host.empty())
        return;
    std::string lan_ip = nvram_safe_get("lan_ipaddr");
    // The short name, then the one with the domain. When lan_domain is empty both calls make the
    // same entry, and the second returns 1 without writing.
    add_host(host, lan_ip, 0);
    add_host(host, lan_ip, 1);
}

int start_lan() {
    // Keeps frames that merely cross the bridge out of arptables, ip6tables and iptables; routed
    // traffic is still filtered.
    writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
    writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
    writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
    // The kernel does not collect old neighbour entries while there are fewer than this number, so
    // a value of 1 lets it clean even a small table.
    writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
    std::string gc = nvram_default_get("net.ipv4.neigh.default.gc_interval", "120");
    if (valid_number(gc))
        writeprocsysnet("ipv4/neigh/default/gc_interval", gc);

    // Read before the new names are stored, since they decide further down whether anything has to
    // be written and committed.
    std::string old_lan = nvram_safe_get("lan_ifname"), old_wan = nvram_safe_get("wan_ifname"),
                old_members = nvram_safe_get("lan_ifnames");
    {
        if (!netif_privileged()) {
            kx_loginfo("lan", "cannot open a raw socket, LAN not started\n");
            return 0;
        }

        // A board with a switch has its LAN on the switch's VLAN 1 and the WAN on VLAN 2; a board
        // without one (PC hardware) has plain ports, named by the board table.
        const board_info &board = current_board();
        std::string lan_ifname = LAN_BRIDGE;
        std::string lan_ifnames = board.has_switch ? LAN_MEMBERS : board.lan_ifnames;
        std::string default_wan = board.has_switch ? "vlan2" : board.wan_ifname;
        std::string proto = nvram_safe_get("wan_proto");
        std::string sta = getSTA(), wet = getWET();
        std::string wan_ifname;
        // A wired WAN exists when no radio acts as the uplink and the protocol uses the port;
        // wan_ifname2 then overrides the default. Otherwise the name stays empty and matches no
        // member in the loop below.
        if (sta.empty() && wet.empty() && !wan_portless(proto)) {
            std::string second = nvram_safe_get("wan_ifname2");
            wan_ifname = !second.empty() ? second : default_wan;
        }
        nvram_set("wan_ifnames", wan_ifname);
        // Without a wired WAN the WAN port belongs to the LAN: a switch board merges it through its
        // VLANs; on a board without a switch the port itself joins the bridge.
        if (!board.has_switch && wan_ifname.empty() && valid_ifname(board.wan_ifname) &&
            !file_has_word(lan_ifnames, board.wan_ifname))
            lan_ifnames += std::string(" ") + board.wan_ifname;
        // Filled in once, from the first LAN port, because set_lan_hwaddr falls back on this key.
        if (nvram_empty("et0macaddr")) {
            std::string first = std::string(split_words(lan_ifnames).empty() ? "" : split_words(lan_ifnames)[0]);
            nvram_set("et0macaddr", get_hwaddr(board.has_switch ? "vlan1" : first));
        }
        // Committing just on a change spares a flash write at each start of the LAN.
        if (old_lan != lan_ifname || old_wan != wan_ifname || old_members != lan_ifnames) {
            nvram_set_many({{"lan_ifname", lan_ifname}, {"wan_ifname", wan_ifname}, {"lan_ifnames", lan_ifnames}});
            nvram_async_commit();
        }

        std::string wdev = get_wdev();
        call_routine("start_deconfigurewifi");
        ifconfig(wdev, 0);
        if (!sta.empty())
            nvram_set("wan_hwaddr", get_wan_hwaddr());
        ifconfig(wdev, IFUP);

        std::string extra;
        // a board without a switch has nothing to program: its ports are plain interfaces
        bool switch_managed = nvram_match("vlans", "1") || !board.has_switch;
        if (!sta.empty() || !wet.empty())
            extra = set_switch_lan_ports(0);
        else if (wan_portless(proto) && !switch_managed)
            extra = set_switch_lan_ports(0);
        else if (!switch_managed)
            set_switch_lan_ports(1);

        // The bridge has to exist before the loop, because setup_lan_port and setup_wl0 add their
        // interfaces to it.
        br_add_bridge(lan_ifname);
        set_promisc(lan_ifname);
        br_set_stp_state(lan_ifname, getBridgeSTP(lan_ifname));
        br_set_bridge_max_age(lan_ifname, getBridgeMaxAge(lan_ifname));
        br_set_bridge_forward_delay(lan_ifname, getBridgeForwardDelay(lan_ifname));
        // Ends the running instance; a new one is started after the loop with the interfaces found
        // this time.
        killall("ead", SIGKILL);

        std::vector<std::string> ead_args;
        for (std::string_view word : split_words(lan_ifnames)) {
            if (!ifexists(word))
                continue;
            // Collected before the WAN test, so an existing WAN interface is passed to ead as
            // well, though it does not join the bridge.
            if (!starts_with(word, "wlan") && !starts_with(word, "ra")) {
                ead_args.emplace_back("-d");
                ead_args.emplace_back(word);
            }
            fmt::print(stderr, "check {}\n", word);
            if (word == wan_ifname)
                continue;
            // For the member eth2 the link state, MTU, queue length and MAC are set on the device
            // wlan0.
            std::string name = word == "eth2" ? "wlan0" : std::string(word);
            fmt::print(stderr, "name=[{}] lan_ifname=[{}]\n", name, lan_ifname);
            if (ifconfig(name, IFUP, "0.0.0.0") != 0)
                continue;
            bool wireless = starts_with(name, "wlan");
            // A wired port is taken down for the MTU and MAC settings, as many drivers refuse a
            // new MAC on a running interface, and is brought up again before it joins the bridge.
            // wlan devices stay up throughout.
            if (!wireless)
                ifconfig(name, 0);
            apply_mtu_txq(name);
            std::string mac = nvram_nget("{}_hwaddr", name);
            if (!mac.empty())
                set_hwaddr(name, mac);
            if (!wireless)
                ifconfig(name, IFUP);
            if (word != "wl0")
                setup_lan_port(word);
            else
                setup_wl0(word, name);
        }

        // The merged VLAN returned by set_switch_lan_ports(0); empty when the ports were split or
        // left alone.
        if (!extra.empty())
            br_add_interface(LAN_BRIDGE, extra);
        // The members vlan1 and vlan2 make the command "ead -d vlan1 -d vlan2 -B". Without any -d
        // interface ead is not started.
        if (!ead_args.empty()) {
            argv_t ead{"ead"};
            for (const std::string &a : ead_args)
                ead.emplace_back(a);
            ead.emplace_back("-B");
            _evalpid(ead);
        }
        ifconfig(LAN_BRIDGE, IFUP);
        set_promisc(LAN_BRIDGE);
        ifconfig("eth0:0", 0);
    }

    // MAC cloning on the radio; the cloned WAN address (`def_hwaddr`) is the WAN start's business
    std::string clone = nvram_safe_get("def_whwaddr");
    // An all-zero address counts as not set. The radio goes down first so that the new MAC can be
    // applied.
    if (nvram_matchi("mac_clone_enable", 1) && !clone.empty() && clone != "00:00:00:00:00:00") {
        ifconfig("wifi0", 0);
        set_hwaddr("wifi0", clone);
    }

    std::string lan_ip = nvram_safe_get("lan_ipaddr"), lan_mask = nvram_safe_get("lan_netmask");
    ifconfig(LAN_BRIDGE, IFUP, lan_ip, lan_mask);
    call_routine("start_configurewifi");
    nvram_set("sta_ifname", getSTA());

    set_lan_hwaddr(LAN_BRIDGE);
    // The address is given again now that the bridge has its final MAC, so that gratarp runs with
    // both in place.
    ifconfig(LAN_BRIDGE, IFUP, lan_ip, lan_mask);
    log_eval_va("gratarp", LAN_BRIDGE);

    std::string lan_gw = nvram_safe_get("lan_gateway");
    // Destination and mask of zero make this the default route, for a router that reaches the
    // outside through another one on the LAN.
    if (lan_gw != "0.0.0.0" && valid_ipv4(lan_gw))
        route_add(LAN_BRIDGE, 0, "0.0.0.0", lan_gw, "0.0.0.0");

    ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
    route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");

    // Follows the address setup because the kernel refuses a route whose gateway it cannot reach
    // yet.
    start_set_routes();
    br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));

    write_hosts();

    // Runs after start_configurewifi, once per radio: the virtual interfaces listed for it are
    // enabled one by one, and names that are not valid are skipped.
    int radios = get_wl_instances();
    for (int n = 0; n < radios; n++) {
        std::string vifs = nvram_nget("wl{}_vifs", n);
        for (std::string_view vif : split_words(vifs))
            if (valid_ifname(vif))
                eval_va("wl", "-i", vif, "bss", "up");
    }
    return 0;
}

int stop_lan() {
    std::string lan = nvram_safe_get("lan_ifname");
    if (!valid_ifname(lan))
        return 0;
    // The kernel does not delete a bridge that is still up, so it goes down before its members are
    // taken out. A plain interface needs nothing more.
    ifconfig(lan, 0);
    if (!starts_with(lan, "br"))
        return 0;
    std::string wan = nvram_safe_get("wan_ifname");
    std::string members = nvram_safe_get("lan_ifnames");
    for (std::string_view word : split_words(members)) {
        // Leaves the WAN interface running, as start_lan never put it in the bridge.
        if (word == wan || !ifexists(word))
            continue;
        ifconfig(word, 0);
        br_del_interface(lan, word);
    }
    br_del_bridge(lan);
    return 0;
}
