"""The services that each start one daemon, through the dispatcher: their conditions and command
lines (the daemons are recorded: Debian has none of them), and snmpd's configuration with the real
agent answering from the LAN."""


import pytest
from waiting import wait_until

DAEMONS = ["upnp", "lld2d", "wol", "nstxd", "process_monitor", "watchdog", "notifier", "iptqueue", "ttraff",
           "resetbutton", "p910nd", "mknod", "ubusd", "snmpd", "avahi-daemon"]

# service, keys, what its start runs (None: nothing)
ROWS = [
    ("upnp", {"wan_proto": "dhcp", "wan_ifname": "eth1", "upnp_enable": "1"}, [["upnp", "-D", "-W", "eth1"]]),
    ("upnp", {"wan_proto": "disabled", "upnp_enable": "1"}, None),
    ("upnp", {"wan_proto": "dhcp", "wan_ifname": "eth1;reboot", "upnp_enable": "1"}, None),
    ("lltd", {"lltd_enabled": "1", "lan_ifname": "br0"}, [["lld2d", "br0"]]),
    ("lltd", {"lltd_enabled": "0", "lan_ifname": "br0"}, None),
    ("wol", {"wol_enable": "1"}, [["wol"]]),
    ("wol", {"wol_enable": "0"}, None),
    ("nstxd", {"nstxd_enable": "1"}, [["nstxd"]]),
    ("nstxd", {}, None),
    ("process_monitor", {}, [["process_monitor"]]),
    ("process_monitor", {"pmonitor_enable": "0"}, None),
    ("watchdog", {"disable_watchdog": "0"}, [["watchdog"]]),
    ("watchdog", {"disable_watchdog": "1"}, None),
    ("notifier", {"warn_enabled": "1"}, [["notifier"]]),
    ("notifier", {}, None),
    ("iptqueue", {"iptqueue_enable": "1"}, [["iptqueue"]]),
    ("iptqueue", {"iptqueue_enable": "0"}, None),
    ("ttraff", {"ttraff_enable": "1", "ttraff_iface": "", "wan_proto": "dhcp"}, [["ttraff"]]),
    ("ttraff", {"ttraff_enable": "1", "ttraff_iface": "", "wan_proto": "disabled"}, None),
    ("ttraff", {"ttraff_enable": "1", "ttraff_iface": "eth2", "wan_proto": "disabled"}, [["ttraff"]]),
    ("ttraff", {"ttraff_enable": "1", "ttraff_iface": "", "wan_proto": "dhcp", "wlan0_mode": "wet"}, None),
    ("resetbutton", {}, [["resetbutton"]]),
    ("printer", {"usb_enable": "1", "usb_printer": "1"},
     [["mknod", "/dev/lp0", "c", "180", "0"], ["mknod", "/dev/lp1", "c", "180", "1"],
      ["mknod", "/dev/lp2", "c", "180", "2"], ["p910nd", "-f", "/dev/lp0", "0"]]),
    ("printer", {"usb_enable": "1", "usb_printer": "0"}, None),
    ("ubus", {}, [["ubusd"]]),
]


@pytest.mark.parametrize("service,keys,runs", ROWS)
def test_start_condition_and_command(sandboxes, service, keys, runs):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set(keys)
    sb.run(["service", service, "start"], check=True)
    if service == "ubus":   # started in the background
        wait_until(lambda: sb.records())
    assert sb.records() == (runs or [])


def test_upnp_running_is_only_signalled(sandbox):
    sandbox.write("/tmp/bin/upnp", "#!/bin/sh\ntrap 'echo usr1 >> /tmp/signalled' USR1\n"
                  "while :; do sleep 0.05; done\n", mode=0o755)
    sandbox.popen(["/tmp/bin/upnp"])
    # (a script: pgrep finds it by its name, where pidof looks for programs only)
    assert wait_until(lambda: sandbox.run(["pgrep", "-x", "upnp"]).status == 0)
    sandbox.nvram_set(wan_proto="dhcp", wan_ifname="eth1", upnp_enable="1")
    sandbox.run(["service", "upnp", "start"], check=True, env={"PATH": "/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin"})
    assert wait_until(lambda: sandbox.exists("/tmp/signalled"))
    assert len(sandbox.run(["pgrep", "-x", "upnp"]).stdout.split()) == 1, "no second daemon"


def test_zabbix_runs_its_startup_script(sandbox):
    sandbox.write("/etc/config/zabbix.startup", "echo started > /tmp/zabbix-ran\n")
    sandbox.nvram_set(zabbix_enable="1")
    sandbox.run(["service", "zabbix", "start"], check=True)
    assert sandbox.read("/tmp/zabbix-ran") == "started\n"
    assert any("zabbix successfully started" in line for line in sandbox.syslog(wait_for="zabbix"))


