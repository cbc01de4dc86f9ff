"""Disk hotplug with real disks: file-system images on loop devices, handed to the sandbox under the
names the kernel's event gives (a private /dev), mounted for real and unmounted on removal."""

import pytest

from storage_disks import SIZES, disk_image, loop_disks, wait_for  # noqa: F401  (loop_disks is a fixture)

REAL = ("disktype", "umount")


def disk_sandbox(sandboxes, devices):
    """A router with the disks {name: loop device} and the real disktype at the firmware's path."""
    sb = sandboxes(devices=devices, real=REAL)
    sb.run("ln -sf /usr/bin/disktype /usr/sbin/disktype", check=True)
    return sb


def hotplug(sb, action, devpath, **env):
    r = sb.run(["service", "hotplug_block", "start"], env={"ACTION": action, "DEVPATH": devpath, **env})
    assert r.status == 0, r.stderr
    return r


def mounts(sb):
    """{mount point: (source, type)} of the sandbox's block devices."""
    out = {}
    for line in sb.read("/proc/mounts").splitlines():
        src, target, fstype = line.split()[:3]
        if src.startswith("/dev/sd"):
            out[target] = (src, fstype)
    return out


@pytest.mark.parametrize("fs, label, name_in_report, files", [
    ("ext4", "Media", "Ext4 file system", {"hello.txt": "hi"}),
    ("xfs", "Backup", "XFS file system", {}),
    ("btrfs", "Pool", "Btrfs file system", {"hello.txt": "hi"}),
])
def test_disk_is_mounted_reported_and_unmounted(sandboxes, loop_disks, fs, label, name_in_report, files):
    loop = loop_disks(disk_image(fs, label=label, files=files))
    sb = disk_sandbox(sandboxes, {"sda1": loop})
    sb.nvram_set(usb_automnt="1", drive_ra="256", sda1_label=label)
    sb.nvram_set(rc_usb="#!/bin/sh\necho \"$1 $2\" > /tmp/rc_usb.args\n")

    hotplug(sb, "add", "/devices/pci0000:00/usb1/1-1/host0/target0:0:0/0:0:0:0/block/sda/sda1")
    mp = f"/tmp/mnt/{label}"
    assert mounts(sb).get(mp) == ("/dev/sda1", fs)
    for name, text in files.items():
        assert sb.read(f"{mp}/{name}") == text
    report = sb.read("/tmp/disk/sda1")
    assert name_in_report in report
    assert f'Volume name "{label}"' in report
    assert f"Volume size {SIZES.get(fs, 64)} MiB" in report
    assert report.endswith(f"<b>/dev/sda1</b> mounted to <b>{mp}</b><hr>\n")
    assert "Partition" not in report            # sda1: four characters
    assert sb.read("/tmp/disktype.dump") == report
    assert ["hdparm", "-S", "242", "/dev/sda1"] in sb.records()
    assert ["blockdev", "--setra", "256", "/dev/sda1"] in sb.records()
    assert sb.read("/proc/sys/vm/overcommit_memory").strip() == "2"
    # the user's hook heard of the new mount
    assert wait_for(lambda: sb.exists("/tmp/rc_usb.args"))
    assert sb.read("/tmp/rc_usb.args").strip() == f"blockdev_add {mp}"

    hotplug(sb, "remove", "/devices/pci0000:00/usb1/1-1/host0/target0:0:0/0:0:0:0/block/sda/sda1")
    assert mp not in mounts(sb)


def test_hostile_labels_stay_below_tmp_mnt_and_stick_markers_are_not_obeyed(sandboxes, loop_disks):
    # the volume calls itself JFFS (a stick's way onto the flash file system's place) and the
    # store's label for it tries to leave /tmp/mnt
    loop = loop_disks(disk_image("ext4", label="JFFS"))
    sb = disk_sandbox(sandboxes, {"sdb1": loop})
    for label in ("../../etc", "-o remount", ".."):
        sb.nvram_set(usb_automnt="1", sdb1_label=label)
        hotplug(sb, "add", "/block/sdb/sdb1")
        assert mounts(sb) == {"/tmp/mnt/sdb1": ("/dev/sdb1", "ext4")}, label
        hotplug(sb, "remove", "/block/sdb/sdb1")
        assert mounts(sb) == {}
    assert not sb.exists("/jffs/lost+found")


def test_configured_identifier_mounts_on_opt_and_runs_its_scripts(sandboxes, loop_disks):
    loop = loop_disks(disk_image("ext4", label="OPT", files={"etc/init.d/rcS": "#!/bin/sh\ntouch /tmp/opt.ran\n"},
                                 uuid="0b5a1c2d-1111-4222-8333-944455556666"))
    sb = disk_sandbox(sandboxes, {"sdc1": loop})
    sb.nvram_set(usb_automnt="1")
    hotplug(sb, "add", "/block/sdc/sdc1")
    # by its name alone the stick is mounted below /tmp/mnt and runs nothing
    assert mounts(sb) == {"/tmp/mnt/sdc1": ("/dev/sdc1", "ext4")}
    assert not sb.exists("/tmp/opt.ran")
    hotplug(sb, "remove", "/block/sdc/sdc1")

    sb.nvram_set(usb_mntopt="0B5A1C2D-1111-4222-8333-944455556666")
    hotplug(sb, "add", "/block/sdc/sdc1")
    assert mounts(sb) == {"/opt": ("/dev/sdc1", "ext4")}
    assert wait_for(lambda: sb.exists("/tmp/opt.ran"))
    hotplug(sb, "remove", "/block/sdc/sdc1")
    assert mounts(sb) == {}


