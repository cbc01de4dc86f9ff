"""From the hotplug event of an ext4 disk to its share listed by smbclient, against a bare mount and
SMB server start by hand, in one run (inside tests/sandbox/enter, with SM_BUILD set).

The SMB server of the router is the kernel's, which this machine lacks: both paths serve the share
with Debian's smbd (packages samba and smbclient), started on the configuration each one has (the
router's generated smb.conf, or a minimal one written by hand); Debian's server lacks the stream
module the router's file names, so both run without VFS modules."""

import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "tests"), str(HERE.parent / "tests" / "storage")]
from conftest import Sandbox  # noqa: E402
from storage_disks import _losetup, disk_image  # noqa: E402

SMB_DIRS = "mkdir -p /var/lib/samba/private /var/cache/samba /run/samba /var/log/samba"


def listed(sb, share, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = sb.run(["smbclient", "-N", "-L", "127.0.0.1", "-m", "SMB3"], timeout=10)
        if share in r.stdout:
            return True
        time.sleep(0.02)
    return False


def smbd(sb, conf):
    sb.run(f"{SMB_DIRS} && smbd -D -s {conf} --option='smb ports=445' --option='interfaces=lo'"
           " --option='bind interfaces only=yes'"
           " --option='vfs objects='", check=True)


def router_path(tree, dev):
    sb = Sandbox(tree=tree, devices={"sda1": dev}, real=("disktype", "umount"), record=("ksmbd.mountd", "wsdd2"))
    try:
        sb.run("ln -sf /usr/bin/disktype /usr/sbin/disktype", check=True)
        shares = [{"mp": "/tmp/mnt/sda1", "subdir": "", "label": "disk", "perms": "rw", "public": 1, "users": []}]
        sb.nvram_set(usb_automnt="1", samba3_enable="1", samba3_shares=json.dumps(shares), router_name="router")
        t0 = time.monotonic()
        sb.run(["service", "hotplug_block", "start"], env={"ACTION": "add", "DEVPATH": "/block/sda/sda1"}, check=True)
        smbd(sb, "/tmp/smb.conf")
        ok = listed(sb, "disk")
        return time.monotonic() - t0, ok
    finally:
        sb.close()


def bare_path(dev):
    sb = Sandbox(devices={"sda1": dev}, real=("umount",))
    try:
        sb.write("/tmp/bare.conf", "[global]\nmap to guest = Bad User\n[disk]\npath = /tmp/mnt/sda1\nguest ok = yes\n")
        t0 = time.monotonic()
        sb.run("mkdir -p /tmp/mnt/sda1 && mount /dev/sda1 /tmp/mnt/sda1", check=True)
        smbd(sb, "/tmp/bare.conf")
        ok = listed(sb, "disk")
        return time.monotonic() - t0, ok
    finally:
        sb.close()


def main():
    build = os.environ.get("SM_BUILD")
    if not build:
        sys.exit("SM_BUILD is unset")
    tree = tempfile.mkdtemp(prefix="sm-bench-tree-")
    os.system(f"DESTDIR={tree} cmake --install {build} --prefix / >/dev/null")
    image = disk_image("ext4", label="bench")
    dev = _losetup("--find", "--show", image).stdout.strip()
    try:
        bare, ok_b = bare_path(dev)
        routed, ok_r = router_path(tree, dev)
    finally:
        _losetup("-d", dev, check=False)
        os.unlink(image)
        shutil.rmtree(tree, ignore_errors=True)
    print(f"bare mount + smbd by hand: {bare * 1000:.0f} ms (listed: {ok_b})")
    print(f"hotplug event to share listed: {routed * 1000:.0f} ms (listed: {ok_r})")
    print(f"ratio: {routed / bare:.2f}")


if __name__ == "__main__":
    main()
