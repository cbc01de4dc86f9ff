"""The installed tree: the program, its links and the firmware commands, run in a sandbox."""
import pytest


def test_links_and_firmware_commands(sandbox):
    # the dispatcher under its own names
    for prog in ("/sbin/service", "/sbin/rc"):
        r = sandbox.run([prog])
        assert r.status == 255
        assert r.stdout.startswith(f"{prog} servicename start|stop|restart|main args... [-f]\n")
    # firmware commands end in a run of the dispatcher
    assert sandbox.run(["startservice", "emf"]).status == 0
    assert sandbox.run(["stopservice", "emf"]).status == 0
    assert sandbox.run(["restart", "emf"]).status == 0
    r = sandbox.run(["startservice", "no_such_service", "-f"])
    assert r.status != 0 and r.stderr == "method no_such_service not found\n"
    assert sandbox.run(["startservice"]).status == 1
    # commands nothing here answers succeed quietly
    r = sandbox.run(["event", "anything"])
    assert (r.status, r.stdout, r.stderr) == (0, "", "")


def test_bad_command_lines_never_crash(sandbox):
    huge = "x" * 100000
    for argv, status in ((["service", huge, "start"], 255), (["service", "emf", huge], 255),
                         (["service", "", ""], 255), (["service", "emf", "start", "-f", huge], 0),
                         (["service", "-f", "start"], 255)):
        r = sandbox.run(argv)
        assert r.status == status, argv[:4]
        assert "fatal signal" not in r.stderr


@pytest.mark.parametrize("words, status, runs", [
    (["start"], 0, False),          # keys unchanged since the last start: skipped
    (["start", "-f"], 0, True),     # forced
    (["start", "x", "-f"], 0, False),   # "-f" counts only as the third word
    (["-f", "start"], 255, False),  # not a method
])
def test_force_only_as_the_third_word(sandbox, words, status, runs):
    # vpn_modules has a key list and no process: once started, a plain start is skipped
    sandbox.nvram_set(pptp_pass="1")
    assert sandbox.run(["service", "vpn_modules", "start"]).status == 0
    assert sandbox.records("insmod")
    sandbox.clear_records()
    r = sandbox.run(["service", "vpn_modules", *words])
    assert r.status == status, r.stderr
    assert bool(sandbox.records("insmod")) == runs


def test_forced_firmware_commands_start_what_the_dispatcher_would_skip(sandbox):
    # vpn_modules has a key list and no process: a second plain start finds its keys unchanged and
    # is skipped; the forced commands run it anyway.
    sandbox.nvram_set(pptp_pass="1")

    def loads(cmd):
        sandbox.clear_records()
        assert sandbox.run(cmd).status == 0
        return len([r for r in sandbox.records() if r[0] in ("insmod", "modprobe")])

    assert loads(["startservice", "vpn_modules"]) > 0
    assert loads(["startservice", "vpn_modules"]) == 0
    assert loads(["startservice_f", "vpn_modules"]) > 0
    assert loads(["restart_f", "vpn_modules"]) > 0


def test_a_link_to_a_routine_not_in_the_build_reports_it_missing(sandbox):
    # the table's main routines that this build lacks: their links must not act as the dispatcher
    listing = sandbox.run(["service"]).stdout.splitlines()
    built = {line.split("\t")[1] for line in listing if line.startswith("\t") and "[main]" in line}
    absent = [name for name in ("filter", "fscheck", "vhtcaps", "getbridge", "site_survey", "pptpd", "dhcp6c_state")
              if name not in built and sandbox.exists(f"/sbin/{name}")]
    if not absent:
        # every main routine of the table is written now; the dispatcher's answer for an absent
        # routine is covered by the unit tests (an unwritten start or stop)
        pytest.skip("every main routine of the table is part of this build")
    for name in absent:
        r = sandbox.run([f"/sbin/{name}", "ipfmt", "main", "n", "1.2.3.4/24"])
        assert (r.status, r.stdout, r.stderr) == (255, "", ""), name   # as "service NAME main": absent