def test_unsupported_and_failed_mounts_are_not_reported_as_mounted(sandboxes, loop_disks):
    blank = loop_disks(disk_image(None))
    broken = loop_disks(disk_image("ext4", label="Broken", damage=True))
    sb = disk_sandbox(sandboxes, {"sdd1": blank, "sde1": broken})
    sb.nvram_set(usb_automnt="1", rc_usb="#!/bin/sh\ntouch /tmp/rc_usb.ran\n")
    hotplug(sb, "add", "/block/sdd/sdd1")
    assert sb.read("/tmp/disk/sdd1").endswith("<b>/dev/sdd1</b> not mounted <b>Unsupported Filesystem</b><hr>\n")
    assert not sb.exists("/tmp/mnt/sdd1")

    hotplug(sb, "add", "/block/sde/sde1")
    report = sb.read("/tmp/disk/sde1")
    assert "Ext4 file system" in report
    assert "mounted to" not in report
    assert report.endswith("<b>/dev/sde1</b> not mounted <b>Mount failed</b><hr>\n")
    assert mounts(sb) == {}
    assert not sb.exists("/tmp/rc_usb.ran")


def test_run_on_mount_gets_the_mount_point_as_one_argument(sandboxes, loop_disks):
    loop = loop_disks(disk_image("ext4", label="x"))
    sb = disk_sandbox(sandboxes, {"sdf1": loop})
    label = "$(touch pwned) `touch pwned2`;x"
    sb.write("/tmp/onmount.sh", '#!/bin/sh\nprintf "%s|" "$#" "$1" > /tmp/onmount.args\n', mode=0o700)
    sb.nvram_set(usb_automnt="1", sdf1_label=label, usb_runonmount="/tmp/onmount.sh")
    hotplug(sb, "add", "/block/sdf/sdf1")
    assert sb.read("/tmp/onmount.args") == f"1|/tmp/mnt/{label}|"
    assert not sb.exists("/pwned") and not sb.exists("/pwned2")
    hotplug(sb, "remove", "/block/sdf/sdf1")


def test_configuration_backup_on_a_disk(sandboxes, loop_disks):
    # a backup of a store that holds only marker=from-stick, written by the nvram command itself
    maker = sandboxes()
    maker.nvram_set(marker="from-stick")
    maker.run(["nvram", "backup", "/tmp/nvrambak.bin"], check=True)
    backup = maker.read_bytes("/tmp/nvrambak.bin")
    valid = loop_disks(disk_image("ext4", label="cfg", files={"nvrambak.bin": backup}))
    garbage = loop_disks(disk_image("ext4", label="junk", files={"nvrambak.bin": b"marker=evil\0\0"}))
    sb = disk_sandbox(sandboxes, {"sdg1": valid, "sdh1": garbage})
    sb.nvram_set(usb_automnt="1", marker="mine")

    # off by default: no stick replaces the configuration
    hotplug(sb, "add", "/block/sdg/sdg1")
    assert sb.nvram_get("marker") == "mine"
    hotplug(sb, "remove", "/block/sdg/sdg1")

    sb.nvram_set(usb_nvrambak_restore="1")
    hotplug(sb, "add", "/block/sdh/sdh1")
    assert sb.nvram_get("marker") == "mine"      # not a valid store
    hotplug(sb, "add", "/block/sdg/sdg1")
    assert sb.nvram_get("marker") == "from-stick"
    assert len(sb.nvram_get("backup_hash")) == 32
    assert wait_for(lambda: any(r[0] == "reboot" for r in sb.records()))   # event 3: the reboot


def test_swap_partition(sandboxes, loop_disks):
    loop = loop_disks(disk_image("swap"))
    sb = disk_sandbox(sandboxes, {"sdi2": loop})
    sb.nvram_set(usb_automnt="1")
    hotplug(sb, "add", "/block/sdi/sdi2")
    assert ["swapon", "/dev/sdi2"] in sb.records()
    assert "<b>/dev/sdi2</b> mounted to <b>swap</b>" in sb.read("/tmp/disktype.dump")
    assert not sb.exists("/tmp/mnt/sdi2")


def test_events_that_are_ignored(sandbox):
    sandbox.nvram_set(usb_automnt="0")
    hotplug(sandbox, "add", "/block/sda/sda1")
    sandbox.nvram_set(usb_automnt="1")
    hotplug(sandbox, "add", "/block/loop0")
    sandbox.run(["service", "hotplug_usb", "start"], env={"ACTION": "add", "TYPE": "9/0/0", "DEVPATH": "/x"},
                check=True)
    assert sandbox.records() == []
    assert not sandbox.exists("/tmp/mounting")
    assert not sandbox.exists("/tmp/disk")
