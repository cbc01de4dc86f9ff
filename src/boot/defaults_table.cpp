// The factory default of every configuration key, as data: one "key=value" per line, "#" starts a
// comment line, values run to the end of the line (blanks kept). A factory reset builds the store
// from this table; every boot fills in the keys that are missing.
//
// A reset router: LAN 192.168.1.1/24 on br0 (the board's LAN ports) serving DHCP from dnsmasq,
// which is also the LAN's DNS forwarder; WAN by DHCP on the board's WAN interface (on the generic
// x86 board LAN "eth0", WAN "eth1"; the interface keys come from the board table and take
// precedence over this table); firewall on; web management on the LAN only; no remote management;
// every optional service off. The factory login is not here: its hashes are settings of the build.
#include "boot/defaults.h"

namespace {

// Turns one embedded text into the list of factory settings. load_defaults cuts the text into
// lines and returns name and value views that point straight into it, so the pairs own no
// characters and the text must keep static storage. start_restore_defaults uses the list to fill
// in missing keys, or all keys in a full pass, less those the board sets itself or has no radio
// for; start_defaults stores it unfiltered. Both copy the views into strings, hand these to the
// store and then call free_defaults. No state is kept between calls, so each load parses the text
// anew.
constexpr const char defaults_text[] = R"KXDEF(
# --- identity and layout version
router_name=korvex
wan_hostname=
wan_domain=
lan_domain=
nvram_ver=10
router_style=elegant
language=english
time_zone=UTC0
ntp_enable=1
ntp_mode=auto
ntp_server=
ntp_timer=3600
daylight_time=1
console_loglevel=1
boot_wait=on
wait_time=3
service_debug=0

# --- LAN
lan_ifname=br0
lan_proto=dhcp
lan_ipaddr=192.168.1.1
lan_netmask=255.255.255.0
lan_gateway=0.0.0.0
lan_stp=0
lan_hwaddr=
lan_dhcp=0
br0_nat=1
mtu_enable=0
port_swap=0
vlans=0
bridges=
bridgesif=
bridges_count=0
bonding_number=1
bonding_type=balance-rr
bondings=
vlan_tags=
mdhcpd=
mdhcpd_count=0
stabridge=0

# --- DHCP server
dhcp_start=192.168.1.100
dhcp_num=50
dhcp_lease=1440
dhcp_domain=wan
dhcpfwd_enable=0
dhcpfwd_ip=0.0.0.0
dhcpd_usenvram=0
dhcpd_usejffs=0
dhcp_dnsmasq=1
static_leases=
static_leasenum=0

# --- DNS
dnsmasq_enable=1
dns_dnsmasq=1
auth_dnsmasq=1
dnsmasq_no_dns_rebind=1
dnsmasq_strict=0
dnsmasq_add_mac=0
dnsmasq_cachesize=1500
dnsmasq_forward_max=150
dnsmasq_addif=
dnsmasq_addifvpn=
dnsmasq_addlisten=
dnsmasq_options=
dnsmasq_ms_telemetry=0
dnsmasq_ubnt_telemetry=0
dns_redirect=0
dns_redirectdot=0
dns_crypt=0
dnssec=0
dnssec_cu=0
dnssec_proxy=0
recursive_dns=0
smartdns=0
local_dns=0
sv_localdns=0.0.0.0
wan_dns=
wan_wins=0.0.0.0

# --- WAN
wan_proto=dhcp
wan_ipaddr=0.0.0.0
wan_netmask=0.0.0.0
wan_gateway=0.0.0.0
wan_ipaddr_static=0.0.0.0
wan_netmask_static=0.0.0.0
wan_gateway_static=0.0.0.0
wan_get_dns=
wan_get_domain=
wan_lease=0
wan_mtu=1500
wan_hwaddr=
wan_priority=0
wan_vdsl=0
wan_dualaccess=0
wan_testmode=0
wan_iface=
mac_clone_enable=0
def_hwaddr=00:00:00:00:00:00
wan_ipv6=0
dhcpc_vendorclass=
dhcpc_requestip=
dhcp_userclass=
dhcp_clientid=
dhcp_authentication=
dtag_vlan8=0
dtag_bng=0
reconnect_enable=0
reconnect_hours=0
reconnect_minutes=0

# --- PPP methods
ppp_username=
ppp_passwd=
ppp_idletime=5
ppp_demand=0
ppp_redialperiod=30
ppp_service=
ppp_mtu=1492
ppp_mru=1492
ppp_mlppp=0
ppp_static=0
ppp_static_ip=0.0.0.0
ppp_compression=0
ppp_mppe=
ppp_asyncmap=0
pppoe_ifname=
pppoe_ver=0
pppoe_host_uniq=
pptp_server_ip=
pptp_server_name=
pptp_use_dhcp=1
pptp_encrypt=0
pptp_reorder=0
pptp_synchronous=0
pptp_iptv=0
l2tp_server_ip=
l2tp_server_name=
l2tp_use_dhcp=1
l2tp_encrypt=0
heartbeat_redial=0
hb_server_ip=
wan_redial=0
3gnetmodetoggle=0

# --- firewall
filter=on
block_wan=1
block_loopback=0
block_multicast=1
block_ident=1
block_snmp=1
block_proxy=0
block_cookie=0
block_java=0
block_activex=0
arp_spoofing=0
filter_invalid=0
filter_tos=0
limit_ssh=0
limit_telnet=0
limit_pptp=0
limit_ftp=0
log_enable=0
log_level=0
log_accepted=0
log_dropped=0
log_rejected=0
warn_enabled=0
dmz_enable=0
dmz_ipaddr=0
forward_port=
forward_spec=
forward_entries=0
forward_cur=
forward_ip=
port_trigger=
trigger_entries=0
lan2wan=0
sfe=1
ctf_disable=1
filter_rule1=
filter_services=
filter_port=
filter_id=1
apd_enable=0
ip_conntrack_max=32768
ip_conntrack_tcp_timeouts=3600
ip_conntrack_udp_timeouts=120
gc_thresh1=1
# VPN pass-through for LAN clients (PPTP with its GRE, L2TP, IPsec): on. Unset, the firewall writes
# neither its accept nor its drop rules and the PPTP helper modules are not loaded.
pptp_pass=1
l2tp_pass=1
ipsec_pass=1
# RIP versions sent and received on the LAN and WAN sides; "0" is off. The firewall accepts udp 520
# from a side whose receive version is anything but "0", unset included.
dr_lan_tx=0
dr_lan_rx=0
dr_wan_tx=0
dr_wan_rx=0
upnp_enable=0
upnp_clear=0
upnpcas=0
ipv6_pf=0

# --- remote management (off) and the web server on the LAN
remote_management=0
remote_mgt_https=0
remote_mgt_ssh=0
remote_mgt_telnet=0
remote_ip_any=1
remote_ip=0.0.0.0 0
http_enable=1
https_enable=0
http_lanport=80
https_lanport=443
http_wanport=8080
http_method=post
httpd_enable=1
lighttpd_enable=0
lighttpd_port=81
lighttpd_sslport=8443
lighttpd_wan=0
lighttpd_root=/jffs/www
sshd_enable=0
sshd_port=22
sshd_wanport=22
sshd_forwarding=0
sshd_passwd_auth=1
sshd_authorized_keys=
sshd_rsa_host_key=
sshd_dss_host_key=
sshd_ed25519_host_key=
telnetd_enable=0
telnet_wanport=23
mactelnetd_enable=0
resetbutton_enable=1

# --- IPv6 (off)
ipv6_enable=0
ipv6_typ=ipv6native
ipv6_prefix=
ipv6_pf_len=64
ipv6_mtu=1452
ipv6_rtr_addr=
ipv6_tun_end_ipv4=
ipv6_tun_client_addr=
ipv6_tun_client_addr_pref=64
ipv6_dns1=
ipv6_dns2=
dhcp6c_norelease=0
dhcp6c_custom=0
dhcp6c_conf=
dhcp6s_enable=0
dhcp6s_seq_ips=0
dhcp6s_hosts=
dhcp6s_custom=0
dhcp6s_conf=
radvd_enable=0
radvd_custom=0
radvd_conf=
net.ipv6.conf.all.forwarding=1

# --- kernel settings
tcp_congestion_control=westwood
net.ipv4.vegas_alpha=3
net.ipv4.vegas_beta=3
net.netfilter.nf_conntrack_helper=1
net.ipv4.neigh.default.gc_interval=120
vm.dirty_writeback_centisecs=1500
vm.min_free_kbytes=20480
vm.vfs_cache_pressure=10000

# --- traffic shaping (off)
wshaper_enable=0
wshaper_dev=WAN
wshaper_uplink=0
wshaper_downlink=0
qos_type=0
svqos_aqd=sfq
svqos_svcs=
svqos_ips=
svqos_macs=
svqos_devs=
svqos_pkts=
svqos_port1bw=FULL
svqos_port2bw=FULL
svqos_port3bw=FULL
svqos_port4bw=FULL
svqos_port1prio=10
svqos_port2prio=10
svqos_port3prio=10
svqos_port4prio=10

# --- switch ports (per-port VLAN membership on boards with a switch)
portvlan_count=16
portvlanlist=0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15
portprio_support=1

# --- wireless, legacy keys (radio 0, 1, 2: boards with fewer radios drop the higher ones)
wl_lazy_wds=0
wl0_lazy_wds=0
wl_active_add_mac=0
wl_gmode=1
wl_wep=disabled
wl_crypto=off
wl_country_code=
wl_country_rev=
wl0_ifname=wlan0
wl0_mode=ap
wl0_ssid=korvex
wl0_net_mode=mixed
wl0_closed=0
wl0_channel=0
wl0_txpwr=71
wl0_akm=disabled
wl0_crypto=off
wl0_wpa_psk=
wl0_country_code=
wl0_country_rev=
wl0_macmode=disabled
wl0_maclist=
wl0_wds=
wl0_br1_enable=0
wl0_br1_nat=0
wl1_ifname=wlan1
wl1_mode=ap
wl1_ssid=korvex_5g
wl1_net_mode=mixed
wl1_closed=0
wl1_channel=0
wl1_txpwr=71
wl1_akm=disabled
wl1_crypto=off
wl1_wpa_psk=
wl1_country_code=
wl1_country_rev=
wl1_macmode=disabled
wl1_maclist=
wl1_wds=
wl1_br1_enable=0
wl1_br1_nat=0
wl2_ifname=wlan2
wl2_mode=ap
wl2_ssid=korvex_5g2
wl2_net_mode=mixed
wl2_closed=0
wl2_channel=0
wl2_txpwr=71
wl2_akm=disabled
wl2_crypto=off
wl2_wpa_psk=
wl2_country_code=
wl2_country_rev=
wl_br1_enable=0
wl_br1_nat=0
wifi_display=wlan0
hopseq=0
hopdwell=1000

# --- wireless, mac80211 radios and their defaults
wlan0_mode=ap
wlan0_ssid=korvex
wlan0_net_mode=mixed
wlan0_channel=0
wlan0_channelbw=20
wlan0_closed=0
wlan0_akm=disabled
wlan0_security_mode=disabled
wlan0_crypto=off
wlan0_wpa_psk=
wlan0_wpa_gtk_rekey=3600
wlan0_bcn=100
wlan0_dtim=2
wlan0_distance=500
wlan0_regdomain=UNITED_STATES
wlan0_txantenna=7
wlan0_rxantenna=7
wlan0_txpwrdbm=20
wlan0_vifs=
wlan0_bridged=1
wlan0_ap_isolate=0
wlan0_wmm=1
wlan0_macmode=disabled
wlan0_maclist=
wlan0_radauth=0
wlan0_fc=0
wlan0_fc_th=0
wlan1_mode=ap
wlan1_ssid=korvex_5g
wlan1_net_mode=mixed
wlan1_channel=0
wlan1_channelbw=80
wlan1_closed=0
wlan1_akm=disabled
wlan1_security_mode=disabled
wlan1_crypto=off
wlan1_wpa_psk=
wlan1_wpa_gtk_rekey=3600
wlan1_bcn=100
wlan1_dtim=2
wlan1_distance=500
wlan1_regdomain=UNITED_STATES
wlan1_txantenna=7
wlan1_rxantenna=7
wlan1_txpwrdbm=20
wlan1_vifs=
wlan1_bridged=1
wlan1_ap_isolate=0
wlan1_wmm=1
wlan1_macmode=disabled
wlan1_maclist=
wlan2_mode=ap
wlan2_ssid=korvex_5g2
wlan2_net_mode=mixed
wlan2_channel=0
wlan2_channelbw=80
wlan2_closed=0
wlan2_akm=disabled
wlan2_security_mode=disabled
wlan2_crypto=off
wlan2_wpa_psk=
wlan2_bcn=100
wlan2_dtim=2
wlan2_distance=500
wlan2_regdomain=UNITED_STATES
wlan2_vifs=
wlan2_bridged=1
radiooff_button=0
radiooff_boot_off=0
radio0_timer_enable=0
radio1_timer_enable=0
radio2_timer_enable=0
usteer_enable=0
wds_watchdog_enable=0

# --- name services and dynamic DNS
ddns_enable=0
ddns_username=
ddns_passwd=
ddns_hostname=
ddns_wildcard=0
ddns_ssl=1
ddns_ipv6=0
ddns_ipv6_only=0
ddns_force=10
ddns_loglevel=notice
ddns_once=0
mdns_enable=0
mdns_domain=local
mdns_reflector=0
mdns_interfaces=

# --- VPN (off)
openvpn_enable=0
openvpn_onwan=0
openvpn_port=1194
openvpn_proto=udp4
openvpn_tuntap=tun
openvpn_lzo=off
openvpn_fw=0
openvpn_mit=1
openvpn_dupcn=0
openvpn_switch=0
openvpn_redirgate=0
openvpn_allowcnwan=0
openvpn_allowcnlan=0
openvpn_enuserpass=0
openvpn_userpassnum=0
openvpn_config=
openvpn_get_dns=
openvpncl_enable=0
openvpncl_lzo=off
openvpncl_nat=1
openvpncl_fw=1
openvpncl_mit=1
openvpncl_killswitch=0
openvpncl_splitdns=0
openvpncl_spbr=0
openvpncl_route=
openvpncl_upauth=0
openvpncl_tlsauth=
openvpncl_static=
openvpncl_pkcs12=
pptpd_enable=0
pptpd_radius=0
pptpd_lockdown=0
pptpd_radport=radius
pptpd_acctport=radacct
pppoeserver_enabled=0
pppoeserver_encryption=0
pppoeradius_enabled=0
pppoerelay_enable=0

# --- hotspot and portals (off)
chilli_enable=0
chilli_def_enable=0
chilli_macauth=0
chilli_dns1=0.0.0.0
hotss_enable=0
hotss_customuamproto=https
hotss_interface=
wd_enable=0
ndsenable=0

# --- storage and USB (off)
usb_enable=0
usb_storage=0
usb_printer=0
usb_automnt=0
usb_mntpoint=mnt
enable_jffs2=0
clean_jffs2=0
jffs_mounted=0
sys_enable_jffs2=0
samba3_enable=0
samba3_connlimit=16
samba3_max_proto=SMB2
proftpd_enable=0
proftpd_port=21
dlna_enable=0
transmission_enable=0
transmission_style=default
raid_enable=0

# --- auxiliary daemons (off unless named)
cron_enable=1
cron_jobs=
syslogd_enable=0
syslogd_rem_ip=
syslogd_jffs2=0
klogd_enable=0
snmpd_enable=0
snmpd_syscontact=root
snmpd_syslocation=Unknown
snmpd_sysname=korvex
snmpd_rocommunity=
snmpd_rwcommunity=
ttraff_enable=0
ttraff_iface=
wol_enable=0
zebra_enable=0
zebra_log=0
zebra_copt=0
ospfd_copt=0
ripd_copt=0
bgpd_copt=0
ospf6d_copt=0
olsrd_interfaces=
olsrd_hysteresis=1
wk_mode=gateway
tor_enable=0
tor_relay=0
tor_transparent=0
privoxy_enable=0
privoxy_transp_enable=0
privoxy_transp_exclude=
ipvs_role=master
ipvs=
ipvstarget=
radius_enable=0
vncr_enable=0
softether_client=0
softether_server=0
softether_bridge=0
speedchecker_enable=0
notify_enable=0
nstxd_enable=0
lltd_enabled=0
iptqueue_enable=0
pmonitor_enable=0
schedule_enable=0
schedule_hours=2
schedule_minutes=0
schedule_weekdays=00
disable_watchdog=0
zabbix_enable=0

# --- start-up scripts
rc_startup=
rc_shutdown=
rc_firewall=
rc_custom=
rc_usb=
)KXDEF";

}   // namespace

