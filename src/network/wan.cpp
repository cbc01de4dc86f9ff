// WAN bring-up and the dispatch to the connection method of `wan_proto`.
#include "network/dhcpc.h"
#include "core/daemon.h"
#include "core/service_table.h"
#include "network/bridge_config.h"
#include "network/ppp.h"
#include "network/ipv6.h"
#include "network/wan.h"
#include "network/wan_face.h"
#include "platform/board.h"
#include "platform/log.h"
#include "platform/mac.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/route.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "wireless/wireless.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// An empty address counts as zero, so an unset def_hwaddr behaves like one full of zeros, and
// start_wan can test the "" of choose_wan_mac with the same call.
bool all_zero_mac(std::string_view mac) { return mac.empty() || mac == "00:00:00:00:00:00"; }

void set_lan_stp() {
    if (ifexists("br0"))
        br_set_stp_state("br0", getBridgeSTP("br0"));
}

void start_iphone(int redial) {
    if (!nvram_matchi("usb_enable", 1)) {
        nvram_set("usb_enable", "1");
        nvram_async_commit();
        call_routine("start_hotplug_usb");
    }
    insmod("ipheth");
    stop_process("ipheth-loop", "IPhone Pairing daemon");
    stop_process("usbmuxd", "IPhone Mux daemon");
    stop_process("udhcpc", "DHCP Client");
    log_eval_va("usbmuxd");
    log_eval_va("ipheth-pair");
    ifconfig("iph0", IFUP);
    start_dhcpc("iph0");
    // With redial 1 it is the watchdog that is restarting the link, so it is not started a second
    // time.
    if (redial != 1)
        start_redial();
}

}   // namespace

// --- MAC addresses -------------------------------------------------------------------------------

std::string get_wan_hwaddr() {
    std::string mac = getSystemMac();
    // The WAN address is the system MAC plus one, except for this brand and for a disabled WAN,
    // which start from the system MAC itself. With a system MAC ending in 10 the result ends in
    // 11; with port_swap 1 and no valid et1macaddr, one more is added and it ends in 12.
    if (getRouterBrand() != "48409" && !nvram_match("wan_proto", "disabled"))
        mac = mac_add(mac, 1);
    if (nvram_matchi("port_swap", 1)) {
        std::string et1 = nvram_safe_get("et1macaddr");
        mac = mac_add(valid_mac(et1) ? et1 : mac, 1);
    }
    return mac;
}

std::string get_base_hwaddr() {
    std::string mac = getSystemMac();
    if (nvram_matchi("port_swap", 1)) {
        std::string et1 = nvram_safe_get("et1macaddr");
        // A valid et1macaddr is the base as it stands, while get_wan_hwaddr adds one to it. An
        // et1macaddr ending in 20 thus gives base 20 and WAN 21. Change the offsets in both
        // functions together, or the two addresses can coincide.
        mac = valid_mac(et1) ? et1 : mac_add(mac, 1);
    }
    return mac;
}

std::string choose_wan_mac(std::string_view proto, std::string_view port_ifname) {
    std::string clone = nvram_safe_get("def_hwaddr");
    // An empty or all-zero clone address falls through to the derived ones below. A malformed one
    // does not: it gives "", and start_wan then logs an error and leaves the port's address alone.
    if (nvram_matchi("mac_clone_enable", 1) && !all_zero_mac(clone))
        return valid_mac(clone) ? clone : std::string();
    std::string client = getSTA();
    if (client.empty())
        client = getWET();
    // A wireless client matters only when it is the port itself or when the method is a PPP
    // tunnel. Its offset is 2 where get_wan_hwaddr mostly uses 1, which keeps the two apart: an
    // et1macaddr ending in 20 gives 22 here and 21 there.
    if (!client.empty() && (client == port_ifname || ppp_tunnel_proto(proto))) {
        if (nvram_matchi("port_swap", 1)) {
            std::string et1 = nvram_safe_get("et1macaddr");
            std::string base = valid_mac(et1) ? et1 : mac_add(nvram_safe_get("et0macaddr"), 1);
            return mac_add(base, 2);
        }
        if (getRouterBrand() == "48409")
            return nvram_safe_get("pci/1/1/macaddr");
        return mac_add(getSystemMac(), 2);
    }
    return get_wan_hwaddr();
}

