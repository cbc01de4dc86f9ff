"""A router in a box: three sandboxes wired as a small network.

    upstream (172.32.0.1/24)  eth0 ===== WAN  router  LAN ===== eth0  client
    DHCP + DNS (dnsmasq), web server          (the firmware)         DHCP client (udhcpc)

The upstream host hands the router its WAN address by DHCP, answers DNS for "www.upstream.example.net" and
serves a page on port 80. The router boots from factory defaults exactly as the firmware's init
does it; the client takes a lease from the router and reaches upstream through it.

Used by the scenario tests (tests/scenarios/test_router.py) and by the README's main job
(`./run-router`), which prints what the router learned and, for each step that failed, why.
"""

import os
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from conftest import Sandbox, connect  # noqa: E402

# A public network (isolated in the sandboxes): the router refuses private and documentation
# addresses in answers from upstream DNS (rebind protection).
UPSTREAM_NET = "172.32.0."
UPSTREAM_ADDR = UPSTREAM_NET + "1"
UPSTREAM_NAME = "www.upstream.example.net"
UPSTREAM_PAGE = "<html><body>hello from upstream</body></html>\n"
# The boot, as the firmware's init runs it
BOOT_STEPS = ["devinit", "sysinit", "post_sysinit", "init_start"]
WAN_TIMEOUT = 30

# what the client's DHCP hook keeps of its lease
CLIENT_HOOK = """#!/bin/sh
case "$1" in
bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/${mask:-24}" dev "$interface"
    [ -n "$router" ] && ip route replace default via "${router%% *}" dev "$interface"
    : > /etc/resolv.conf
    for d in $dns; do echo "nameserver $d" >> /etc/resolv.conf; done
    printf 'ip=%s\\nrouter=%s\\ndns=%s\\ndomain=%s\\nlease=%s\\n' "$ip" "$router" "$dns" "$domain" "$lease" > /tmp/lease
    ;;
esac
"""


class LabError(RuntimeError):
    """A step of the lab that failed: what failed (the message) and why (detail lines)."""

    def __init__(self, message, details=()):
        super().__init__(message)
        self.details = list(details)


def excerpt(text, first=6, last=3):
    """The non-empty lines of text, the middle left out when there are many."""
    lines = [line.rstrip() for line in text.splitlines() if line.strip()]
    if len(lines) <= first + last + 1:
        return lines
    return lines[:first] + [f"... ({len(lines) - first - last} more lines)"] + lines[-last:]


