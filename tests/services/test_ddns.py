"""Dynamic DNS for real: the router's inadyn (Debian's) updates a stand-in for a user-defined provider
in an upstream host over HTTP with the router's WAN address; ddns_success records it; a restart with
the same address sends nothing; a changed password forces a new update."""

import base64
import subprocess
import time
from urllib.parse import parse_qs, urlparse

import pytest

WAN_ADDR = "172.32.0.5"
PASSWORD = 's3"c\\r$(touch /tmp/pwned)t'
HOSTS = "home.example.net office.example.net"

# A provider that answers every update "good" and logs what it was sent
PROVIDER = r"""
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open("/tmp/requests.log", "a") as f:
            f.write(self.path + " " + str(self.headers.get("Authorization")) + "\n")
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"good\n")
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("172.32.0.1", 8080), H)
print("listening", flush=True)
s.serve_forever()
"""


def wait_for(what, check, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def requests(host):
    if not host.exists("/tmp/requests.log"):
        return []
    out = []
    for line in host.read("/tmp/requests.log").splitlines():
        path, auth = line.split(" ", 1)
        out.append((parse_qs(urlparse(path).query), auth))
    return out


@pytest.fixture
def net(sandboxes, connect):
    up = sandboxes(tree=False, hostname="provider")
    router = sandboxes()
    connect(up, "eth0", router, "eth1")
    up.run(["ip", "addr", "add", "172.32.0.1/24", "dev", "eth0"], check=True)
    router.run(["ip", "addr", "add", f"{WAN_ADDR}/24", "dev", "eth1"], check=True)
    web = up.popen(["python3", "-c", PROVIDER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert web.stdout.readline().strip() == b"listening"
    router.nvram_set(wan_proto="static", wan_ifname="eth1", wan_ipaddr=WAN_ADDR, ddns_enable="5",
                     ddns_username_5="alice", ddns_passwd_5=PASSWORD, ddns_hostname_5=HOSTS,
                     ddns_custom_5="172.32.0.1:8080", ddns_path_5="/nic/update?hostname=%h&myip=%i",
                     ddns_ssl="0", ddns_wan_ip="1", ddns_force="7", ddns_once="1", ddns_loglevel="debug")
    yield up, router
    web.kill()
    web.wait()


def test_update_reaches_the_provider_once(net):
    up, r = net
    assert r.run(["service", "ddns", "start"]).status == 0
    conf = r.read("/tmp/ddns/inadyn.conf")
    assert r.run(["stat", "-c", "%a", "/tmp/ddns/inadyn.conf"]).stdout.strip() == "600"
    assert "forced-update = 604800\n" in conf
    check = r.run(["inadyn", "--check-config", "-f", "/tmp/ddns/inadyn.conf"])
    assert check.status == 0, check.stderr + conf

    wait_for("ddns_success", lambda: r.nvram_get("ddns_cache") == WAN_ADDR)
    sent = requests(up)
    assert sorted(q["hostname"][0] for q, _ in sent) == sorted(HOSTS.split())
    assert all(q["myip"] == [WAN_ADDR] for q, _ in sent)
    # the password reached the provider as it is, and nothing of it ran
    assert {a for _, a in sent} == {"Basic " + base64.b64encode(f"alice:{PASSWORD}".encode()).decode()}
    assert not r.exists("/tmp/pwned")
    assert r.nvram_get("ddns_passwd_buf") == PASSWORD and r.nvram_get("ddns_enable_buf") == "5"
    assert PASSWORD not in "\n".join(r.syslog())

    # a restart with the same address: the caches are rebuilt from ddns_cache, nothing is sent
    assert r.run(["service", "ddns", "stop"]).status == 0
    assert not r.exists("/tmp/ddns/home.example.net.cache")
    assert r.run(["service", "ddns", "start"]).status == 0
    assert r.read("/tmp/ddns/home.example.net.cache") == WAN_ADDR
    wait_for("inadyn's check of the address", lambda: any("No IP# change" in line for line in r.syslog()), timeout=10)
    assert len(requests(up)) == 2

    # a changed password clears that state: the next start updates again
    r.nvram_set(ddns_passwd_5="another")
    assert r.run(["service", "ddns", "stop"]).status == 0
    assert r.run(["service", "ddns", "start"]).status == 0
    wait_for("a new update", lambda: len(requests(up)) == 4)
    wait_for("ddns_success", lambda: r.nvram_get("ddns_passwd_buf") == "another")
    assert r.run(["service", "ddns", "stop"]).status == 0