// --- MTU -----------------------------------------------------------------------------------------

wan_mtu_choice choose_wan_mtu(std::string_view proto, bool mtu_enable, int wan_mtu) {
    wan_mtu_choice c{wan_mtu, mtu_enable, 0};
    if (proto == "pppoe" || proto == "pppoe_dual") {
        // PPPoE takes 8 bytes of the 1500-byte Ethernet payload, which leaves 1492. With the
        // switch off, the switch is turned on and 1492 is used; with it on, 1500 becomes 1492 and
        // 500 becomes 576.
        if (!mtu_enable) {
            c.mtu_enable = true;
            c.wan_mtu = 1492;
        } else {
            c.wan_mtu = std::clamp(wan_mtu, 576, 1492);
        }
    } else if (proto == "pptp" || proto == "l2tp") {
        // The range applies whether or not mtu_enable is set, and the switch itself is left
        // unchanged: 1500 becomes 1460, 1000 becomes 1200.
        c.wan_mtu = std::clamp(wan_mtu, 1200, 1460);
    } else {
        // There is a lower limit but no upper one. With the switch on, 400 becomes 576 and 9000
        // stays, and both are set on the port; with it off, the result is 1500 and set_mtu stays
        // 0.
        c.wan_mtu = !mtu_enable ? 1500 : std::max(wan_mtu, 576);
    }
    // the PPP methods set their MTU on the link itself; 1500 is every Ethernet port's own
    if (!ppp_tunnel_proto(proto) && c.wan_mtu != 1500)
        c.set_mtu = c.wan_mtu;
    return c;
}

std::string wan_port_ifname() {
    std::string proto = nvram_safe_get("wan_proto");
    if (ppp_tunnel_proto(proto)) {
        std::string sta = getSTA();
        return sta.empty() ? nvram_safe_get("wan_ifname") : sta;
    }
    return safe_get_wan_face();
}

// --- the WAN start -------------------------------------------------------------------------------

