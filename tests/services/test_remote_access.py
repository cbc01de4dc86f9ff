"""Remote access against the real daemons: dropbear with an ssh client on the LAN, busybox telnetd
behind the firewall, and the recorded command lines of the daemons Debian does not have."""

import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "firewall"))
import fwhelp  # noqa: E402
from waiting import wait_until

ADMIN = {"http_username": "$1$abcdefgh$notTheFactoryUser", "lan_ipaddr": "192.168.1.1"}
PASSWORD = "s3cret-pw"

SSH = ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=3",
       "-o", "LogLevel=ERROR"]

# A TCP client: prints what the server sends within a second of connecting, or why it could not.
PEEK = """import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)
except OSError as e:
    sys.exit("no connection: %s" % e)
s.settimeout(1)
data = b""
try:
    while b"login" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except OSError:
    pass
print(data.decode("latin-1"))
"""


def factory_hash(which):
    """The factory user or password hash of the build under test."""
    header = Path(os.environ["SM_BUILD"]) / "generated/boot/build_settings.h"
    return re.search(rf'SM_FACTORY_{which}_HASH "([^"]*)"', header.read_text()).group(1)


def lan(sandboxes, connect, **keys):
    """A router (192.168.1.1 on eth0) and a LAN client (192.168.1.2) on one link."""
    router, client = sandboxes(), sandboxes(tree=False, hostname="client")
    connect(router, "eth0", client, "eth0")
    router.run("ip addr add 192.168.1.1/24 dev eth0", check=True)
    client.run("ip addr add 192.168.1.2/24 dev eth0", check=True)
    router.nvram_set({**ADMIN, **keys})
    return router, client


def login_files(router):
    """The router's own login files: root's password is the administrator's, its home /tmp/root."""
    hashed = router.run(["openssl", "passwd", "-1", "-salt", "kxtest12", PASSWORD], check=True).stdout.strip()
    router.nvram_set(http_passwd=hashed)
    router.run(["service", "mkfiles", "start"], check=True)
    # (the host's name service would make up a locked shadow entry for root: the router has files only)
    router.run("ln -sf /tmp/etc/passwd /etc/passwd && rm -f /etc/shadow && sed -i 's/ systemd//' /etc/nsswitch.conf",
               check=True)


def host_key_seen(client):
    r = client.run(["ssh-keyscan", "-T", "2", "-t", "ed25519", "192.168.1.1"])
    return next((line.split(None, 1)[1] for line in r.stdout.splitlines() if "ssh-ed25519" in line), None)


def ssh_key_login(client):
    return client.run(SSH + ["-o", "BatchMode=yes", "-i", "/tmp/id", "root@192.168.1.1", "echo", "in-by-key"],
                      timeout=20)


def ssh_password_login(client):
    client.write("/tmp/askpass", f"#!/bin/sh\necho '{PASSWORD}'\n", mode=0o755)
    return client.run(["setsid", "-w"] + SSH + ["-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                                               "-o", "PreferredAuthentications=password", "root@192.168.1.1",
                                               "echo", "in-by-password"],
                      env={"SSH_ASKPASS": "/tmp/askpass", "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"},
                      timeout=20)


def test_ssh_logins_and_the_stored_host_key(sandboxes, connect):
    router, client = lan(sandboxes, connect, sshd_enable="1", sshd_port="22", sshd_passwd_auth="1",
                         sshd_rsa_host_key="old", sshd_dss_host_key="old")
    login_files(router)
    client.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/tmp/id"], check=True)
    router.nvram_set(sshd_authorized_keys=client.read("/tmp/id.pub").strip())

    router.run(["service", "sshd", "start"], check=True)
    stored = router.nvram_get("sshd_ed25519_host_key")
    assert stored.startswith("-----BEGIN OPENSSH PRIVATE KEY-----")
    assert router.nvram_get("sshd_rsa_host_key") == "" and router.nvram_get("sshd_dss_host_key") == ""
    # the generated key was committed: the committed store holds it
    assert stored.splitlines()[1].encode() in router.read_bytes("/etc/nvram/nvram.bin")
    for path, mode in (("/tmp/root/.ssh", "700"), ("/tmp/root/.ssh/ssh_host_ed25519_key", "600"),
                       ("/tmp/root/.ssh/authorized_keys", "600")):
        assert router.run(["stat", "-c", "%a", path]).stdout.strip() == mode, path
    assert not router.exists("/tmp/root/.ssh/tmp_host_key")

    assert wait_until(lambda: host_key_seen(client))
    first = host_key_seen(client)
    r = ssh_key_login(client)
    assert r.stdout.strip() == "in-by-key", r
    r = ssh_password_login(client)
    assert r.stdout.strip() == "in-by-password", r

    # password logins off: the same host key, keys still let in, the password no more
    router.nvram_set(sshd_passwd_auth="0")
    router.run("cp /etc/nvram/nvram.bin /tmp/committed", check=True)
    router.run(["service", "sshd", "restart"], check=True)
    assert router.nvram_get("sshd_ed25519_host_key") == stored
    assert router.read_bytes("/etc/nvram/nvram.bin") == router.read_bytes("/tmp/committed"), "no second commit"
    assert wait_until(lambda: host_key_seen(client) == first)
    assert ssh_key_login(client).stdout.strip() == "in-by-key"
    r = ssh_password_login(client)
    assert r.status != 0 and "in-by-password" not in r.stdout