def test_sfe_modes(sandbox):
    sandbox.nvram_set(sfe="1")
    sandbox.run(["service", "sfe", "start"], check=True)
    # this kernel has no loadable modules (no /proc/modules): the engine is built in or absent, and no
    # insmod is tried (on a kernel with modules, those already loaded are skipped: unit tests)
    assert sandbox.records("insmod") == []
    assert any("shortcut forwarding engine successfully started" in line
               for line in sandbox.syslog(wait_for="shortcut forwarding"))


def test_speedchecker_gets_its_settings_as_environment(sandbox):
    # a client that keeps the environment it was given
    sandbox.write("/sandbox/bin/scc", "#!/bin/sh\nenv | grep ^SCC_ | sort > /tmp/scc.env\n", mode=0o755)
    sandbox.nvram_set(speedchecker_enable="1", speedchecker_uuid="u-1'$(touch /tmp/pwned)'", os_version="7",
                      wan_proto="dhcp", wan_ifname="eth1")
    sandbox.run(["service", "speedchecker", "start"], check=True, env={"KX_BOARD": "pc; reboot"})
    assert wait_until(lambda: sandbox.exists("/tmp/scc.env"))
    env = dict(line.split("=", 1) for line in sandbox.read("/tmp/scc.env").splitlines())
    assert env["SCC_JID"].startswith("u-1'$(touch /tmp/pwned)'@") and env["SCC_JID"].endswith("|korvex|7")
    assert env["SCC_STATS_IF"] == "eth1" and env["SCC_RNAME"] == "pc; reboot" and env["SCC_SRV"]
    assert not sandbox.exists("/tmp/pwned")
    assert sandbox.nvram_get("speedchecker_uuid2"), "the identities were made first"


def test_snmpd_answers_from_the_lan(sandboxes, connect):
    router, client = sandboxes(), sandboxes(tree=False, hostname="client")
    connect(router, "eth0", client, "eth0")
    router.run("ip addr add 192.168.1.1/24 dev eth0", check=True)
    client.run("ip addr add 192.168.1.2/24 dev eth0", check=True)
    # the router has no system-wide agent configuration (Debian's would listen on the loopback only)
    router.run("rm -f /etc/snmp/snmpd.conf", check=True)
    router.nvram_set(snmpd_enable="1", snmpd_syslocation="attic", snmpd_sysname="gw", snmpd_syscontact="",
                     snmpd_rocommunity="public", snmpd_rwcommunity="private\nextend evil /bin/touch /tmp/pwned")
    router.run(["service", "snmp", "start"], check=True)
    conf = router.read("/tmp/snmp/snmpd.conf")
    assert conf == ("syslocation attic\nsysname gw\nrocommunity public\n"
                    "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n")
    get = ["snmpget", "-v2c", "-c", "public", "-Ovq", "-t", "1", "-r", "1", "192.168.1.1",
           ".1.3.6.1.2.1.1.6.0", ".1.3.6.1.2.1.1.5.0"]   # sysLocation, sysName (Debian ships no MIB files)
    assert wait_until(lambda: client.run(get).status == 0), (client.run(get), router.run("pidof snmpd; grep -i snmp /sandbox/syslog.log").stdout)
    assert client.run(get).stdout.split() == ['"attic"', '"gw"']

    # a changed setting reaches the running agent by a reload
    pid = router.run(["pidof", "snmpd"]).stdout.strip()
    router.nvram_set(snmpd_syslocation="cellar")
    router.run(["service", "snmp", "start"], check=True)
    assert router.run(["pidof", "snmpd"]).stdout.strip() == pid
    assert wait_until(lambda: client.run(get).stdout.split()[:1] == ['"cellar"'])


def test_snmp_with_empty_texts_writes_the_fixed_lines(sandboxes):
    sb = sandboxes(record=["snmpd"])
    sb.nvram_set(snmpd_enable="1")
    sb.run(["service", "snmp", "start"], check=True)
    assert sb.read("/tmp/snmp/snmpd.conf") == "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n"
    assert sb.records("snmpd") == [["snmpd", "-c", "/tmp/snmp/snmpd.conf"]]


def test_mdns_configuration_and_published_file_server(sandboxes):
    sb = sandboxes(record=["avahi-daemon"])
    sb.nvram_set(mdns_enable="1", router_name="gw", mdns_domain="local", ipv6_enable="1", mdns_reflector="1",
                 mdns_interfaces="br0 eth0,x br1", lan_ipaddr="192.168.1.1", samba3_enable="1")
    sb.run(["service", "mdns", "start"], check=True)
    conf = sb.read("/tmp/mdns.conf")
    assert conf.startswith("[server]\nhost-name=gw\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n")
    assert "\nallow-interfaces=br0,br1\n" in conf and "\nenable-reflector=yes\n" in conf
    assert "<name replace-wildcards=\"yes\">SAMBA on %h</name>" in sb.read("/tmp/avahi/services/smb.service")
    assert sb.records() == [["avahi-daemon", "-D", "-f", "/tmp/mdns.conf", "--no-drop-root"]]
    sb.run(["service", "mdns", "stop"], check=True)
    assert not sb.exists("/tmp/avahi/services/smb.service")
