"""Mobile broadband status services, with the modem tools as stand-ins printing canned output."""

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
