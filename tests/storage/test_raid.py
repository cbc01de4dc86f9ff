"""Arrays: a real Btrfs array over two loop devices; MD RAID, which this kernel lacks, by the
commands it runs."""

from storage_disks import disk_image, loop_disks, wait_for  # noqa: F401  (loop_disks is a fixture)


def raid_router(sandboxes, devices):
    sb = sandboxes(devices=devices, real=("disktype", "umount"))
    sb.run("ln -sf /usr/bin/disktype /usr/sbin/disktype", check=True)
    return sb


def btrfs_mounts(sb):
    return [line.split()[:2] for line in sb.read("/proc/mounts").splitlines() if " btrfs " in line]


def test_btrfs_array_is_created_once_and_mounted(sandboxes, loop_disks):
    a, b = loop_disks(disk_image(None, size=256)), loop_disks(disk_image(None, size=256))
    sb = raid_router(sandboxes, {"sdb": a, "sdc": b})
    sb.nvram_set(raid0="/dev/sdb /dev/sdc", raidtype0="btrfs", raidlevel0="1", raidname0="pool", raiddone0="0",
                 raidlz0="zstd", raidlzlevel0="3")
    sb.run(["service", "raid", "start"], check=True)
    assert btrfs_mounts(sb) == [["/dev/sdb", "/tmp/mnt/pool"]]
    assert "compress=zstd:3" in sb.read("/proc/mounts")
    assert sb.nvram_get("raiddone0") == "1"
    sb.write("/tmp/mnt/pool/data.txt", "keep me")
    sb.run(["umount", "/tmp/mnt/pool"], check=True)

    # a lost done flag ("0" again, or unset) never formats disks that hold the array
    for done in ("0", None):
        if done is None:
            sb.run(["nvram", "unset", "raiddone0"], check=True)
        else:
            sb.nvram_set(raiddone0=done)
        sb.run(["service", "raid", "start"], check=True)
        assert sb.read("/tmp/mnt/pool/data.txt") == "keep me"
        assert "not created" in "\n".join(sb.syslog())
        sb.run(["umount", "/tmp/mnt/pool"], check=True)


def test_md_array_commands(sandboxes):
    sb = sandboxes()
    sb.nvram_set(raid0="/dev/sda /dev/sdb /dev/sdc", raidtype0="md", raidlevel0="5", raidfs0="ext4",
                 raidname0="store", raiddone0="0", raid1="/dev/sdd;reboot", raidtype1="md", raidname1="x")
    sb.run(["service", "raid", "start"], check=True)
    recs = sb.records("mdadm")
    assert ["mdadm", "--create", "--assume-clean", "/dev/md0", "--level=5", "--raid-devices=3", "--run",
            "/dev/sda", "/dev/sdb", "/dev/sdc"] in recs
    assert ["mdadm", "--assemble", "/dev/md0", "/dev/sda", "/dev/sdb", "/dev/sdc"] in recs
    assert recs.index(["mdadm", "--stop", "/dev/md0"]) < recs.index(recs[1])
    assert not any("/dev/sdd;reboot" in w for r in sb.records() for w in r)
    assert sb.nvram_get("raiddone0") == "1"
    assert "array 1: invalid member" in "\n".join(sb.syslog())
    assert "MD raid modules successfully loaded" in "\n".join(sb.syslog())

    sb.clear_records()
    sb.run(["service", "raid", "start"], check=True)
    assert not any(r[1] == "--create" for r in sb.records("mdadm"))

    sb.run(["service", "fscheck", "main"], check=True)
    assert "start checking MD Raid" in "\n".join(sb.syslog())


def test_no_array_does_nothing(sandbox):
    sandbox.run(["service", "raid", "start"], check=True)
    assert sandbox.records() == []