void start_wan(int redial) {
    std::string sta = getSTA();
    // The client interface may appear late, so it is given up to ten seconds. The start goes on
    // even if it never appears.
    if (!sta.empty())
        for (int i = 0; i < 10 && !ifexists(sta); i++)
            sleep(1);

    rmmod("n_hdlc");
    std::string wan_face = safe_get_wan_face();
    std::string wan_ifname = sta.empty() ? nvram_safe_get("wan_ifname") : sta;
    if (wan_face != "wwan0" && valid_ifname(wan_ifname))
        add_ifflags(wan_ifname, IFF_ALLMULTI | IFF_PROMISC);

    // The firewall is started before the port is brought up below; wan_done starts it again once
    // the link is reported.
    call_routine("start_firewall");

    if (nvram_matchi("wan_testmode", 1)) {
        std::fputs("[SERVICE WAN] testmode\n", stderr);
        // Test mode counts as a first start, so the connection methods get redial 0 even when the
        // watchdog made the call.
        redial = 0;
    }
    if ((!nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0))
        call_routine("stop_igmprt");

    // The log line reads errno, so no other call may come between this check and the message.
    if (!netif_privileged()) {
        kx_loginfo("wan", "WAN start stopped: no raw socket: {}\n", std::strerror(errno));
        return;
    }
    std::string proto = nvram_safe_get("wan_proto");
    std::string port = wan_port_ifname();
    // Flags without IFUP take the port down while its MAC address and MTU change. The IFUP call
    // further down brings it back, but a disabled WAN returns before that.
    ifconfig(port, 0);

    // MAC address of the port
    std::string client = sta.empty() ? getWET() : sta;
    std::string mac = choose_wan_mac(proto, port);
    if (proto != "disabled") {
        if (all_zero_mac(mac)) {
            // No system call has failed here, so errno is given a value for the log line to
            // report.
            errno = EADDRNOTAVAIL;
            kx_logerrno("wan", "Write WAN mac fail ");
        } else if (client.empty() && wan_face != "br0" && wan_face != "wwan0") {
            ifconfig(port, 0);
            if (set_hwaddr(port, mac) != 0)
                kx_loginfo("wan", "cannot set MAC {} on {}: {}\n", mac, port, std::strerror(errno));
        }
    }

    // MTU
    wan_mtu_choice mtu = choose_wan_mtu(proto, nvram_matchi("mtu_enable", 1), nvram_geti("wan_mtu"));
    if (mtu.mtu_enable != nvram_matchi("mtu_enable", 1))
        nvram_seti("mtu_enable", mtu.mtu_enable ? 1 : 0);
    // The text is checked as well as the number, so a malformed value that happens to read as the
    // right number is still rewritten.
    if (nvram_geti("wan_mtu") != mtu.wan_mtu || !valid_number(nvram_safe_get("wan_mtu")))
        nvram_seti("wan_mtu", mtu.wan_mtu);
    if (mtu.set_mtu > 0)
        setMTU(port, mtu.set_mtu);

    int txq = getTXQ(wan_face);
    if (txq > 0)
        setTXQ(wan_face, txq);

    // A disabled WAN still runs the WAN-up actions, because wan_done restarts the dependent
    // services and only leaves out the default route and the up state of the LED.
    if (proto == "disabled") {
        nvram_set("wan_hwaddr", get_hwaddr(port));
        start_wan_done(wan_face);
        return;
    }

    ifconfig(port, IFUP);
    if (nvram_match("wl0_mode", "infra")) {
        eval_va("wl", "infra", "0");
        eval_va("wl", "ssid", nvram_safe_get("wl0_ssid"));
    }
    std::string host = nvram_safe_get("wan_hostname");
    set_host_domain_name(host.empty() ? nvram_safe_get("router_name") : host, nvram_safe_get("wan_domain"));
    // Values of an earlier connection must not survive into this one: stop_wan picks its modem
    // hang-up by 3gdata, whatever the method is by then.
    nvram_set("pppd_pppifname", "");
    nvram_set("3gdata", "");

    if (proto == "pppoe") {
        start_pppoe_link(redial);
    } else if (proto == "pppoe_dual") {
        // the first stage: the second network (by DHCP, whose hook then starts the PPP stage, or
        // static, followed at once by the PPP stage)
        start_pppoe_dual_link(redial);
    } else if (proto == "pptp") {
        start_pptp_link(redial);
    } else if (proto == "l2tp") {
        // With l2tp_use_dhcp only the DHCP client is started here, on wan_ifname and not on the
        // WAN face; start_l2tp is not called in this branch.
        if (nvram_matchi("l2tp_use_dhcp", 1)) {
            nvram_set("wan_get_dns", "");
            start_dhcpc(wan_ifname);
        } else {
            start_l2tp(redial);
        }
    } else if (proto == "dhcp" || proto == "dhcp_auth" || proto == "heartbeat") {
        start_dhcpc(wan_face);
    } else if (proto == "iphone") {
        start_iphone(redial);
    } else if (proto == "3g") {
        start_3g_link(redial);
    } else {
        // a static address
        std::string addr = nvram_safe_get("wan_ipaddr");
        // Any wan_proto that no branch above names ends up here and is handled as a static
        // address.
        std::string mask = nvram_safe_get("wan_netmask");
        if (valid_ipv4(addr) && valid_netmask(mask))
            ifconfig(wan_face, IFUP, addr, mask);
        else
            kx_loginfo("wan", "static WAN without a valid address {:?}/{:?}\n", addr, mask);
        // No lease or ip-up hook will report a static address, so the WAN-up actions are run
        // directly.
        start_wan_done(wan_face);
        if (valid_ifname(wan_face))
            log_eval_va("gratarp", wan_face);
    }

    // A PPP interface has no hardware address of its own, so for a face such as ppp0 the address
    // is read from the Ethernet port below it.
    std::string hw_if = wan_face.rfind("ppp", 0) == 0 ? wan_ifname : wan_face;
    nvram_set("wan_hwaddr", get_hwaddr(hw_if));
    if (proto == "l2tp")
        route_del_defaults(wan_face);
    set_lan_stp();
}

