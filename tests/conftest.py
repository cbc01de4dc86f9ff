"""Fixtures shared by the integration tests.

Every integration test runs the system inside a throwaway sandbox (tests/sandbox/enter, see
tests/sandbox/README.md), never on the machine itself:

    def test_lan(sandbox):
        sandbox.nvram_set(lan_ipaddr="192.168.1.1", lan_proto="static")
        status, out, err = sandbox.run(["service", "lan", "start"])
        assert status == 0
        assert ["insmod", "bridge"] in sandbox.records()
        assert "lan: LAN is up" in sandbox.syslog(wait_for="LAN is up")

`sandbox` has the firmware tree installed (from the build in $SM_BUILD) and is skipped without
one; `bare_sandbox` is an empty one; `sandboxes(...)` makes more (hosts of a scenario), and
`connect(a, "eth1", b, "eth0")` links two of them with a veth pair.
"""

import ctypes
import errno
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from collections import namedtuple
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
ENTER = TESTS / "sandbox" / "enter"
NSENTER = shutil.which("nsenter") or "/usr/bin/nsenter"
IP = shutil.which("ip") or "/usr/sbin/ip"
NVRAM = "/usr/sbin/nvram"

SANDBOX_PATH = "/sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The environment of a command run in a sandbox: fixed, plus the sanitizers' settings
BASE_ENV = {"PATH": SANDBOX_PATH, "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb", "SANDBOX": "1"}
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS")

START_TIMEOUT = 60
NAMESPACES = ("mnt", "uts", "ipc", "net", "pid")
NSENTER_OPTION = {"mnt": "mount", "uts": "uts", "ipc": "ipc", "net": "net", "pid": "pid"}

Result = namedtuple("Result", "status stdout stderr")


class SandboxError(RuntimeError):
    pass


class CommandFailed(AssertionError):
    def __init__(self, argv, result):
        super().__init__(f"{argv!r} exited {result.status}\nstdout: {result.stdout}\nstderr: {result.stderr}")
        self.result = result


# --- file access below the sandbox's root, from outside -------------------------------------
# openat2(RESOLVE_IN_ROOT) resolves every link, absolute ones too, inside the sandbox: a link
# there can never lead to a file of the host.
_libc = ctypes.CDLL(None, use_errno=True)
_SYS_openat2 = 437
_RESOLVE_IN_ROOT = 0x10
_RESOLVE_NO_MAGICLINKS = 0x02


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


def _open_in(root_fd, path, flags, mode=0):
    how = _OpenHow(flags | os.O_CLOEXEC, mode, _RESOLVE_IN_ROOT | _RESOLVE_NO_MAGICLINKS)
    rel = os.fsencode(path.lstrip("/") or ".")
    # A path resolved with ".." (the links of /sys/class/net are such) fails with EAGAIN when a mount
    # or rename anywhere on the machine happened meanwhile: the kernel asks for a retry.
    for attempt in range(100):
        fd = _libc.syscall(_SYS_openat2, root_fd, rel, ctypes.byref(how), ctypes.sizeof(how))
        if fd >= 0:
            return fd
        e = ctypes.get_errno()
        if e != errno.EAGAIN:
            break
        time.sleep(0.001 * (attempt + 1))
    raise OSError(e, os.strerror(e), path)


def _decode(data):
    return data.decode("utf-8", "surrogateescape")


