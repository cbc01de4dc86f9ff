"""The `nvram` command as scripts use it: output bytes, exit statuses, messages, several commands per
run, commit and restore, concurrent runs. Each test has its own running store and committed copy."""
import os
import re
import subprocess

import pytest

NVRAM = os.path.join(os.environ.get("SM_BUILD", ""), "nvram")
pytestmark = pytest.mark.skipif(not os.access(NVRAM, os.X_OK), reason="nvram not built (SM_BUILD)")


@pytest.fixture
def store(tmp_path):
    env = dict(os.environ, NVRAM_DIR=str(tmp_path / "run"), NVRAM_COMMIT_FILE=str(tmp_path / "etc" / "nvram.bin"))

    def nv(*args, **kw):
        return subprocess.run([NVRAM, *args], env={**env, **kw}, capture_output=True, timeout=60)

    nv.env = env
    nv.tmp = tmp_path
    return nv


def show_keys(nv, **kw):
    out = nv("show", **kw).stdout.decode()
    return [line.split("=", 1)[0] for line in out.splitlines() if "=" in line]


@pytest.mark.parametrize("value", [
    b"",
    b"a=b==c",
    b"#!/bin/sh\necho one\n\necho two\n",
    b"  blanks  ",
    bytes(range(1, 256)),
    b"x" * 65536,
])
def test_values_print_exactly_followed_by_a_newline(store, value):
    r = store("set", b"k=" + value)
    assert r.returncode == 0, r.stderr
    r = store("get", "k")
    assert (r.returncode, r.stdout) == (0, value + b"\n")


def test_unset_key_prints_nothing_and_succeeds(store):
    r = store("get", "never_set")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert store("unset", "never_set").returncode == 0


@pytest.mark.parametrize("args, problem", [
    (["set", "novalue"], "expected KEY=VALUE"),
    (["set", "=v"], "empty"),
    (["set", "a\nb=v"], "newline"),
    (["get", "a=b"], "'='"),
    (["unset", ""], "empty"),
    (["set", "k" * 600 + "=v"], "too long"),
    (["set", "good=1", "set", "=bad"], "empty"),   # the whole line is refused
])
def test_refused_keys_change_nothing(store, args, problem):
    r = store(*args)
    assert r.returncode != 0
    assert problem in r.stderr.decode()
    assert show_keys(store) == []


@pytest.mark.parametrize("args", [[], ["bogus"], ["get"], ["set"], ["restore"], ["set", "a=1", "frobnicate"]])
def test_usage_errors(store, args):
    r = store(*args)
    assert r.returncode == 1
    assert "usage: nvram" in r.stderr.decode()
    assert show_keys(store) == []


def test_several_commands_run_left_to_right_and_commit_survives_a_reboot(store):
    r = store("set", "a=1", "set", "a=2", "set", "b=x=y", "get", "a", "unset", "b", "set", "c=3", "commit")
    assert (r.returncode, r.stdout) == (0, b"2\n"), r.stderr
    assert os.stat(store.env["NVRAM_COMMIT_FILE"]).st_mode & 0o777 == 0o600
    fresh = str(store.tmp / "after_reboot")
    r = store("show", NVRAM_DIR=fresh)
    assert r.stdout == b"a=2\nc=3\n"


def test_show_lists_sorted_lines_and_the_size(store):
    pairs = {"wan_proto": "dhcp", "lan_ipaddr": "192.168.1.1", "empty": "", "script": "l1\nl2"}
    args = []
    for k, v in pairs.items():
        args += ["set", f"{k}={v}"]
    assert store(*args).returncode == 0
    r = store("show")
    assert r.stdout.decode() == "".join(f"{k}={pairs[k]}\n" for k in sorted(pairs))
    m = re.fullmatch(r"size: (\d+) bytes \((\d+) left\)\n", r.stderr.decode())
    assert m, r.stderr
    assert int(m.group(1)) == sum(len(k) + len(v) + 2 for k, v in pairs.items()) + 1
    assert int(m.group(2)) > 0


def test_backup_and_restore(store):
    store("set", "a=1", "set", "b=two\nlines")
    backup = str(store.tmp / "usb" / "nvrambak.bin")
    assert store("backup", backup).returncode == 0
    assert os.stat(backup).st_mode & 0o777 == 0o600
    store("set", "c=3", "set", "a=changed")
    assert store("restore", backup).returncode == 0
    assert store("show").stdout == b"a=1\nb=two\nlines\n"

    with open(backup, "r+b") as f:   # damaged: refused whole, store untouched
        f.truncate(os.path.getsize(backup) - 3)
    r = store("restore", backup)
    assert r.returncode == 1 and "restore" in r.stderr.decode()
    assert show_keys(store) == ["a", "b"]


def test_sixteen_concurrent_runs_each_setting_500_keys(store):
    procs = []
    for p in range(16):
        args = []
        for i in range(500):
            args += ["set", f"p{p}_k{i}={p * 500 + i}"]
        procs.append(subprocess.Popen([NVRAM, *args], env=store.env, stderr=subprocess.PIPE))
    for pr in procs:
        assert pr.wait(timeout=120) == 0, pr.stderr.read()
    keys = show_keys(store)
    assert len(keys) == 8000 and len(set(keys)) == 8000
    assert store("get", "p15_k499").stdout == b"7999\n"


def test_root_moves_the_default_store_and_refuses_unusable_roots(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("NVRAM_DIR", "NVRAM_COMMIT_FILE")}
    root = tmp_path / "root"
    root.mkdir()
    r = subprocess.run([NVRAM, "set", "k=v", "commit"], env={**env, "SM_ROOT": str(root)}, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert (root / "tmp" / "nvram" / "data.mdb").exists()
    assert (root / "etc" / "nvram" / "nvram.bin").exists()
    r = subprocess.run([NVRAM, "get", "k"], env={**env, "SM_ROOT": str(root)}, capture_output=True, timeout=60)
    assert r.stdout == b"v\n"
    # a root that is not a plain absolute path ends the run before anything is touched
    for bad in ("relative", str(tmp_path / "a b")):
        r = subprocess.run([NVRAM, "set", "k=w"], env={**env, "SM_ROOT": bad}, capture_output=True, timeout=60,
                           cwd=tmp_path)
        assert r.returncode == 125, r
        assert not (tmp_path / "relative").exists() and not (tmp_path / "a b").exists()