def must(host, argv, what, timeout=30):
    """Runs argv on host; a LabError saying what failed, its status and error output when it does."""
    command = " ".join(argv)
    if len(command) > 60:
        command = argv[0] + " ..."
    try:
        r = host.run(argv, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise LabError(f"{what} `{command}` did not finish within {timeout} s") from None
    if r.status != 0:
        raise LabError(f"{what} `{command}` failed with status {r.status}",
                       excerpt(r.stderr or r.stdout) or ["(no error output)"])
    return r


def get(host, url, timeout=5):
    """(the page at url fetched from that host, None), or (None, why not)."""
    code = ("import sys, urllib.request\n"
            "try:\n sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=%d).read().decode())\n"
            "except Exception as e:\n sys.exit(str(e))\n") % timeout
    r = host.run(["/usr/bin/python3", "-c", code, url], timeout=timeout + 10)
    if r.status == 0:
        return r.stdout, None
    return None, (excerpt(r.stderr) or [f"status {r.status}"])[-1]


def fetch(host, url, timeout=5):
    """The page at url fetched from that host, or None."""
    return get(host, url, timeout)[0]


class Lab:
    def __init__(self, tree, lan_if="eth0", wan_if="eth1"):
        self.tree = tree
        self.lan_if, self.wan_if = lan_if, wan_if
        self.upstream = self.router = self.client = None
        self.boot_seconds = None
        self.dhcp = self.lookup = None  # the client's last udhcpc and nslookup runs
        try:
            self.upstream = Sandbox(hostname="upstream")
            self.router = Sandbox(tree=tree, hostname="router")
            self.client = Sandbox(hostname="client")
            connect(self.upstream, "eth0", self.router, wan_if)
            connect(self.router, lan_if, self.client, "eth0")
        except subprocess.CalledProcessError as e:
            self.close()
            raise LabError(f"linking the sandboxes: `{' '.join(e.cmd)}` failed with status {e.returncode}",
                           excerpt(e.stderr.decode() if e.stderr else "")) from None
        except BaseException:
            self.close()
            raise

    def close(self):
        for sb in (self.client, self.router, self.upstream):
            try:
                if sb is not None:
                    sb.close()
            except Exception:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the upstream host ----------------------------------------------------------------
    def start_upstream(self):
        up = self.upstream
        must(up, ["ip", "addr", "add", f"{UPSTREAM_ADDR}/24", "dev", "eth0"], "upstream host:")
        up.write("/srv/www/index.html", UPSTREAM_PAGE)
        web = up.popen(["busybox", "httpd", "-f", "-p", "80", "-h", "/srv/www"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        must(up, ["dnsmasq", "--no-ping", "--log-facility=/tmp/dnsmasq.log", "--interface=eth0",
                  "--bind-interfaces", f"--dhcp-range={UPSTREAM_NET}100,{UPSTREAM_NET}150,255.255.255.0,1h",
                  f"--dhcp-option=option:router,{UPSTREAM_ADDR}",
                  f"--dhcp-option=option:dns-server,{UPSTREAM_ADDR}",
                  "--domain=isp.test", "--no-resolv", "--no-hosts",
                  f"--address=/{UPSTREAM_NAME}/{UPSTREAM_ADDR}", "--dhcp-leasefile=/tmp/dnsmasq.leases"],
             "upstream host:")
        if web.poll() is not None:  # (it had the time dnsmasq took to start)
            raise LabError(f"upstream host: the web server (busybox httpd) ended with status {web.returncode}",
                           excerpt(web.stderr.read().decode()) or ["(no error output)"])
        web.stderr.close()

    # --- the router -----------------------------------------------------------------------
    def boot(self, timeout=WAN_TIMEOUT, step_timeout=20):
        """Boots the router from factory defaults; returns the seconds from the first boot step to WAN up
        (None when the WAN is not up within timeout). A boot step that fails raises a LabError."""
        t0 = time.monotonic()
        for step in BOOT_STEPS:
            must(self.router, ["service", step, "start"], "boot step", timeout=step_timeout)
        while time.monotonic() - t0 < timeout:
            if self.router.nvram_get("wanup") == "1":
                self.boot_seconds = time.monotonic() - t0
                return self.boot_seconds
            time.sleep(0.05)
        return None

    def log_about(self, *words, lines=3):
        """The last lines of the router's system log that mention one of words."""
        try:
            log = self.router.syslog()
        except OSError:
            return []
        return [line for line in log if any(w in line for w in words)][-lines:]

    def wan_problem(self):
        """Why the WAN is not up, as far as the router shows it: (reason, log lines)."""
        proto = self.router.nvram_get("wan_proto") or "unset"
        reason = f"WAN protocol {proto}"
        if proto == "dhcp":
            running = self.router.run(["pidof", "udhcpc"]).stdout.strip()
            reason += ", udhcpc running but no lease from upstream" if running else ", udhcpc is not running"
        return reason, self.log_about("wan", "WAN", "dhcpc", self.wan_if)

    # --- the client -----------------------------------------------------------------------
    def client_lease(self, timeout=20):
        c = self.client
        c.write("/tmp/udhcpc.script", CLIENT_HOOK, mode=0o755)
        self.dhcp = c.run(["udhcpc", "-i", "eth0", "-s", "/tmp/udhcpc.script", "-q", "-n", "-t", "10", "-T", "1"],
                          timeout=timeout)
        if self.dhcp.status != 0 or not c.exists("/tmp/lease"):
            return None
        return dict(line.split("=", 1) for line in c.read("/tmp/lease").splitlines() if "=" in line)

    def lease_problem(self):
        """Why the client got no lease: (reason, log lines of the router's DHCP server)."""
        said = excerpt(self.dhcp.stderr + self.dhcp.stdout) if self.dhcp else []
        reason = said[-1] if said else f"udhcpc ended with status {self.dhcp.status}"
        if not self.router.run(["pidof", "dnsmasq"]).stdout.strip():
            reason += "; no dnsmasq runs on the router"
        return reason, self.log_about("dnsmasq")

    def client_resolve(self, name):
        """The IPv4 addresses the client's name server (the router) answered for name."""
        self.lookup = self.client.run(["busybox", "nslookup", "-type=a", name], timeout=10)
        lines = self.lookup.stdout.splitlines()
        names = [i for i, line in enumerate(lines) if line.startswith("Name:")]
        if not names:
            return []
        return [line.split()[1] for line in lines[names[0]:] if line.startswith("Address:") and len(line.split()) > 1]

    def client_name_server(self):
        """The name server the client's last lookup asked."""
        for line in self.lookup.stdout.splitlines() if self.lookup else []:
            if line.startswith("Server:"):
                return line.split()[-1]
        return "?"

    def lookup_problem(self):
        """Why the last lookup found nothing: (nslookup's last line, the router's DNS log lines)."""
        said = excerpt(self.lookup.stdout + self.lookup.stderr) if self.lookup else []
        reason = said[-1] if said else "no answer"
        # (the router's DNS server logs no queries: its log helps only when it did not answer)
        return reason, [] if "can't find" in reason else self.log_about("dnsmasq")

    def client_fetch(self, url):
        return fetch(self.client, url)

    def firewall_rules(self):
        """The rules loaded on the router ("-A ..." lines of iptables-save), or a LabError."""
        r = must(self.router, ["iptables-save"], "reading the firewall:")
        return [line for line in r.stdout.splitlines() if line.startswith("-A ")]

    def firewall_rule_count(self):
        return len(self.firewall_rules())


# --- the main job ---------------------------------------------------------------------------
def show(line, details=()):
    print(f"  {line}")
    for d in details:
        print(f"      {d}")


def report_wireless(lab):
    """The radios of the description file that ROUTER_RADIOS names (the PC board has none by
    default): one line per radio with the access points its hostapd configuration holds."""
    print("== wireless")
    path = os.environ.get("ROUTER_RADIOS")
    if not path:
        show("wireless: no radios described (ROUTER_RADIOS=FILE describes some, see the README)")
        return []
    r = lab.router
    r.write("/etc/radios.json", Path(path).read_text())
    result = r.run(["service", "configurewifi", "start"])
    radios = 0
    while r.exists(f"/tmp/wlan{radios}_configured"):
        radios += 1
    if result.status != 0 or radios == 0:
        show(f"wireless: no radio configured from {path}", lab.log_about("wireless"))
        return ["wireless"]
    for n in range(radios):
        conf = f"/tmp/wlan{n}_hostap.conf"
        if not r.exists(conf):
            show(f"wlan{n}: no access point")
            continue
        lines = r.read(conf).splitlines()
        value = {l.partition("=")[0]: l.partition("=")[2] for l in lines}
        bss = 1 + sum(l.startswith("bss=") for l in lines)
        show(f"wlan{n}: {bss} access point(s), channel {value.get('channel', '-')} ({value.get('frequency', '-')} MHz),"
             f" SSID {value.get('ssid', value.get('ssid2', '-'))}")
    return []
def report_vpn(lab):
    """One line: the OpenVPN client (its tunnel address when up), the OpenVPN server and dynamic DNS."""
    r = lab.router

    def addr(dev):
        words = r.run(["ip", "-4", "-br", "addr", "show", "dev", dev]).stdout.split()
        return words[2] if len(words) > 2 else None

    client = "off" if r.nvram_get("openvpncl_enable") != "1" else f"tunnel {addr('tun1') or addr('tap1') or 'down'}"
    server = "off" if r.nvram_get("openvpn_enable") != "1" else ("running" if r.run(
        ["pidof", "openvpnserver"]).stdout.strip() else "not running")
    ddns = r.nvram_get("ddns_enable") or "0"
    ddns = "off" if ddns == "0" else f"provider {ddns}, last address {r.nvram_get('ddns_cache') or '-'}"
    show(f"VPN: OpenVPN client {client}, OpenVPN server {server}; dynamic DNS {ddns}")


BRIDGES_SH = """for b in /sys/class/net/*/bridge; do [ -d "$b" ] || continue; d=${b%/bridge}
echo ${d##*/} $(cat $b/stp_state $b/forward_delay) $(ls $d/brif); done"""


def report_bridges(lab):
    """One line per bridge of the router: its ports, spanning tree and forward delay, as the kernel has them."""
    status, out, _ = lab.router.run(["sh", "-c", BRIDGES_SH])
    lines = [l.split() for l in out.splitlines() if l.strip()] if status == 0 else []
    for name, stp, delay, *ports in lines:
        show(f"bridge {name}: ports {', '.join(ports) or '-'}; spanning tree {'on' if stp == '1' else 'off'},"
             f" forward delay {int(delay) // 100} s")
    if not lines:
        show("bridges: none")


def report_qos(lab):
    """With LAB_QOS=1: traffic shaping switched on (4 Mbit/s up, 8 Mbit/s down) and one line with the
    classes of the tree on the WAN device and on the queueing devices, as tc reads them back."""
    if os.environ.get("LAB_QOS") != "1":
        return []
    print("== traffic shaping")
    r = lab.router
    r.nvram_set(wshaper_enable="1", wshaper_dev="WAN", wshaper_uplink="4000", wshaper_downlink="8000")
    status = r.run(["service", "qos", "start"]).status
    counts = []
    for dev in (lab.wan_if, "imq0", "imq1"):
        out = r.run(["tc", "class", "show", "dev", dev]).stdout
        n = sum(l.startswith("class ") for l in out.splitlines())
        if n:
            counts.append(f"{n} on {dev}")
    r.run(["service", "qos", "stop"])
    r.nvram_set(wshaper_enable="0")
    if status != 0 or not counts:
        show("QoS: no shaping tree built", lab.log_about("qos"))
        return ["QoS"]
    show(f"QoS: shaping tree classes {', '.join(counts)} (4000 kbit/s up, 8000 kbit/s down)")
    return []


IPV6_CLIENT = """#!/bin/sh
mkdir -p /var/lib/dhcpv6 && cp /var/dhcp6c_duid /var/lib/dhcpv6/dhcp6c_duid
skip=0
for a do
  shift
  if [ $skip = 1 ]; then skip=0; continue; fi
  if [ "$a" = -T ]; then skip=1; continue; fi
  set -- "$@" "$a"
done
exec /usr/sbin/dhcp6c "$@"
"""


def report_ipv6(lab):
    """With ROUTER_IPV6=1: the upstream host delegates 2001:db8:100::/56 with Debian's DHCPv6 server,
    the router asks for it (Debian's client, launched without "-T LL", the hook as a regular script);
    one line with the router's WAN and LAN IPv6 addresses."""
    if os.environ.get("ROUTER_IPV6") != "1":
        show("IPv6: not tried (ROUTER_IPV6=1 adds a DHCPv6 upstream)")
        return
    r, up = lab.router, lab.upstream
    r.write("/sandbox/bin/dhcp6c", IPV6_CLIENT, mode=0o755)
    r.run("rm -f /sbin/dhcp6c-state && printf '#!/bin/sh\\nexec /sbin/dhcp6c_state \"$@\"\\n' >/sbin/dhcp6c-state"
          " && chmod 755 /sbin/dhcp6c-state")
    r.nvram_set(ipv6_enable="1", ipv6_typ="ipv6pd", ipv6_pf_len="56", radvd_enable="1")
    r.run(["service", "dhcp6c", "start"])
    duid = r.read_bytes("/var/dhcp6c_duid")[2:] if r.exists("/var/dhcp6c_duid") else b""
    up.run(["ip", "-6", "addr", "add", "2001:db8:ffff::1/64", "dev", "eth0"])
    up.write("/var/lib/dhcpv6/.keep", "")
    up.write("/tmp/dhcp6s.conf", "interface eth0 { allow rapid-commit; };\nhost router {\n"
             f" duid {duid.hex(':')};\n prefix 2001:db8:100::/56 infinity;\n}};\n")
    up.popen(["dhcp6s", "-c", "/tmp/dhcp6s.conf", "eth0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not r.nvram_get("ipv6_rtr_addr") and time.monotonic() < deadline:
        time.sleep(0.1)

    def addrs(dev):
        out = r.run(["ip", "-6", "-br", "addr", "show", "dev", dev]).stdout.split()
        return ", ".join(out[2:]) or "-"
    wan = r.nvram_get("wan_ifname") or lab.wan_if
    show(f"IPv6: WAN {wan} {addrs(wan)}; LAN {r.nvram_get('lan_ifname') or '-'} {r.nvram_get('ipv6_rtr_addr') or '-'}"
         f" (prefix {r.nvram_get('ipv6_prefix') or '-'}/{r.nvram_get('ipv6_pf_len') or '64'})")


def report(lab):
    """Boots the lab and prints what the router learned and what the client gets through it.
    Returns the list of what failed."""
    failed = []
    r = lab.router
    print("== router")
    lab.start_upstream()
    seconds = lab.boot()
    if seconds is None:
        failed.append("WAN")
        reason, log = lab.wan_problem()
        show(f"WAN did not come up within {WAN_TIMEOUT} s: {reason}; the router's log:", log or ["(nothing about it)"])
    else:
        show(f"boot to WAN up: {seconds:.2f} s")
        show(f"WAN address {r.nvram_get('wan_ipaddr') or '-'}, gateway {r.nvram_get('wan_gateway') or '-'},"
             f" DNS {r.nvram_get('wan_get_dns') or '-'}")
    try:
        rules = lab.firewall_rule_count()
        show(f"firewall rules loaded: {rules}", [] if rules else lab.log_about("firewall"))
        if not rules:
            failed.append("firewall")
    except LabError as e:
        failed.append("firewall")
        show(str(e), e.details)

    report_vpn(lab)
    report_bridges(lab)
    report_ipv6(lab)

    print("== LAN client")
    lease = lab.client_lease()
    if lease:
        show(f"lease {lease.get('ip')} from the router, gateway {lease.get('router')},"
             f" DNS {lease.get('dns')}, {lease.get('lease')} s")
    else:
        failed.append("lease")
        reason, log = lab.lease_problem()
        show(f"no lease from the router: {reason}; the router's log:", log or ["(nothing about DHCP)"])
    why_not = "no lease" if not lease else "the WAN is down" if seconds is None else None

    if why_not:
        failed.append("name")
        show(f"{UPSTREAM_NAME} resolved through the router: not tried ({why_not})")
    else:
        addresses = lab.client_resolve(UPSTREAM_NAME)
        if addresses:
            show(f"{UPSTREAM_NAME} resolved through the router ({lab.client_name_server()}): {', '.join(addresses)}")
        else:
            failed.append("name")
            reason, log = lab.lookup_problem()
            show(f"{UPSTREAM_NAME} not resolved through the router: {reason}" + ("; the router's log:" if log else ""),
                 log)

    url = f"http://{UPSTREAM_ADDR}/"
    if why_not:
        failed.append("page")
        show(f"page fetched from upstream through NAT: not tried ({why_not})")
    else:
        page, why = get(lab.client, url)
        if page == UPSTREAM_PAGE:
            show(f"page fetched from upstream through NAT: {url} ({len(page)} bytes)")
        else:
            failed.append("page")
            show(f"page {url} not fetched through NAT: {why or f'another page came ({len(page)} bytes)'}")
    failed += report_storage(lab)
    report_daemons(lab)
    report_restrictions(lab)
    failed += report_wireless(lab)
    failed += report_wireless_client(lab)
    failed += report_aux(lab)
    failed += report_web_multicast(lab)
    failed += report_qos(lab)
    return failed


def report_wireless_client(lab):
    """With LAB_WIFI_STA=1: the router's first radio set up as a wireless client, as its owner would,
    and what wpa_supplicant makes of the configuration written for it; then a site survey of that
    radio. Returns the list of what failed."""
    if os.environ.get("LAB_WIFI_STA") != "1":
        return []
    r = lab.router
    print("== wireless client")
    r.nvram_set({"wlan0_mode": "sta", "wlan0_ssid": "upstream-wifi", "wlan0_akm": "psk2",
                 "wlan0_wpa_psk": "lab pass phrase", "wlan0_crypto": "aes"})
    r.run(["service", "supplicant", "main", "wlan0"])
    conf = "/tmp/wlan0_wpa_supplicant.conf"
    if not r.exists(conf):
        show("wireless client: no configuration written", lab.log_about("wpa_supplicant"))
        return ["wireless client"]
    # the wired driver on an interface that does not exist: the file is read whole, then the driver fails
    status, out, err = r.run(["wpa_supplicant", "-Dwired", "-inosuch0", "-c", conf])
    said = (out + err).splitlines()
    complaints = [line for line in said if line.startswith("Line ") or "Failed to read or parse" in line]
    lines = len(r.read(conf).splitlines())
    if complaints or not any("Failed to initialize driver interface" in line for line in said):
        show(f"wireless client: configuration for \"upstream-wifi\" (WPA2 personal, {lines} lines) refused"
             " by wpa_supplicant", complaints or said[-3:])
        return ["wireless client"]
    show(f"wireless client: configuration for \"upstream-wifi\" (WPA2 personal, {lines} lines) read by wpa_supplicant")
    status, out, err = r.run(["service", "site_survey", "main", "wlan0"])
    show(f"site survey of wlan0: " + ("done" if status == 0 else (err.strip().splitlines() or ["failed"])[-1]))
    return []


def report_aux(lab):
    """With LAB_AUX=1 (needs Debian's privoxy): the LAN client's web request carried by the router's
    transparent web proxy instead of NAT. Returns what failed."""
    if os.environ.get("LAB_AUX") != "1":
        return []
    r = lab.router
    r.nvram_set(privoxy_enable="1", privoxy_transp_enable="1", privoxy_maxclient="16")
    r.run(["service", "privoxy", "start"])
    url = f"http://{UPSTREAM_ADDR}/"
    page, why = get(lab.client, url)
    r.run(["service", "privoxy", "stop"])
    r.nvram_set(privoxy_enable="0", privoxy_transp_enable="0")
    if page == UPSTREAM_PAGE:
        show(f"web proxy: {url} fetched through the transparent proxy ({len(page)} bytes)")
        return []
    show(f"web proxy: {url} not fetched through the transparent proxy: {why or 'another page came'}",
         lab.log_about("privoxy"))
    return ["web proxy"]


def report_web_multicast(lab):
    """One line for the multicast proxy's file (the WAN's start writes it); with LAB_WEB=1 (needs
    Debian's lighttpd) the user's web server started on the LAN address and a page of its document
    root fetched by the LAN client. Returns what failed."""
    print("== multicast and web")
    r = lab.router
    conf = r.read("/tmp/igmpproxy.conf") if r.exists("/tmp/igmpproxy.conf") else ""
    up = [l.split()[1] for l in conf.splitlines() if " upstream " in l]
    down = [l.split()[1] for l in conf.splitlines() if " downstream " in l]
    show("multicast proxy: " + (f"upstream {', '.join(up) or '-'}, downstream {', '.join(down) or 'none'}"
                                if conf else "no configuration written"))
    if os.environ.get("LAB_WEB") != "1":
        return []
    lan = r.nvram_get("lan_ipaddr")
    r.write("/jffs/www/index.html", "user page\n")
    r.nvram_set(lighttpd_enable="1", lighttpd_port="81", lighttpd_root="/jffs/www")
    r.run(["service", "lighttpd", "start"])
    url = f"http://{lan}:81/"
    page, why = None, None
    for _ in range(50):   # the server forks into the background: up within a moment
        page, why = get(lab.client, url)
        if page is not None:
            break
        time.sleep(0.05)
    r.run(["service", "lighttpd", "stop"])
    r.nvram_set(lighttpd_enable="0")
    if page == "user page\n":
        show(f"web server: {url} served from /jffs/www")
        return []
    show(f"web server: {url} not served: {why or 'another page came'}", lab.log_about("lighttpd"))
    return ["web server"]


def report_storage(lab):
    """With LAB_STORAGE=1: a USB disk (an ext4 image on a loop device) plugged into a router of its
    own: where it was mounted and what the disk report says of it. Returns what failed."""
    if os.environ.get("LAB_STORAGE") != "1":
        return []
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "storage"))
    from storage_disks import _losetup, disk_image
    print("== USB disk")
    image = disk_image("ext4", label="USBDISK", files={"readme.txt": "hello"})
    dev = _losetup("--find", "--show", image).stdout.strip()
    try:
        sb = Sandbox(tree=lab.tree, hostname="storage", devices={"sda1": dev}, real=("disktype", "umount"))
        try:
            sb.run("ln -sf /usr/bin/disktype /usr/sbin/disktype")
            sb.nvram_set(usb_automnt="1")
            sb.run(["service", "hotplug_block", "start"], env={"ACTION": "add", "DEVPATH": "/block/sda/sda1"})
            mounted = [line.split()[1] for line in sb.read("/proc/mounts").splitlines() if line.startswith("/dev/sda1 ")]
            report = sb.read("/tmp/disk/sda1") if sb.exists("/tmp/disk/sda1") else ""
            kind = next((line for line in report.splitlines() if "file system" in line), "no file system found")
            show(f"disk sda1: {kind.strip()}, mounted on {', '.join(mounted) or 'nothing'}")
            return [] if mounted else ["storage"]
        finally:
            sb.close()
    finally:
        _losetup("-d", dev, check=False)
        os.unlink(image)


def report_daemons(lab):
    """One line: which of the router's access and log daemons run, and its scheduler's job files."""
    r = lab.router
    running = [name for name in ("dropbear", "telnetd", "httpd", "cron", "syslogd")
               if r.run(["pidof", name]).status == 0]
    jobs = r.run(["ls", "/tmp/cron.d"]).stdout.split()
    show(f"daemons running: {', '.join(running) or 'none of dropbear, telnetd, httpd, cron, syslogd'};"
         f" scheduler job files: {', '.join(jobs) or 'none'}")


def report_restrictions(lab):
    """One line: the access restrictions in force now (their lan2wan jumps) and those scheduled."""
    jumps = [l.split()[-1] for l in lab.firewall_rules() if l.startswith("-A lan2wan -j grp_")]
    cron = lab.router.run(["cat", "/tmp/crontab"]).stdout
    scheduled = sorted({l.split()[-1] for l in cron.splitlines() if "/sbin/filter add" in l}, key=int)
    show(f"access restrictions in force: {', '.join(j[4:] for j in jumps) or 'none'};"
         f" scheduled: {', '.join(scheduled) or 'none'}")


def save_log(lab, log):
    """Writes the router's system log to log and says where it is."""
    if lab is None or lab.router is None:
        print("== logs: none (the router's sandbox did not start)")
        return
    try:
        log.parent.mkdir(parents=True, exist_ok=True)
        log.write_text("\n".join(lab.router.syslog()) + "\n")
        print(f"== logs: the router's system log is in {log}")
    except OSError as e:
        print(f"== logs: the router's system log could not be saved to {log}: {e.strerror or e}")


def main():
    tree = sys.argv[1]
    log = Path(os.environ.get("ROUTER_LOG", "/tmp/router-syslog.log"))
    lab = None
    status = 1
    try:
        lab = Lab(tree)
        failed = report(lab)
        if failed:
            print(f"== failed: {', '.join(failed)}")
        else:
            status = 0
    except KeyboardInterrupt:
        print("\n== interrupted: cleaning up")
        status = 130
    except LabError as e:
        show(str(e), e.details)
    except Exception as e:  # unforeseen: what and where, in a few lines
        show(f"failed: {traceback.format_exception_only(type(e), e)[-1].strip()}",
             [line.strip() for line in traceback.format_tb(e.__traceback__)[-1].splitlines()[:1]])
    finally:
        # the log is saved and the sandboxes go away, a second Ctrl-C notwithstanding
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            save_log(lab, log)
        finally:
            if lab is not None:
                lab.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