class Sandbox:
    """One sandbox, held open with `enter --hold`; commands enter it with nsenter."""

    def __init__(self, tree=None, hostname="router", record=(), real=(), binds=(), env=None, keep_caps=(),
                 devices=None):
        argv = [str(ENTER), "--hold", "--hostname", hostname]
        if tree:
            argv += ["--tree", str(tree)]
        for name in record:
            argv += ["--record", name]
        for name in real:
            argv += ["--real", name]
        for d in binds:
            argv += ["--bind", str(d)]
        for cap in keep_caps:
            argv += ["--keep-cap", cap]
        # {name under /dev: host block device}, e.g. {"sda1": "/dev/loop3"}
        for name, src in (devices or {}).items():
            argv += ["--device", f"{src}:{name}"]
        for k, v in (env or {}).items():
            argv += ["--env", f"{k}={v}"]
        self.hostname = hostname
        self._root_fd = None
        self._ns = {}
        self._errors = tempfile.TemporaryFile()
        # the sandbox lives until its standard input closes: also when this process dies
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._errors)
        ready, _, _ = select.select([self._proc.stdout], [], [], START_TIMEOUT)
        line = self._proc.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            self._proc.kill()
            self._proc.wait()
            self._errors.seek(0)
            raise SandboxError(f"sandbox did not start: {_decode(self._errors.read()).strip()}")
        self.pid = int(line)
        # Hold the sandbox's namespaces and root by descriptor from now on: were its PID 1 to die,
        # its PID could be reused, and nothing may then land in another process's namespaces.
        self._ns = {}
        for ns in NAMESPACES:
            fd = os.open(f"/proc/{self.pid}/ns/{ns}", os.O_RDONLY | os.O_CLOEXEC)
            self._ns[ns] = fd
            if os.fstat(fd).st_ino == os.stat(f"/proc/self/ns/{ns}").st_ino:
                self.close()
                raise SandboxError(f"process {self.pid} is not in a sandbox ({ns} namespace is ours)")
        self._root_fd = os.open(f"/proc/{self.pid}/root", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)

    # --- running commands
    def _argv(self, cmd, cwd):
        argv = ["/bin/sh", "-c", cmd] if isinstance(cmd, str) else [str(a) for a in cmd]
        spaces = [f"--{NSENTER_OPTION[ns]}=/proc/self/fd/{fd}" for ns, fd in self._ns.items()]
        return [NSENTER, *spaces, "--", "/sandbox/libexec/sandbox_init", "--exec", "--cd", cwd, "--", *argv]

    def _env(self, env):
        full = dict(BASE_ENV)
        full.update({k: os.environ[k] for k in PASSED_ENV if k in os.environ})
        if "ASAN_OPTIONS" in full:
            # a preloaded library (faketime, the quick-sleep shim) comes before the sanitizer's
            # runtime: the sanitizer is to accept that rather than end the program
            full["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = str(v)
        return full

    def popen(self, cmd, env=None, cwd="/", **kwargs):
        """Starts a command in the sandbox and returns its Popen (stdio as given in kwargs)."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(self._argv(cmd, cwd), env=self._env(env), start_new_session=True,
                                pass_fds=tuple(self._ns.values()), **kwargs)

    def run(self, cmd, env=None, check=False, timeout=60, input=None, cwd="/"):
        """Runs an argument vector (or a shell line, through /bin/sh -c) inside the sandbox.

        Returns (status, stdout, stderr) with text decoded as UTF-8 (undecodable bytes kept as
        surrogate escapes). env adds to a fixed environment (a None value removes a variable).
        """
        if isinstance(input, str):
            input = input.encode("utf-8", "surrogateescape")
        p = self.popen(cmd, env=env, cwd=cwd, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise
        result = Result(p.returncode, _decode(out), _decode(err))
        if check and result.status != 0:
            raise CommandFailed(cmd, result)
        return result

    # --- files of the sandbox
    # Files are reached from outside, below /proc/PID/root, except /proc: what a /proc file shows
    # depends on the namespaces of the reader (from out here /proc/sys/net would be the host's).
    @staticmethod
    def _in_proc(path):
        return os.path.normpath("/" + path.lstrip("/")).startswith("/proc/")

    def _open(self, path, flags, mode=0):
        return _open_in(self._root_fd, path, flags, mode)

    def read_bytes(self, path):
        if self._in_proc(path):
            p = self.popen(["cat", "--", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = p.communicate(timeout=60)
            if p.returncode != 0:
                raise OSError(errno.EIO, _decode(err).strip(), path)
            return out
        with os.fdopen(self._open(path, os.O_RDONLY), "rb") as f:
            return f.read()

    def read(self, path):
        return _decode(self.read_bytes(path))

    def exists(self, path):
        if self._in_proc(path):
            return self.run(["test", "-e", path]).status == 0
        try:
            os.close(self._open(path, os.O_PATH))
            return True
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
                return False
            raise

    def makedirs(self, path, mode=0o755):
        parts = [p for p in path.split("/") if p]
        for i in range(len(parts)):
            parent = self._open("/" + "/".join(parts[:i]), os.O_PATH | os.O_DIRECTORY)
            try:
                os.mkdir(parts[i], mode, dir_fd=parent)
            except FileExistsError:
                pass
            finally:
                os.close(parent)

    def write(self, path, data, mode=0o644, append=False):
        """Writes a file in the sandbox (its directories made as needed) and sets its mode."""
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        if self._in_proc(path):
            self.run(["sh", "-c", 'cat >>"$1"' if append else 'cat >"$1"', "-", path], input=data, check=True)
            return
        parent = os.path.dirname(path.rstrip("/"))
        if parent not in ("", "/"):
            self.makedirs(parent)
        flags = os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC)
        fd = self._open(path, flags, mode)
        try:
            os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)

    def unlink(self, path):
        self.run(["rm", "-f", "--", path], check=True)

    # --- what stand-ins and programs left behind
    def wait_pid(self, name, timeout=5.0):
        """The pid (text) of a process of that name, waiting for one that was just started to get its
        name (a child has its parent's until it runs the program)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.run(["pidof", name])
            if found.status == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        if found.status != 0:
            raise AssertionError(f"no process {name} within {timeout} s")
        return found.stdout.split()[0]

    def records(self, name=None):
        """Argument vectors recorded by the stand-ins, oldest first (only NAME's when given)."""
        lines = self.read_bytes("/sandbox/record.log").splitlines()
        recs = [json.loads(_decode(line)) for line in lines if line.strip()]
        return [r for r in recs if name is None or r[0] == name]

    def clear_records(self):
        self.write("/sandbox/record.log", b"")

    def canned(self, name, stdout="", status=0, stderr=None):
        """Makes the stand-in NAME print stdout (and stderr) and exit with status."""
        self.write(f"/sandbox/canned/{name}", stdout)
        if stderr is not None:
            self.write(f"/sandbox/canned/{name}.stderr", stderr)
        self.write(f"/sandbox/status/{name}", f"{status}\n")

    def syslog(self, priority=False, wait_for=None, timeout=5.0):
        """Lines logged to /dev/log: "tag: message" (with "facility.severity " first when priority).

        wait_for: text one line must contain; waits up to timeout seconds for it (logging is
        asynchronous) and fails the test when it does not come.
        """
        deadline = time.monotonic() + timeout
        while True:
            raw = _decode(self.read_bytes("/sandbox/syslog.log")).splitlines()
            lines = raw if priority else [line.split(" ", 1)[1] if " " in line else line for line in raw]
            if wait_for is None or any(wait_for in line for line in lines):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError(f"no syslog line contains {wait_for!r}; got:\n" + "\n".join(raw))
            time.sleep(0.02)

    def init_signals(self):
        """Signals that processes of the sandbox sent to its PID 1 ("signal SIGTERM from pid 42 (rc)")."""
        return self.read("/sandbox/init.log").splitlines()

    # --- the configuration store, through the installed nvram command
    def nvram_set(self, mapping=None, **kv):
        for k, v in {**(mapping or {}), **kv}.items():
            self.run([NVRAM, "set", f"{k}={v}"], check=True)

    def nvram_get(self, key):
        """The value of KEY (without the newline nvram prints), or None when nvram fails."""
        r = self.run([NVRAM, "get", key])
        if r.status != 0:
            return None
        return r.stdout[:-1] if r.stdout.endswith("\n") else r.stdout

    # --- networks
    def connect(self, ifname, other, other_ifname, up=True):
        """Links this sandbox's new interface IFNAME with OTHER's OTHER_IFNAME (a veth pair)."""
        mine, theirs = self._ns["net"], other._ns["net"]
        subprocess.run([IP, "link", "add", ifname, "netns", f"/proc/self/fd/{mine}", "type", "veth",
                        "peer", "name", other_ifname, "netns", f"/proc/self/fd/{theirs}"],
                       check=True, capture_output=True, pass_fds=(mine, theirs))
        if up:
            self.run([IP, "link", "set", ifname, "up"], check=True)
            other.run([IP, "link", "set", other_ifname, "up"], check=True)

    # --- end
    def close(self):
        if self._proc.poll() is None:
            try:
                self._proc.stdin.close()
                self._proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self._proc.kill()
                self._proc.wait()
        if self._proc.stdout:
            self._proc.stdout.close()
        for fd in self._ns.values():
            os.close(fd)
        self._ns = {}
        if self._root_fd is not None:
            os.close(self._root_fd)
            self._root_fd = None
        self._errors.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect(a, a_ifname, b, b_ifname, up=True):
    """Links sandbox A's interface A_IFNAME with B's B_IFNAME (a veth pair), both up."""
    a.connect(a_ifname, b, b_ifname, up=up)


def _needs_root():
    if os.geteuid() != 0:
        pytest.skip("sandboxes need root")


@pytest.fixture(scope="session")
def firmware_tree(tmp_path_factory):
    """The firmware tree installed from $SM_BUILD (DESTDIR of cmake --install), or None without one."""
    build = os.environ.get("SM_BUILD")
    if not build:
        yield None
        return
    dest = tmp_path_factory.mktemp("firmware-tree")
    p = subprocess.run(["cmake", "--install", build, "--prefix", "/"], env={**os.environ, "DESTDIR": str(dest)},
                       capture_output=True, text=True)
    if p.returncode != 0:
        # a build that cannot be installed is a failure of every test that needs it, not a skip
        shutil.rmtree(dest, ignore_errors=True)
        pytest.fail(f"cmake --install {build} failed:\n{p.stdout}{p.stderr}", pytrace=False)
    yield dest
    shutil.rmtree(dest, ignore_errors=True)


@pytest.fixture
def sandboxes(firmware_tree):
    """Factory of sandboxes, all closed after the test: sandboxes(hostname="wan", tree=False, ...)."""
    _needs_root()
    made = []

    def make(tree=True, **options):
        """tree: True for the firmware tree, False for none, or a directory to install."""
        if tree is True:
            if firmware_tree is None:
                pytest.skip("no firmware tree: SM_BUILD is unset")
            tree = firmware_tree
        sb = Sandbox(tree=tree or None, **options)
        made.append(sb)
        return sb

    yield make
    for sb in made:
        sb.close()


@pytest.fixture
def sandbox(sandboxes):
    """A fresh sandbox with the firmware tree installed (skipped without one)."""
    return sandboxes()


@pytest.fixture
def bare_sandbox(sandboxes):
    """A fresh sandbox without the firmware tree."""
    return sandboxes(tree=False)


@pytest.fixture(name="connect")
def connect_fixture():
    return connect
