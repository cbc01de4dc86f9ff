"""Mobile broadband: the modem start and the status services, with the modem tools as stand-ins
printing canned output."""

import time

import pytest

SIGNAL = '{"type":"lte","rssi":-67,"rsrq":-9,"rsrp":-95,"snr":12.4}\n'


def test_check_qmi_reads_the_signal_report(sandbox):
    sb = sandbox
    sb.write("/tmp/qmi-clientid", "7")
    sb.canned("uqmi", SIGNAL)
    assert sb.run(["service", "check_qmi", "start"]).status == 0
    assert sb.nvram_get("wan_3g_signal") == "RSSI: -67 / RSRQ: -9"
    assert sb.nvram_get("wan_3g_mode") == "lte"
    # the report is no data status: not connected
    assert sb.read("/tmp/qmistatus") == "0\n"
    calls = sb.records("uqmi")
    assert calls[0] == ["uqmi", "-d", "/dev/cdc-wdm0", "--set-client-id", "wds,7", "--keep-client-id", "wds",
                        "--get-data-status"]
    assert calls[1][-1] == "--get-signal-info"


@pytest.mark.parametrize("report,signal", [('{"type":"wcdma","rssi":-71}', "RSSI: -71"),
                                           ("error: no device", "kept")])
def test_check_qmi_partial_or_broken_report(sandbox, report, signal):
    sandbox.write("/tmp/qmi-clientid", "7\n")
    sandbox.nvram_set(wan_3g_signal="kept")
    sandbox.canned("uqmi", report)
    sandbox.run(["service", "check_qmi", "start"])
    assert sandbox.nvram_get("wan_3g_signal") == signal


@pytest.mark.parametrize("clientid", [None, "7; reboot", "wds"])
def test_check_qmi_without_a_numeric_client_id(sandbox, clientid):
    if clientid is not None:
        sandbox.write("/tmp/qmi-clientid", clientid)
    sandbox.run(["service", "check_qmi", "start"])
    assert sandbox.read("/tmp/qmistatus") == "0\n"
    assert sandbox.records("uqmi") == []


def test_sierra_status_services(sandboxes):
    sb = sandboxes(record=("/etc/comgt/sierrastatus.sh",))
    sb.nvram_set({"3gcontrol": "/dev/ttyUSB2"})
    sb.run(["service", "check_sierradirectip", "start"], check=True)
    sb.run(["service", "check_sierrappp", "start"], check=True)
    assert [r[1:] for r in sb.records()] == [["/dev/ttyUSB2", "dip"], ["/dev/ttyUSB2"]]


@pytest.fixture
def modem(sandboxes):
    sb = sandboxes(record=("udhcpc", "/sbin/redial"))
    sb.nvram_set(wan_proto="3g", wan_ifname="eth1", lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0",
                 usb_enable="1")
    return sb


def dial_records(sb):
    """What reaches the modem or dials: comgt scripts other than the hang-up, pppd, the DHCP client."""
    comgt = [r for r in sb.records("comgt") if "/etc/comgt/hangup-dip.comgt" not in r]
    return comgt + sb.records("pppd") + sb.records("udhcpc")


DIP = "control=/dev/ttyUSB2\ndata=sierradirectip\n"


def test_direct_ip_dials_with_a_clean_apn_and_login(modem):
    modem.write("/tmp/3g_modem", DIP)
    modem.nvram_set(wan_apn="internet.example", ppp_username="web", ppp_passwd="s3cret")
    assert modem.run(["service", "wan_boot", "start"]).status == 0
    scripts = [r[-1] for r in modem.records("comgt")]
    for script in ("/etc/comgt/dip-apn.comgt", "/etc/comgt/dip-auth.comgt", "/etc/comgt/dial-dip.comgt"):
        assert script in scripts, script
    deadline = time.monotonic() + 5   # the client is started in the background
    while not modem.records("udhcpc") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [r[:3] for r in modem.records("udhcpc")] == [["udhcpc", "-i", "wwan0"]]


# comgt pastes these values into a quoted AT command: a quote, backslash or line break would end it
# and add a command of the value's choosing
@pytest.mark.parametrize("modem_file, keys", [
    (DIP, dict(wan_apn='internet"\r\nAT+CFUN=0\r\nAT+CGDCONT=1,"IP","x')),
    (DIP, dict(wan_apn="internet", ppp_username="web", ppp_passwd='s3cret"\nAT+CFUN=0')),
    (DIP, dict(wan_apn="internet", ppp_username='web\\"s3cret', ppp_passwd="s3cret")),
    ("control=/dev/ttyUSB2\ndata=/dev/ttyUSB0\n", dict(wan_apn="apn\\")),
])
def test_value_that_would_break_the_modem_command_is_refused(modem, modem_file, keys):
    modem.write("/tmp/3g_modem", modem_file)
    modem.nvram_set(keys)
    modem.run(["service", "wan_boot", "start"])
    assert dial_records(modem) == []
    log = modem.syslog(wait_for="refused")
    assert any("not dialling" in line for line in log)
    assert not any("s3cret" in line or "CFUN" in line for line in log)


