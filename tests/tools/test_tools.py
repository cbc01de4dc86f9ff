"""The command-line tools as scripts run them: outputs, messages and exit statuses."""
import time

import pytest

IPFMT_USAGE = ("ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint options:\n"
               "        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : netmask\n\n")


@pytest.mark.parametrize("argv, status, out, err", [
    (["ipfmt"], 0, IPFMT_USAGE + "\n", ""),
    (["ipfmt", "b", "10.0.0.5", "255.255.255.0"], 0, "10.0.0.255\n", ""),
    (["ipfmt", "n", "192.168.1.77/24"], 0, "192.168.1.0\n", ""),
    (["ipfmt", "N", "192.168.1.77/20"], 0, "255.255.240.0\n", ""),
    (["ipfmt", "c", "192.168.1.77/24"], 0, "192.168.1.77/24\n", ""),
    (["ipfmt", "c", "10.1.2.3", "255.0.0.0"], 0, "10.1.2.3/8\n", ""),
    (["ipfmt", "b", "192.168.1.77/40"], 1, "", "invalid cidr string\n"),
    (["ipfmt", "b", "10.0.0.x", "255.0.0.0"], 1, "", "invalid address\n"),
    (["ipfmt", "b", "10.0.0.1", "255.0.0"], 1, "", "invalid netmask\n"),
    # ones that are not one run name no network
    (["ipfmt", "c", "10.0.0.1", "255.0.255.0"], 1, "", "invalid netmask\n"),
    (["getmask", "255.0.255.0"], 0, "0", ""),
    (["ipfmt", "x", "10.0.0.1/8"], 1, "", "invalid option\n" + IPFMT_USAGE),
    (["getmask", "255.255.252.0"], 0, "22", ""),
    (["getmask"], 1, "", "getmask <netmask>\n"),
    (["get_nfmark", "QOS", "10"], 0, "0x14000/0x7fe000\n", ""),
    (["get_nfmark", "FORWARD", "1"], 0, "0x1/0x1\n", ""),
    (["get_nfmark", "QOS"], 1, "",
     "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n\teg: get_nfmark QOS 10\n"),
    (["getipmask", "lo"], 0, "127.0.0.1/8", ""),
    (["getipmask"], 1, "", "getipmask <ifname>\n"),
    (["gpio", "poll"], 1, "", "gpio <poll | enable | disable> <pin>\n"),
    (["beep", "wlan0", "3"], 1, "", "beep <interface> <gpio> <polarity>\n"),
    (["ledtracking", "wlan0", "3", "1"], 1, "", "ledtracking <interfacex> <gpio> <polarity> <snr-max>\n"),
])
def test_tool_outputs(sandbox, argv, status, out, err):
    r = sandbox.run(argv)
    assert (r.status, r.stdout, r.stderr) == (status, out, err)


def test_tools_through_the_dispatcher(sandbox):
    r = sandbox.run(["service", "ipfmt", "main", "b", "10.0.0.5", "255.255.255.0"])
    assert (r.status, r.stdout) == (0, "10.0.0.255\n")


def test_rtkswitch_without_device_and_out_of_table(sandbox):
    r = sandbox.run(["rtkswitch"])
    assert r.status == 255 and r.stdout.startswith("Usage:\n  rtkswitch 0  \t\t##( INIT_SWITCH )##\n")
    assert r.stdout.count("\n") == 21
    r = sandbox.run(["rtkswitch", "7", "0x10", "5"])
    assert r.status == 255
    assert any(line.startswith("daemon.err rtkswitch: /dev/rtkswitch: ")
               for line in sandbox.syslog(priority=True, wait_for="/dev/rtkswitch"))
    # a device that answers no ioctl: the numbers past the table print the usage, the others fail
    sandbox.write("/dev/rtkswitch", "")
    for cmd in ("20", "-1", "-2147483648"):
        r = sandbox.run(["rtkswitch", cmd])
        assert (r.status, r.stdout.startswith("Usage:\n")) == (0, True), cmd
    r = sandbox.run(["rtkswitch", "7", "0x10", "5"])
    assert r.status == 255
    assert any(line.startswith("daemon.err rtkswitch: ioctl: ")
               for line in sandbox.syslog(priority=True, wait_for="rtkswitch: ioctl"))


def test_gpio_enable_disable_and_poll(sandbox):
    sandbox.run("mkdir -p /sys/class/gpio/gpio5 && echo 0 >/sys/class/gpio/gpio5/value", check=True)
    assert sandbox.run(["gpio", "enable", "5"]).status == 0
    assert sandbox.read("/sys/class/gpio/gpio5/value").strip() == "1"
    assert sandbox.run(["gpio", "disable", "5"]).status == 0
    assert sandbox.read("/sys/class/gpio/gpio5/value").strip() == "0"
    r = sandbox.run(["gpio", "init", "5"])
    assert (r.status, r.stdout) == (0, "")
    # poll: the first reading at once, then only changes (the pin changes once the first reading is
    # out, however long the program took to start)
    poll = ("rm -f /tmp/poll.out; gpio poll 5 >/tmp/poll.out & p=$!; "
            "until grep -qs 00 /tmp/poll.out; do sleep 0.02; done; sleep 0.2; {change} "
            "sleep 0.3; kill $p; cat /tmp/poll.out")
    r = sandbox.run(poll.format(change=""), timeout=30)
    assert r.stdout == "00\n"
    r = sandbox.run(poll.format(change="echo 1 >/sys/class/gpio/v.new && mv /sys/class/gpio/v.new "
                                       "/sys/class/gpio/gpio5/value; until grep -q 01 /tmp/poll.out; do sleep 0.02; done;"),
                    timeout=30)
    assert r.stdout == "00\n01\n"


def test_ledtracking_with_a_test_snr_above_the_range_keeps_the_led_steady(sandbox):
    sandbox.run("mkdir -p /sys/class/gpio/gpio7", check=True)
    t0 = time.monotonic()
    r = sandbox.run("timeout 0.5 ledtracking wlan0 7 1 60 70; true")
    lines = r.stderr.splitlines()
    assert lines[0] == "use testsnr 70"
    assert lines[1:3] == ["snr >= snr_max - snr_min", "7,1"]
    redraws = lines.count("7,1")
    assert 4 <= redraws <= 11, lines          # every 50 ms
    assert "7,0" not in lines
    assert time.monotonic() - t0 < 5


def test_beep_waits_for_an_association(sandbox):
    sandbox.canned("iw", "")
    r = sandbox.run("timeout 0.5 beep wlan0 3 0; true")
    assert r.stderr == "not associated, wait 5 seconds\n"