def test_ssh_port_must_be_a_number(sandbox):
    sandbox.nvram_set({**ADMIN, "sshd_enable": "1", "sshd_port": "22 -R /tmp/other", "sshd_ed25519_host_key": ""})
    sandbox.run(["service", "sshd", "start"], check=True)
    assert sandbox.run(["pidof", "dropbear"]).status != 0
    assert any("sshd_port is not a port number" in line for line in sandbox.syslog(wait_for="sshd_port"))


@pytest.mark.parametrize("service,process", [("sshd", "dropbear"), ("telnetd", "telnetd")])
def test_factory_credentials_keep_logins_closed(sandbox, service, process):
    sandbox.run("ln -s /bin/busybox /usr/sbin/telnetd", check=True)
    sandbox.nvram_set({"http_username": factory_hash("USER"), "http_passwd": factory_hash("PASSWD"),
                       f"{service}_enable": "1"})
    sandbox.run(["service", service, "start"], check=True)
    assert sandbox.run(["pidof", process]).status != 0
    assert any("factory credentials unchanged" in line for line in sandbox.syslog(wait_for="factory credentials"))


def test_telnet_answers_the_lan_not_the_wan(sandboxes, connect):
    router, client = sandboxes(), sandboxes(tree=False, hostname="client")
    wan = sandboxes(tree=False, hostname="isp")
    fwhelp.setup_router(router, wan_peer=False, telnetd_enable="1", **ADMIN)
    connect(router, "eth0", client, "eth0")
    connect(router, "eth1", wan, "eth0")
    router.run("ip link set eth0 master br0 && ip addr add 10.0.0.2/24 dev eth1", check=True)
    client.run("ip addr add 192.168.1.2/24 dev eth0", check=True)
    wan.run("ip addr add 10.0.0.1/24 dev eth0", check=True)
    router.run("ln -s /bin/busybox /usr/sbin/telnetd", check=True)
    fwhelp.start(router)

    router.run(["service", "telnetd", "start"], check=True)
    assert wait_until(lambda: router.run(["pidof", "telnetd"]).status == 0), router.run("grep -i telnet /sandbox/syslog.log").stdout
    r = client.run(["python3", "-c", PEEK, "192.168.1.1", "23"], timeout=15)
    assert "login" in r.stdout, r
    r = wan.run(["python3", "-c", PEEK, "10.0.0.2", "23"], timeout=15)
    assert r.status != 0 and "no connection" in r.stderr, r


def test_mactelnetd_users_file(sandboxes):
    sb = sandboxes(record=["mactelnetd"])
    sb.nvram_set(mactelnetd_enable="1", mactelnetd_passwd="pw:1")
    sb.run(["service", "mactelnetd", "start"], check=True)
    assert ["mactelnetd", "-n"] in sb.records()
    assert sb.read("/tmp/mactelnetd.users") == "root:pw:1\n"
    assert sb.run(["stat", "-c", "%a", "/tmp/mactelnetd.users"]).stdout.strip() == "600"
    # a line break would add a user of the attacker's choosing
    sb.clear_records()
    sb.nvram_set(mactelnetd_passwd="pw\nadmin:x")
    sb.run(["service", "mactelnetd", "start"], check=True)
    assert sb.records("mactelnetd") == []


@pytest.mark.parametrize("keys,argv", [
    ({"http_enable": "1", "https_enable": "1", "http_lanport": "80", "https_lanport": "443"},
     ["httpd", "-n", "-S", "-p", "80", "-m", "443"]),
    ({"http_enable": "1", "https_enable": "0", "http_lanport": ""}, ["httpd", "-n"]),
    ({"http_enable": "0", "https_enable": "1", "https_lanport": "8443"}, ["httpd", "-S", "-m", "8443"]),
    ({"http_enable": "0", "https_enable": "0"}, None),
    ({"http_enable": "1", "https_enable": "0", "http_lanport": "80;reboot"}, None),
])
def test_httpd_command_line(sandboxes, keys, argv):
    sb = sandboxes(record=["httpd"])
    sb.nvram_set(keys)
    sb.run(["service", "httpd", "start"], check=True)
    assert sb.records("httpd") == ([argv] if argv else [])
