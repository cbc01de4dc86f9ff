"""The user's web server: Debian's lighttpd checks the generated configuration (-tt) and serves
the document root over plain HTTP and TLS; values that would break the file keep it from starting."""


import pytest
from waiting import wait_until

CONF = "/tmp/lighttpd.conf"


def test_serves_the_document_root_over_http_and_tls(sandbox):
    sb = sandbox
    sb.nvram_set(lighttpd_enable="1", lighttpd_wan="0", lan_ipaddr="127.0.0.1", lighttpd_port="8081",
                 lighttpd_sslport="8443", lighttpd_root="/jffs/www")
    get = ["curl", "-sk", "-o", "/dev/stdout", "-w", " %{http_code}"]
    # no certificate yet: the server still starts, without its TLS socket
    sb.run(["service", "lighttpd", "start"], check=True)
    sb.write("/jffs/www/index.html", "hello\n")
    sb.write("/jffs/www/secret.inc", "x\n")
    assert wait_until(lambda: sb.run(get + ["http://127.0.0.1:8081/"]).stdout == "hello\n 200"), \
        sb.run("cat /tmp/lighttpd/logs/error.log").stdout
    assert '$SERVER["socket"]' not in sb.read(CONF)

    sb.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout /tmp/k.pem -out /tmp/c.pem -days 1 -subj /CN=gw "
           "2>/dev/null && cat /tmp/k.pem /tmp/c.pem > /etc/host.pem", check=True)
    sb.run(["service", "lighttpd", "start"], check=True)
    check = sb.run(["lighttpd", "-tt", "-f", CONF])
    assert check.status == 0, check
    # only the notices about modules this Debian version replaced or wants named
    assert all("Warning" in line or "DEPRECATED" in line for line in check.stderr.splitlines()), check.stderr
    assert wait_until(lambda: sb.run(get + ["https://127.0.0.1:8443/"]).stdout == "hello\n 200")
    assert sb.run(get + ["http://127.0.0.1:8081/"]).stdout == "hello\n 200"
    assert sb.run(get + ["http://127.0.0.1:8081/secret.inc"]).stdout.endswith(" 403")
    assert sb.exists("/tmp/lighttpd/logs/access.log")
    sb.run(["service", "lighttpd", "stop"], check=True)
    assert sb.run(["pidof", "lighttpd"]).status != 0


# keys beyond lighttpd_enable=1 -> a line the file must hold, or None: not started at all
CASES = [
    ({"lighttpd_wan": "1"}, 'server.bind = "0.0.0.0"\n'),
    ({"lighttpd_wan": "0"}, 'server.bind = "192.168.1.1"\n'),
    ({"lighttpd_wan": "0", "lan_ipaddr": "192.168.1.1\nserver.port = 25"}, None),   # never every address
    ({"lighttpd_port": "81\nserver.port = 25"}, None),
    ({"lighttpd_port": "0"}, None),
    ({"lighttpd_root": '/jffs/www"\nserver.port = 25\n#'}, None),
    ({"lighttpd_root": "www"}, None),
    # a bad TLS port leaves out only the TLS socket
    ({"lighttpd_sslport": "8443\nssl.engine = \"disable\""}, 'server.port = 81\n'),
]


@pytest.mark.parametrize("keys,line", CASES)
def test_values_checked_by_type(sandboxes, keys, line):
    sb = sandboxes(record=["lighttpd"])
    sb.write("/etc/host.pem", "(the certificate)\n")
    sb.nvram_set({"lighttpd_enable": "1", "lighttpd_wan": "0", "lan_ipaddr": "192.168.1.1", "lighttpd_port": "81",
                  "lighttpd_sslport": "8443", "lighttpd_root": "/jffs/www", **keys})
    sb.run(["service", "lighttpd", "start"], check=True)
    if line is None:
        assert sb.records() == [] and not sb.exists(CONF)
        return
    conf = sb.read(CONF)
    assert line in conf and conf.count("server.port") == 1
    assert ('$SERVER["socket"]' in conf) == ("\n" not in keys.get("lighttpd_sslport", ""))
    assert sb.records() == [["lighttpd", "-f", CONF]]
    assert sb.exists("/jffs/www") and sb.exists("/tmp/lighttpd/logs")


def test_user_copy_on_flash_is_started_with(sandboxes):
    sb = sandboxes(record=["lighttpd"])
    sb.write("/jffs/etc/lighttpd.conf", "server.port = 82\n")
    sb.nvram_set(lighttpd_enable="1", lan_ipaddr="192.168.1.1", lighttpd_port="81", lighttpd_root="/jffs/www")
    sb.run(["service", "lighttpd", "start"], check=True)
    assert sb.records() == [["lighttpd", "-f", "/jffs/etc//lighttpd.conf"]]
    assert sb.read("/jffs/etc/lighttpd.conf") == "server.port = 82\n", "the user's copy is never overwritten"
    sb.nvram_set(lighttpd_enable="0")
    sb.run(["service", "lighttpd", "start"], check=True)
    assert len(sb.records()) == 1, "disabled: nothing started"
