"""The router's OpenVPN server for real: Debian's openvpn as a remote client on the WAN side connects
with a certificate and a user name and password checked by the router's quickAuth.sh; a wrong password
(also one that matches as a pattern) is refused."""

import subprocess

import pytest

from ovpn_peer import dev_addr, make_pki, wait_for

WAN_ADDR = "172.32.0.5"
USERS = "alice=s3cr*t bob=pa$$w0rd"

CLIENT_CONF = """client
dev tun9
proto udp
remote {wan} 1194
nobind
ca /etc/ovpn/ca.crt
cert /etc/ovpn/client.crt
key /etc/ovpn/client.key
tls-crypt /etc/ovpn/ta.key
remote-cert-tls server
auth-user-pass /etc/ovpn/pass
verb 3
"""


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def net(sandboxes, connect, pki):
    remote = sandboxes(tree=False, hostname="remote")
    router = sandboxes()
    connect(remote, "eth0", router, "eth1")
    remote.run(["ip", "addr", "add", "172.32.0.1/24", "dev", "eth0"], check=True)
    router.run(["ip", "addr", "add", f"{WAN_ADDR}/24", "dev", "eth1"], check=True)
    for name in ("ca.crt", "client.crt", "client.key", "ta.key"):
        remote.write(f"/etc/ovpn/{name}", pki[name], mode=0o600)
    remote.write("/etc/ovpn/client.conf", CLIENT_CONF.format(wan=WAN_ADDR))
    router.nvram_set(openvpn_enable="1", openvpn_onwan="0", openvpn_switch="1", openvpn_port="1194",
                     openvpn_proto="udp", openvpn_tuntap="tun", openvpn_net="10.9.0.0",
                     openvpn_tunmask="255.255.255.0", openvpn_ca=pki["ca.crt"], openvpn_crt=pki["server.crt"],
                     openvpn_key=pki["server.key"], openvpn_tlsauth=pki["ta.key"], openvpn_tls_btn="1",
                     openvpn_dh_btn="1", openvpn_enuserpass="1", openvpn_userpassnum="5", openvpn_userpass=USERS,
                     openvpn_mit="1", openvpn_allowcnwan="1", wan_proto="static", wan_ifname="eth1",
                     lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")
    return remote, router


def connect_client(remote, user, password, wait=True):
    remote.write("/etc/ovpn/pass", f"{user}\n{password}\n", mode=0o600)
    remote.run(["rm", "-f", "/tmp/client.log"])
    p = remote.popen(["openvpn", "--config", "/etc/ovpn/client.conf", "--log", "/tmp/client.log"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p


def client_log(remote):
    return remote.read("/tmp/client.log") if remote.exists("/tmp/client.log") else ""


def test_remote_client_connects(net):
    remote, r = net
    assert r.run(["service", "openvpnserversys", "start"]).status == 0
    assert r.run(["pidof", "openvpnserver"]).stdout.strip()
    assert r.run(["stat", "-c", "%a", "/tmp/openvpn/openvpn-auth"]).stdout.strip() == "600"
    assert r.read("/tmp/openvpn/openvpn-auth") == "alice s3cr*t\nbob pa$$w0rd\n"

    # a password that matches only as a pattern, then a wrong user: refused
    for user, pw in (("alice", "s3crXXt"), ("carol", "s3cr*t"), ("bob", "pa")):
        p = connect_client(remote, user, pw)
        try:
            wait_for("the refusal", lambda: "AUTH_FAILED" in client_log(remote), timeout=15)
        except AssertionError:
            raise AssertionError(client_log(remote) + "\n".join(r.syslog()[-30:]))
        p.kill()
        p.wait()
        assert dev_addr(remote, "tun9") is None

    p = connect_client(remote, "bob", "pa$$w0rd")
    try:
        addr = wait_for("the tunnel", lambda: dev_addr(remote, "tun9"), timeout=15)
        assert addr.startswith("10.9.0.")
        assert dev_addr(r, "tun2") == "10.9.0.1"
        assert remote.run(["busybox", "ping", "-c", "1", "-W", "2", "10.9.0.1"]).status == 0
        # the route-up hook ran: the firewall fragment with the checked values, DNS on the tunnel
        wait_for("route-up", lambda: r.exists("/tmp/openvpnsrv_fw.sh"))
        assert "-s 10.9.0.0/255.255.255.0 -o eth1 -j MASQUERADE" in r.read("/tmp/openvpnsrv_fw.sh")
        assert r.nvram_get("dnsmasq_addifvpn") == "tun2"
    finally:
        p.kill()
        p.wait()
    assert r.run(["service", "openvpnserversys", "stop"]).status == 0
    assert not r.exists("/tmp/openvpn/openvpn-auth") and not r.exists("/tmp/openvpn/key.pem")