int start_wan_boot() {
    airbag_setpostinfo("start_wan_boot");
    start_wan(0);
    return 0;
}

int start_wan_redial() {
    start_wan(1);
    return 0;
}

void start_wan_done(std::string_view wan_ifname) {
    if (nvram_matchi("wan_testmode", 1)) {
        std::fputs("[WAN IF] testmode: skipping wan_done\n", stderr);
        return;
    }
    wan_done(wan_ifname);
}

// --- the WAN stop --------------------------------------------------------------------------------

int stop_wan() {
    // The face is read once, so the tunnel stop and the last ifconfig act on the same interface
    // although nvram changes in between.
    std::string wan_face = safe_get_wan_face();
    nvram_set("wanup", "0");
    led_control(4, 1);
    unlink(sys_path("/tmp/.wanuptime").c_str());
    call_routine("stop_openvpnserverwan");
    call_routine("stop_openvpn_wandone");
    call_routine("stop_dhcpfwd");
    // start_wan clears 3gdata, so any value other than these two, the empty one included, needs no
    // hang-up command here.
    std::string data = nvram_safe_get("3gdata");
    if (data == "sierradirectip")
        eval_va("comgt", "-d", nvram_safe_get("3gcontrol"), "-s", "/etc/comgt/hangup-dip.comgt");
    else if (data == "mbim")
        eval_va(sys_path("/jffs/bin/stop-mbim.sh"));
    call_routine("stop_firewall");
    stop_ipv6_tunnel(wan_face);
    stop_pppoe();
    stop_pppoe_dual();
    stop_l2tp();
    stop_dhcpc();
    stop_heartbeat();
    stop_pptp();
    call_routine("stop_ntpc");
    stop_redial();
    nvram_set("wan_get_dns", "");
    nvram_set("pppd_pppifname", "");
    ifconfig(wan_face, 0);
    return 0;
}

// --- commands ------------------------------------------------------------------------------------

int get_wanface_main(int, char **) {
    // No newline is added, so a script gets the bare name; checkwanip_main does end its line.
    std::fputs(safe_get_wan_face().c_str(), stdout);
    return 0;
}

int get_wanip_main(int, char **) {
    std::fputs(get_wan_ipaddr().c_str(), stdout);
    return 0;
}

int checkwanip_main(int, char **) {
    // Each failure prints nothing and returns -1, so a caller can tell "no address" by the status
    // alone.
    if (!check_wan_link(0))
        return -1;
    std::string proto = nvram_safe_get("wan_proto");
    if (proto == "disabled")
        return -1;
    std::string key = proto == "pptp" ? "pptp_get_ip" : proto == "l2tp" ? "l2tp_get_ip" : "wan_ipaddr";
    std::string addr = nvram_safe_get(key);
    // A provider name containing "v6" asks for the IPv6 address. For ipv6in4 the tunnel interface
    // is tried first, then the WAN face; if neither has one, the IPv4 address read above stays and
    // is printed.
    const char *provider = std::getenv("INADYN_PROVIDER");
    if (provider && std::strstr(provider, "v6")) {
        std::string typ = nvram_safe_get("ipv6_typ");
        std::string face = safe_get_wan_face();
        if (typ == "ipv6native" || typ == "ipv6pd" || typ == "ipv6in4") {
            std::string v6 = getifaddr(typ == "ipv6in4" ? "ip6tun" : face, AF_INET6);
            if (v6.empty())
                v6 = getifaddr(face, AF_INET6);
            if (!v6.empty())
                addr = v6;
        }
    }
    // no address at all is as much "none" as 0.0.0.0
    if (addr.empty() || addr == "0.0.0.0" || !(valid_ipv4(addr) || valid_ipv6(addr)))
        return -1;
    std::printf("%s\n", addr.c_str());
    return 0;
}
