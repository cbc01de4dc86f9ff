"""The scheduler and the system log against the real daemons: Debian's cron reading the job files of
/tmp/cron.d, busybox syslogd receiving the router's log lines and forwarding them."""

import time
from waiting import wait_until

CRON_WRAPPER = """#!/bin/sh
# cron with its clock two seconds before a full minute, so that a job of every minute runs at once
exec env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME="@2024-03-01 10:00:58" \\
    /usr/sbin/cron "$@"
"""

# Debian's busybox is built without the timestamp (-Z) and rotation (-b N) options of the router's;
# the launcher leaves those out and runs busybox syslogd under its own name.
SYSLOGD_LAUNCHER = """#!/bin/sh
args=""
while [ $# -gt 0 ]; do
    case "$1" in -Z) ;; -b) shift ;; *) args="$args $1" ;; esac
    shift
done
exec /tmp/bb/syslogd $args
"""

UDP_LISTENER = """import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 514))
with open("/tmp/received", "ab", buffering=0) as f:
    while True:
        f.write(s.recv(4096) + b"\\n")
"""


def test_cron_runs_a_configured_job(sandbox):
    sb = sandbox
    sb.run("rm -rf /etc/cron.d && ln -s /tmp/cron.d /etc/cron.d", check=True)
    sb.write("/sandbox/bin/cron", CRON_WRAPPER, mode=0o755)
    sb.write("/tmp/mycron.d/mine", "* * * * * root echo mine > /tmp/mine-ran\n")
    sb.write("/jffs/mycron.d/mine", "* * * * * root echo flash > /tmp/mine-ran\n")
    sb.run("ln -s /etc/shadow /tmp/mycron.d/linked", check=True)
    sb.nvram_set(cron_jobs="* * * * * root echo ran > /tmp/cron-ran\r",
                 reconnect_enable="1", reconnect_minutes="0 0 * * * root touch /tmp/pwned #", reconnect_hours="3",
                 schedule_enable="1", schedule_hour_time="1", enable_jffs2="1")
    sb.write("/tmp/cron.d/check_schedules", "stale\n")
    sb.run(["service", "cron", "start"], check=True)

    files = sb.run(["ls", "/tmp/cron.d"]).stdout.split()
    assert sorted(files) == ["check_ps", "cron_jobs", "fscheck", "mine", "ppp_peer_backup"]
    assert sb.read("/tmp/cron.d/ppp_peer_backup") == ""
    assert sb.read("/tmp/cron.d/mine").startswith("* * * * * root echo flash")   # the later copy wins
    assert sb.run(["stat", "-c", "%a", "/tmp/cron.d"]).stdout.strip() == "700"
    assert "crontabs:*:0:0:" in sb.read("/etc/passwd")
    assert any("reconnect_minutes is not a time field" in line for line in sb.syslog(wait_for="time field"))

    assert wait_until(lambda: sb.exists("/tmp/cron-ran") and sb.exists("/tmp/mine-ran"), timeout=10), \
        sb.run("pidof cron; grep -i cron /sandbox/syslog.log").stdout
    assert sb.read("/tmp/cron-ran") == "ran\n"
    assert sb.read("/tmp/mine-ran") == "flash\n"
    assert not sb.exists("/tmp/pwned")

    # disabled: the directory and the daemon stay as they are
    sb.nvram_set(cron_enable="0", cron_jobs="")
    sb.run(["service", "cron", "start"], check=True)
    assert sb.exists("/tmp/cron.d/cron_jobs") and sb.run(["pidof", "cron"]).status == 0


def test_syslogd_keeps_and_forwards_the_log(sandboxes, connect):
    router, loghost = sandboxes(record=["wol"]), sandboxes(tree=False, hostname="loghost")
    connect(router, "eth0", loghost, "eth0")
    router.run("ip addr add 10.9.0.1/24 dev eth0", check=True)
    loghost.run("ip addr add 10.9.0.2/24 dev eth0", check=True)
    listener = loghost.popen(["python3", "-c", UDP_LISTENER])
    try:
        router.run("mkdir -p /tmp/bb && ln -s /bin/busybox /tmp/bb/syslogd", check=True)
        router.write("/usr/sbin/syslogd", SYSLOGD_LAUNCHER, mode=0o755)
        router.nvram_set(syslogd_enable="1", syslogd_rem_ip="10.9.0.2", klogd_enable="0")
        router.run(["service", "syslog", "start"], check=True)
        assert wait_until(lambda: router.run(["pidof", "syslogd"]).status == 0)
        router.run(["service", "wol", "start"], check=True)   # a service's log line
        assert wait_until(lambda: "wol successfully started" in router.read("/var/log/messages"))
        assert wait_until(lambda: loghost.exists("/tmp/received") and
                          "wol successfully started" in loghost.read("/tmp/received"))

        # on flash, one earlier log kept
        router.write("/jffs/log/messages", "older\n")
        router.write("/jffs/log/messages.old", "oldest\n")
        router.nvram_set(syslogd_jffs2="1", syslogd_rem_ip="")
        router.run(["service", "syslog", "start"], check=True)
        assert router.read("/jffs/log/messages.old") == "older\n"
        router.run(["service", "wol", "start"], check=True)
        assert wait_until(lambda: "wol successfully started" in router.read("/jffs/log/messages"))
    finally:
        listener.kill()
        listener.wait()


def test_syslog_command_lines(sandboxes):
    sb = sandboxes(record=["syslogd", "klogd"])
    cases = [
        ({"syslogd_jffs2": "0", "syslogd_rem_ip": "", "klogd_enable": "1"},
         [["syslogd", "-Z", "-L"], ["klogd"]]),
        ({"syslogd_rem_ip": "loghost.lan:5514", "klogd_enable": "0"},
         [["syslogd", "-Z", "-L", "-R", "loghost.lan:5514"]]),
        # a value that is no host is left out, the log stays local
        ({"syslogd_rem_ip": "1.2.3.4 -O /etc/passwd"}, [["syslogd", "-Z", "-L"]]),
        ({"syslogd_jffs2": "1", "flash_active": "0", "syslogd_rem_ip": "10.0.0.9"},
         [["syslogd", "-Z", "-b", "5", "-L", "-R", "10.0.0.9", "-O", "/jffs/log/messages"]]),
        # the flash is busy: the log stays in RAM
        ({"flash_active": "1"}, [["syslogd", "-Z", "-L", "-R", "10.0.0.9"]]),
        ({"syslogd_enable": "0"}, []),
    ]
    for keys, expected in cases:
        sb.clear_records()
        sb.nvram_set(keys)
        sb.run(["service", "syslog", "start"], check=True)
        assert sb.records() == expected, keys