# A modem tool that answers by its command: a client id, a registration, a connected session.
FAKE_UQMI = """#!/bin/sh
echo "$*" >> /tmp/uqmi.calls
case "$*" in
*--get-client-id*) echo 7 ;;
*--get-serving-system*) echo '{"registration": "registered"}' ;;
*--get-data-status*) echo '"connected"' ;;
esac
"""


def test_qmi_link_connects_and_starts_the_client(sandboxes):
    sb = sandboxes(record=("udhcpc", "/sbin/redial", "sleep"))
    sb.write("/sandbox/fake/uqmi", FAKE_UQMI, mode=0o755)
    sb.run("ln -sf /sandbox/fake/uqmi /usr/sbin/uqmi && ln -sf /sandbox/fake/uqmi /sandbox/bin/uqmi && "
           "ip link add wwan0 type veth peer name wwan0p", check=True)
    sb.write("/tmp/3g_modem", "control=qmi\ndata=qmi\n")
    sb.write("/tmp/qmi-clientid", "3")
    sb.nvram_set(wan_proto="3g", usb_enable="1", wan_roaming="1", wan_conmode="6", wan_pin="1234",
                 wan_apn="internet.example", ppp_username="web", ppp_passwd="s3cret", ppp_redialperiod="30",
                 lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")
    r = sb.run(["service", "wan_boot", "start"])
    assert r.status == 0, r.stderr
    calls = sb.read("/tmp/uqmi.calls").splitlines()
    d = "-d /dev/cdc-wdm0 "
    assert calls[:5] == [d + "--set-client-id wds,3 --release-client-id wds", d + "--set-network-roaming any",
                         d + "--set-network-modes lte", d + "--verify-pin1 1234", d + "--get-client-id wds"]
    # the connect script: registered at once, then the session with the login from its environment
    assert d + "--set-client-id wds,7 --keep-client-id wds --get-serving-system" in calls
    assert (d + "--set-client-id wds,7 --start-network --apn internet.example --auth-type both "
            "--username web --password s3cret --keep-client-id wds") in calls
    assert sb.read("/tmp/qmi-clientid") == "7"
    assert sb.run(["stat", "-c", "%a", "/tmp/qmi-connect.sh"]).stdout.strip() == "700"
    assert "s3cret" not in sb.read("/tmp/qmi-connect.sh")
    assert sb.read("/tmp/qmistatus").strip() == "1"
    assert "UP" in sb.run(["ip", "link", "show", "wwan0"], check=True).stdout
    deadline = time.monotonic() + 5
    while not (sb.records("udhcpc") and sb.records("redial")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [c[:3] for c in sb.records("udhcpc")] == [["udhcpc", "-i", "wwan0"]]
    assert sb.records("redial") == [["redial", "30"]]


def test_dialup_link_writes_the_options_and_dials_on_the_second_profile(modem):
    modem.write("/tmp/3g_modem", "control=/dev/ttyUSB2\ndata=/dev/ttyUSB0\n")
    modem.nvram_set(wan_select="2", wan_apn_2="apn.two", wan_dial_2="7", ppp_username_2="web",
                    ppp_passwd_2="pw2", wan_apn="apn.one", mtu_enable="1", wan_mtu="1400", ppp_redialperiod="30")
    r = modem.run(["service", "wan_boot", "start"])
    assert r.status == 0, r.stderr
    assert modem.records("comgt") == [["comgt", "-s", "-d", "/dev/ttyUSB2", "APN"]]
    assert modem.read("/tmp/ppp/options.pppoe") == (
        "chap-secrets /tmp/ppp/chap-secrets\npap-secrets /tmp/ppp/pap-secrets\n"
        "defaultroute\nusepeerdns\nnoipdefault\nnoauth\nipcp-max-failure 30\nmtu 1400\nmru 1400\ncrtscts\n460800\n"
        "connect \"rm -f /tmp/comgt.out; set -C; COMGTDIAL='*99***1#' /usr/sbin/comgt -s -d /dev/ttyUSB0 "
        "/etc/comgt/dial.comgt >/tmp/comgt.out 2>&1\"\n"
        "user 'web'\npassword 'pw2'\n/dev/ttyUSB0\n")
    for f in ("/tmp/ppp/options.pppoe", "/tmp/ppp/chap-secrets", "/tmp/ppp/pap-secrets"):
        assert modem.run(["stat", "-c", "%a", f]).stdout.strip() == "600", f
    assert modem.read("/tmp/ppp/chap-secrets") == '"web" * "pw2" *\n'
    assert modem.records("pppd") == [["pppd", "file", "/tmp/ppp/options.pppoe"]]
    assert modem.records("redial") == [["redial", "30"]]
