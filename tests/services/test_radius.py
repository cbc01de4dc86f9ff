"""The RADIUS server with its generated files: the server's own check, certificates that verify
against their authority, and a real Access-Request from a configured client in another namespace."""

import pytest

# The installed tree laid out as the firmware has it (the configuration directly under
# /etc/freeradius, accounting on its own port, the server running as root), and the daemon's name.
FIRMWARE_TREE = r"""
cp -a /etc/freeradius/3.0 /tmp/fr && rm -rf /etc/freeradius && mv /tmp/fr /etc/freeradius
sed -i '/^[[:space:]]*\(user\|group\) = /d' /etc/freeradius/radiusd.conf
perl -0pi -e 's/port = 0(\n\ttype = acct)/port = 1813$1/g' /etc/freeradius/sites-available/default
mkdir -p /var/log/freeradius /var/run/freeradius /usr/local/sbin && ln -s /usr/sbin/freeradius /usr/local/sbin/radiusd
"""
TREE = "/jffs/etc/freeradius"
USERS = "1\talice\tpw-one\t0\t0\t0\t1\n1\tbob\tpw two\t100\t50\t40000\t1\n1\tev\"il\tx\t0\t0\t0\t1\n0\toff\tx\t0\t0\t0\t1"
CLIENTS = "1\t10.7.0.2\ts3cret\n1\t10.7.0.9 }\tx\n0\t10.7.0.3\tother"


@pytest.fixture
def server(sandboxes, connect):
    sb = sandboxes()
    sb.run(FIRMWARE_TREE, check=True)
    sb.nvram_set(radius_enabled="1", radius_clients=CLIENTS, radius_users=USERS)
    peer = sandboxes(tree=False, hostname="ap")
    connect(sb, "eth0", peer, "eth0")
    sb.run("ip addr add 10.7.0.1/24 dev eth0", check=True)
    peer.run("ip addr add 10.7.0.2/24 dev eth0", check=True)
    return sb, peer


def test_server_answers_a_configured_client_with_the_configured_user(server):
    sb, peer = server
    sb.run(["service", "freeradius", "start"], check=True)
    r = sb.run(["freeradius", "-XC", "-d", TREE])
    assert r.status == 0, r.stdout[-3000:]
    certs = f"{TREE}/certs"
    assert sb.run(["openssl", "verify", "-CAfile", f"{certs}/ca.pem", f"{certs}/server.pem"]).stdout.endswith(": OK\n")
    subject = sb.run(["openssl", "x509", "-noout", "-subject", "-in", f"{certs}/server.pem"]).stdout
    assert "CN = Korvex FreeRadius Certificate" in subject and "C = DE" in subject
    for f in ("clients.conf", "mods-config/files/authorize", "certs/ca.cnf", "certs/server.cnf"):
        assert sb.run(["stat", "-c", "%a", f"{TREE}/{f}"]).stdout == "600\n", f
    clients = sb.read(f"{TREE}/clients.conf")
    assert clients == ("$INCLUDE clients.manual\nclient 10.7.0.2 {\n\tipaddr = 10.7.0.2\n\tsecret = s3cret\n"
                       "\tshortname = Korvex-RADIUS\n}\n")
    assert "ev\"il" not in sb.read(f"{TREE}/mods-config/files/authorize")
    assert "port = 1812" in sb.read(f"{TREE}/sites-available/default")

    def radtest(user, pw):
        return peer.run(["radtest", user, pw, "10.7.0.1", "0", "s3cret"], timeout=30).stdout

    assert "Access-Accept" in radtest("alice", "pw-one")
    out = radtest("bob", "pw two")
    assert "Access-Accept" in out and "WISPr-Bandwidth-Max-Down = 102400" in out
    assert "Access-Reject" in radtest("alice", "wrong")

    # a second start replaces the running server: one process, the new user known
    sb.nvram_set(radius_users="1\tcarol\tpw3\t0\t0\t0\t1")
    sb.run(["service", "freeradius", "start"], check=True)
    assert len(sb.run(["pgrep", "-x", "radiusd"]).stdout.split()) == 1
    assert "Access-Accept" in radtest("carol", "pw3")


def test_disabled_or_no_room_starts_nothing(server):
    sb, _ = server
    sb.nvram_set(radius_enabled="0")
    sb.run(["service", "freeradius", "start"], check=True)
    assert not sb.exists(TREE)
    sb.run("mount -t tmpfs -o size=4m tmpfs /jffs", check=True)
    sb.nvram_set(radius_enabled="1")
    sb.run(["service", "freeradius", "start"], check=True)
    assert not sb.exists(TREE) and sb.run(["pgrep", "-x", "radiusd"]).status != 0


def test_no_second_generation_while_one_runs(server):
    sb, _ = server
    sb.run("mkdir -p /usr/local/bin && cp /bin/sleep /usr/local/bin/openssl", check=True)
    p = sb.popen(["/usr/local/bin/openssl", "30"])
    try:
        sb.nvram_set(cert_running="1")
        sb.run(["service", "gen_radius_cert", "start"], check=True)
        assert not sb.exists(f"{TREE}/certs/server.cnf")
    finally:
        p.kill()
