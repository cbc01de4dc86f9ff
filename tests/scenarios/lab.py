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

    report_bridges(lab)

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
    return failed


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
