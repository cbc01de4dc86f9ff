"""Real disks for the storage tests: file-system images made here and attached as loop devices,
every one of them detached again when the test ends, however it ends."""

import os
import subprocess
import tempfile
import time

import pytest

SIZES = {"xfs": 320, "btrfs": 128}   # MiB: the smallest the tools make; 64 elsewhere


def _run(*argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def disk_image(fs, label=None, files=None, uuid=None, damage=False, size=None):
    """A sparse image file with a file system (None: blank; "swap": a swap area) holding the files
    given ({relative path: text or bytes}); damage: the group descriptors zeroed, so the kernel
    refuses to mount what disktype still names."""
    fd, path = tempfile.mkstemp(prefix="sm-disk-", suffix=".img")
    os.close(fd)
    size = size or SIZES.get(fs, 64)
    os.truncate(path, size << 20)
    tree = None
    if files:
        tree = tempfile.mkdtemp(prefix="sm-disk-tree-")
        for rel, data in files.items():
            p = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
            if rel.endswith("rcS"):
                os.chmod(p, 0o755)
    if fs in ("ext4", "ext2", "ext3"):
        argv = [f"mkfs.{fs}", "-q", "-F", "-b", "1024"]
        argv += ["-L", label] if label else []
        argv += ["-U", uuid] if uuid else []
        argv += ["-d", tree] if tree else []
        _run(*argv, path)
    elif fs == "xfs":
        assert not files, "no files on an xfs image"
        _run("mkfs.xfs", "-q", "-f", *(["-L", label] if label else []), path)
    elif fs == "btrfs":
        _run("mkfs.btrfs", "-q", "-f", *(["-L", label] if label else []), *(["--rootdir", tree] if tree else []), path)
    elif fs == "swap":
        _run("mkswap", path)
    if damage:
        with open(path, "r+b") as f:
            f.seek(2048)
            f.write(b"\0" * 6144)
    return path


def _losetup(*args, check=True):
    """losetup with the kernel's device nodes: where this runs in a sandbox, its /dev has none, so
    losetup runs in a mount namespace of its own with the kernel's device file system on /dev."""
    script = 'mount -t devtmpfs -o nosuid,noexec devtmpfs /dev && exec losetup "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "losetup", *args],
                          check=check, capture_output=True, text=True)


@pytest.fixture
def loop_disks():
    """attach(image) -> "/dev/loopN"; each device is detached and its image removed afterwards."""
    attached, images = [], []

    def attach(image):
        images.append(image)
        dev = _losetup("--find", "--show", image).stdout.strip()
        attached.append(dev)
        return dev

    yield attach
    for dev in attached:
        _losetup("-d", dev, check=False)
    for image in images:
        os.unlink(image)


def wait_for(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()