// Names are not checked and duplicates are not removed: a key written twice gives two pairs, in
// text order. An unusable line is skipped without a message, so a mistyped entry shows up only as
// a key that is missing from the store. The entry router_name has to stay in the table: the boot
// pass takes its absence for an uninitialised store, and would clear the store on each boot until
// something else set the key.
std::vector<default_pair> load_defaults() {
    std::vector<default_pair> out;
    // sizeof counts the literal's terminating NUL, and the minus one leaves it out; otherwise the
    // loop would see one more line after the last newline, holding just that character. Taking the
    // length from the array also spares a scan of the whole text.
    std::string_view text(defaults_text, sizeof defaults_text - 1);
    // The literal has fewer than 600 lines, so 900 slots take all pairs without the vector growing
    // as it is filled. The number is no limit: with more entries push_back would simply allocate
    // again.
    out.reserve(900);
    // Each pass takes one line off the front, so the view shrinks until nothing is left. The raw
    // string begins with a newline right after its opening bracket, which makes the first line
    // empty.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // If no newline is left, nl is npos and substr cuts the length down to what remains, so a
        // last line without a line end is still read.
        std::string_view line = text.substr(0, nl);
        // The npos case must be handled apart: npos + 1 wraps to 0, substr would return the same
        // text again and the loop would never end. When the newline is the last character, nl + 1
        // equals the size, which substr accepts and answers with an empty view.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // The empty test has to come first, because front() on an empty view is undefined. "#"
        // counts only in the first column; after a blank or inside a value it is ordinary text.
        if (line.empty() || line.front() == '#')
            continue;
        // The first equals sign is the split, so a value may contain more of them but a name
        // cannot: a=b=c would give the name a and the value b=c.
        size_t eq = line.find('=');
        // Letting npos through would do more harm than losing the line: substr(0, npos) is the
        // whole line and npos + 1 is 0, so a bare word would become a key with its own name as
        // value.
        if (eq == 0 || eq == std::string_view::npos)
            continue;
        out.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
    return out;
}

// Drops the views without touching the text behind them. Strings already copied from them, like
// those in the callers' batches, stay valid, and a second call on the same table does no harm.
void free_defaults(std::vector<default_pair> &table) {
    table.clear();
    // clear() keeps the capacity, so it is this call that asks for the slots to be given back; the
    // standard leaves it to the library whether to do so.
    table.shrink_to_fit();
}
