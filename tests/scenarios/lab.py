"""A router in a box: three sandboxes wired as a small network.

    upstream (172.32.0.1/24)  eth0 ===== WAN  router  LAN ===== eth0  client
    DHCP + DNS (dnsmasq), web server          (the firmware)         DHCP client (udhcpc)

The upstream host hands the router its WAN address by DHCP, answers DNS for "www.upstream.example.net" and
serves a page on port 80. The router boots from factory defaults exactly as the firmware's init
does it; the client takes a lease from the router and reaches upstream through it.

Used by the scenario tests (tests/scenarios/test_router.py) and by the README's main job
(`./run-router`).
"""

import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from conftest import Sandbox, connect  # noqa: E402

# A public network (isolated in the sandboxes): the router refuses private and documentation
# addresses in answers from upstream DNS (rebind protection).
UPSTREAM_NET = "172.32.0."
UPSTREAM_ADDR = UPSTREAM_NET + "1"
UPSTREAM_PAGE = "<html><body>hello from upstream</body></html>\n"
# The boot, as the firmware's init runs it
BOOT_STEPS = ["devinit", "sysinit", "post_sysinit", "init_start"]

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


def fetch(host, url, timeout=5):
    """The page at url fetched from that host, or None."""
    code = ("import sys, urllib.request\n"
            "try:\n sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=%d).read().decode())\n"
            "except Exception as e:\n sys.exit(1)\n") % timeout
    r = host.run(["/usr/bin/python3", "-c", code, url], timeout=timeout + 10)
    return r.stdout if r.status == 0 else None


class Lab:
    def __init__(self, tree, lan_if="eth0", wan_if="eth1"):
        self.lan_if, self.wan_if = lan_if, wan_if
        self.upstream = Sandbox(hostname="upstream")
        self.router = Sandbox(tree=tree, hostname="router")
        self.client = Sandbox(hostname="client")
        connect(self.upstream, "eth0", self.router, wan_if)
        connect(self.router, lan_if, self.client, "eth0")
        self.boot_seconds = None

    def close(self):
        for sb in (self.client, self.router, self.upstream):
            try:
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
        up.run(["ip", "addr", "add", f"{UPSTREAM_ADDR}/24", "dev", "eth0"], check=True)
        up.write("/srv/www/index.html", UPSTREAM_PAGE)
        up.run(["dnsmasq", "--no-ping", "--log-facility=/tmp/dnsmasq.log", "--interface=eth0",
                "--bind-interfaces", f"--dhcp-range={UPSTREAM_NET}100,{UPSTREAM_NET}150,255.255.255.0,1h",
                f"--dhcp-option=option:router,{UPSTREAM_ADDR}",
                f"--dhcp-option=option:dns-server,{UPSTREAM_ADDR}",
                "--domain=isp.test", "--no-resolv", "--no-hosts",
                f"--address=/www.upstream.example.net/{UPSTREAM_ADDR}", "--dhcp-leasefile=/tmp/dnsmasq.leases"],
               check=True)
        up.popen(["busybox", "httpd", "-f", "-p", "80", "-h", "/srv/www"])

    # --- the router -----------------------------------------------------------------------
    def boot(self, timeout=30):
        """Boots the router from factory defaults; returns the seconds from the first boot step to WAN up."""
        t0 = time.monotonic()
        for step in BOOT_STEPS:
            self.router.run(["service", step, "start"], timeout=60)
        while time.monotonic() - t0 < timeout:
            if self.router.nvram_get("wanup") == "1":
                self.boot_seconds = time.monotonic() - t0
                return self.boot_seconds
            time.sleep(0.05)
        return None

    # --- the client -----------------------------------------------------------------------
    def client_lease(self, timeout=20):
        c = self.client
        c.write("/tmp/udhcpc.script", CLIENT_HOOK, mode=0o755)
        r = c.run(["udhcpc", "-i", "eth0", "-s", "/tmp/udhcpc.script", "-q", "-n", "-t", "10", "-T", "1"],
                  timeout=timeout)
        if r.status != 0 or not c.exists("/tmp/lease"):
            return None
        return dict(line.split("=", 1) for line in c.read("/tmp/lease").splitlines() if "=" in line)

    def client_resolve(self, name):
        # (the status also reflects the AAAA query, which upstream does not answer)
        r = self.client.run(["busybox", "nslookup", name], timeout=10)
        return r.stdout

    def client_fetch(self, url):
        return fetch(self.client, url)

    def firewall_rule_count(self):
        r = self.router.run(["iptables-save"])
        return sum(1 for line in r.stdout.splitlines() if line.startswith("-A "))


def main():
    tree = sys.argv[1]
    with Lab(tree) as lab:
        lab.start_upstream()
        seconds = lab.boot()
        r = lab.router
        print("== router")
        if seconds is None:
            print("  WAN did not come up within 30 s")
        else:
            print(f"  boot to WAN up: {seconds:.2f} s")
        print(f"  WAN address {r.nvram_get('wan_ipaddr') or '-'}, gateway {r.nvram_get('wan_gateway') or '-'},"
              f" DNS {r.nvram_get('wan_get_dns') or '-'}")
        print(f"  firewall rules loaded: {lab.firewall_rule_count()}")
        lease = lab.client_lease()
        print("== LAN client")
        if lease:
            print(f"  lease {lease.get('ip')} from the router, gateway {lease.get('router')},"
                  f" DNS {lease.get('dns')}, {lease.get('lease')} s")
        else:
            print("  no lease from the router")
        answer = lab.client_resolve("www.upstream.example.net") if lease else None
        print(f"  www.upstream.example.net resolved through the router: "
              f"{'yes' if answer and UPSTREAM_ADDR in answer else 'no'}")
        page = lab.client_fetch(f"http://{UPSTREAM_ADDR}/") if lease else None
        print(f"  page fetched from upstream through NAT: {'yes' if page == UPSTREAM_PAGE else 'no'}")
        log = Path(os.environ.get("ROUTER_LOG", "/tmp/router-syslog.log"))
        log.write_text("\n".join(r.syslog()) + "\n")
        print(f"== logs: the router's system log is in {log}")
        ok = seconds is not None and lease and page == UPSTREAM_PAGE
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
