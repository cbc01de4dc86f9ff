// Software arrays: MD RAID with a file system on top, Btrfs multi-device file systems and ZFS
// pools, created once and assembled and mounted below /tmp/mnt at every start.
//
// Creating an array destroys what its members hold. It happens only for an array whose done
// flag is "0" (an unset flag never creates) and none of whose members carries a file system or
// an array already; every name and member goes to the tools as one argument of its own.
#include "storage/storage.h"

#include "core/service_table.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Reads numbered array records from nvram, loads the kernel modules they need, builds the arrays
// still marked for creation, then assembles and mounts them. survey() is the gate: start_raid and
// fscheck_main act only on the records it returns, so the code behind it can take members and
// names as checked words. In start_raid the order matters: storage services stop first, modules
// load next, creation comes before bring-up, and the services return last. State between runs
// lives in nvram, where raiddone<n> holds the creation flag and usb_reason and usb_dev describe
// the latest array to the run_rc_usb call.
constexpr const char *TAG = "raid";

// One record of the store. n is both the suffix of its nvram keys and the md device number, so an
// md array stored as raid2 is /dev/md2. level stays text because "z3" is a valid value; fs matters
// only for type md, and dedup only for zfs.
struct raid_array {
    int n = 0;
    std::vector<std::string> members;
    std::string type, level, fs, name, done, lz, lzlevel;
    bool dedup = false;
    std::string md() const { return fmt::format("/dev/md{}", n); }
    // name is pasted into the path as it stands; safe_word has ruled out slashes and a leading
    // dot, so the result stays directly below /tmp/mnt.
    std::string mountpoint() const { return sys_path("/tmp/mnt/" + name); }
};

// A leading '-' is refused because a tool would read the word as an option, and a leading '.'
// because that covers "." and "..". An empty word fails too.
bool safe_word(std::string_view w, size_t max) {
    if (w.empty() || w.size() > max || w[0] == '-' || w[0] == '.')
        return false;
    return std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Checks each path component by itself: /dev/disk/by-id/x passes, while /dev/../etc fails on "..".
bool valid_member(std::string_view m) {
    if (!m.starts_with("/dev/"))
        return false;
    std::string_view rest = m.substr(5);
    for (std::string_view part : split_words(rest, "/"))
        if (!safe_word(part, 64))
            return false;
    // A bare "/dev/" or a trailing slash is refused. bring_up_md takes the text after the last
    // slash as the disk's name, which would otherwise be empty.
    return !rest.empty() && rest.back() != '/';
}

// The arrays of the store, up to the first empty raid<n>; an array with a member, name or level
// that is not one plain word is skipped (logged).
std::vector<raid_array> survey() {
    std::vector<raid_array> out;
    // There is no upper bound, so a gap hides what follows it: with raid0 and raid2 set but raid1
    // empty, only raid0 is found.
    for (int n = 0;; n++) {
        std::string members = nvram_nget("raid{}", n);
        if (members.empty())
            break;
        raid_array a;
        a.n = n;
        for (std::string_view m : split_words(members))
            a.members.emplace_back(m);
        a.type = nvram_nget("raidtype{}", n);
        a.level = nvram_nget("raidlevel{}", n);
        a.fs = nvram_nget("raidfs{}", n);
        a.name = nvram_nget("raidname{}", n);
        a.done = nvram_nget("raiddone{}", n);
        a.lz = nvram_nget("raidlz{}", n);
        a.lzlevel = nvram_nget("raidlzlevel{}", n);
        a.dedup = nvram_nmatch("1", "raiddedup{}", n);
        // The empty test is needed because all_of is true for an empty list, and bring_up_btrfs
        // reads members[0]. fs, done and lz are not checked here: they are compared with fixed
        // words before anything depends on them.
        bool ok = !a.members.empty() && std::all_of(a.members.begin(), a.members.end(), valid_member) &&
                  safe_word(a.name, 32) && (a.level.empty() || safe_word(a.level, 16)) &&
                  (a.lzlevel.empty() || valid_number(a.lzlevel)) &&
                  (a.type == "md" || a.type == "btrfs" || a.type == "zfs");
        if (!ok) {
            kx_loginfo(TAG, "array {}: invalid member, name, level or type; skipped\n", n);
            // A rejected record does not end the scan, and the later ones keep their own numbers.
            continue;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// true when a member holds a file system or belongs to an array already (disktype's report).
bool member_in_use(const std::string &member) {
    int st = -1;
    std::string report = eval_output({"/usr/sbin/disktype", member}, &st);
    bool raid = false, swap = false;
    std::string type = disk_report_type(report, &raid, &swap);
    // The text search also catches a reported file system for which disk_report_type returned no
    // type.
    return !type.empty() || raid || swap || report.find("file system") != std::string::npos;
}

// Asks the kernel to read the member's partition table again. A failed open or ioctl is ignored,
// so this cannot stop a creation.
void reread_partitions(const std::string &member) {
    int fd = open(member.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    ioctl(fd, BLKRRPART, nullptr);
    close(fd);
}

// Destructive: start_raid calls it only when the done flag is "0" and member_in_use found nothing
// on any member. It frees the members and the old array of the same number or name, builds the new
// one, then has the kernel look at the members again.
void create_array(const raid_array &a) {
    // each member's mounts, by their mount points (a device node may itself be a mount point, and
    // "umount <node>" would take that one)
    for (auto &[src, target] : proc_mounts())
        if (std::find(a.members.begin(), a.members.end(), src) != a.members.end())
            eval_va("umount", target);
    // The md node must be unmounted before mdadm can stop it, and stopped before --create can use
    // the same number.
    if (a.type == "md") {
        eval_va("umount", a.md());
        eval_va("mdadm", "--stop", a.md());
    } else if (a.type == "zfs") {
        // (only a pool of this array's own type goes: an md array named like a pool leaves it)
        eval_va("zpool", "destroy", a.name);
    }
    argv_t members(a.members.begin(), a.members.end());
    // Takes the command by value and appends the members after its options, one argument each and
    // in stored order.
    auto with_members = [&](argv_t argv) {
        argv.insert(argv.end(), members.begin(), members.end());
        return argv;
    };
    if (a.type == "md") {
        kx_loginfo(TAG, "creating MD Raid {}\n", a.md());
        // --assume-clean skips the initial resync, and --run lets mdadm go on without asking for
        // confirmation. Level 5 with three members becomes --level=5 --raid-devices=3.
        _evalpid(with_members({"mdadm", "--create", "--assume-clean", a.md(), "--level=" + a.level,
                               fmt::format("--raid-devices={}", a.members.size()), "--run"}));
        // The array's name doubles as the volume label, or as the pool name for zfs. An fs outside
        // this chain gets no file system made.
        const std::string &fs = a.fs;
        const std::string md = a.md();
        if (fs == "ext4" || fs == "ext2" || fs == "ext3")
            eval_va("mkfs." + fs, "-F", "-E", "lazy_itable_init=1", "-L", a.name, md);
        else if (fs == "xfs")
            eval_va("mkfs.xfs", "-f", "-L", a.name, md);
        else if (fs == "apfs")
            eval_va("mkfs.apfs", "-s", "-L", a.name, md);
        else if (fs == "btrfs")
            eval_va("mkfs.btrfs", "-f", "-L", a.name, md);
        else if (fs == "exfat")
            eval_va("mkfs.exfat", "-n", a.name, md);
        else if (fs == "fat32")
            eval_va("mkfs.fat", "-F", "32", "-n", a.name, md);
        else if (fs == "ntfs")
            eval_va("mkfs.ntfs", "-Q", "-F", "-L", a.name, md);
        else if (fs == "zfs")
            eval_va("zpool", "create", "-f", "-m", a.mountpoint(), a.name, md);
    } else if (a.type == "btrfs") {
        // The level is pasted after "raid", so only profiles in this list get through: "10"
        // becomes raid10. -d sets the data profile alone; the metadata profile is left to
        // mkfs.btrfs.
        static constexpr const char *levels[] = {"0", "1", "5", "6", "10"};
        if (std::find(std::begin(levels), std::end(levels), a.level) != std::end(levels))
            _evalpid(with_members({"mkfs.btrfs", "-f", "-d", "raid" + a.level}));
        else
            kx_loginfo(TAG, "btrfs array {}: level {} unknown, not created\n", a.n, a.level);
    } else if (a.type == "zfs") {
        kx_loginfo(TAG, "creating ZFS Pool {}\n", a.name);
        mkdir_p(a.mountpoint());
        argv_t argv{"zpool", "create", "-f", "-m", a.mountpoint(), a.name};
        // The keyword must stand before the members to group them. Level 5 with three disks ends
        // in "raidz1 d1 d2 d3"; a level not named here adds no keyword, and zpool then stripes
        // over the members without redundancy.
        if (a.level == "1")
            argv.push_back("mirror");
        else if (a.level == "5")
            argv.push_back("raidz1");
        else if (a.level == "6")
            argv.push_back("raidz2");
        else if (a.level == "z3")
            argv.push_back("raidz3");
        _evalpid(with_members(argv));
    }
    for (const std::string &m : a.members)
        reread_partitions(m);
}

// Runs at every start, so changed compression or dedup settings reach an existing pool; they apply
// to data written from then on.
void bring_up_zfs(const raid_array &a) {
    mkdir_p(a.mountpoint());
    eval_va("zpool", "import", "-a", "-d", "/dev");
    // The upgrade has to come before checksum=blake3, which a pool accepts only once that feature
    // is enabled. An upgraded pool may no longer import under an older ZFS.
    eval_va("zpool", "upgrade", a.name);
    eval_va("zfs", "set", "checksum=blake3", a.name);
    eval_va("zfs", "mount", a.name);
    // Anything unknown ends as "off". Only gzip and zstd take a level: gzip with 9 gives "gzip-9",
    // zstd with 0 or no level gives "zstd".
    std::string comp = "off";
    if (a.lz == "zle" || a.lz == "lz4" || a.lz == "lzjb")
        comp = a.lz;
    else if (a.lz == "gzip" || a.lz == "zstd")
        comp = a.lzlevel.empty() || a.lzlevel == "0" ? a.lz : a.lz + "-" + a.lzlevel;
    eval_va("zfs", "set", "compression=" + comp, a.name);
    eval_va("zfs", "set", a.dedup ? "dedup=on" : "dedup=off", a.name);
    std::string list;
    for (const std::string &m : a.members)
        list += (list.empty() ? "" : " ") + m;
    // Both values must be in nvram before the service call, which itself passes only "start". Here
    // usb_dev is the member list, while the md and btrfs paths store the array's name.
    nvram_set("usb_reason", "zfs_pool_add");
    nvram_set("usb_dev", list);
    eval_va("service", "run_rc_usb", "start");
}

void bring_up_md(const raid_array &a) {
    const std::string md = a.md();
    // The path uses the last component, so /dev/sda gives /sys/block/sda/device/queue_depth.
    // valid_member guarantees a slash for rfind to find.
    for (const std::string &m : a.members)
        writeproc(fmt::format("/sys/block/{}/device/queue_depth", m.substr(m.rfind('/') + 1)), "1");
    argv_t assemble{"mdadm", "--assemble", md};
    assemble.insert(assemble.end(), a.members.begin(), a.members.end());
    _evalpid(assemble);
    // This entry exists only once the array is assembled, and only for the parity levels, so the
    // write must follow mdadm.
    writeproc(fmt::format("/sys/block/md{}/md/stripe_cache_size", a.n), "32768");
    // The limit can be overridden through nvram; a value that is no number leaves the kernel's
    // setting alone.
    std::string speed = nvram_default_get("dev.raid.speed_limit_max", "10000000");
    if (valid_number(speed))
        writeprocsys("dev/raid/speed_limit_max", speed);
    const std::string mp = a.mountpoint();
    mkdir_p(mp);
    // The stored names are not always the kernel's: fat32 mounts as vfat and ntfs as ntfs3. Only
    // the ext types get an fsck first.
    const std::string &fs = a.fs;
    if (fs == "ext4") {
        eval_va("fsck.ext4", "-p", "-y", md);
        eval_va("mount", "-t", "ext4", md, "-o", "init_itable=0,nobarrier,noatime,nobh,nodiratime,barrier=0", mp);
    } else if (fs == "ext2" || fs == "ext3") {
        eval_va("fsck." + fs, "-p", "-y", md);
        eval_va("mount", "-t", fs, md, "-o", "nobarrier,noatime,nobh,nodiratime,barrier=0", mp);
    } else if (fs == "xfs" || fs == "btrfs" || fs == "apfs") {
        eval_va("mount", "-t", fs, md, mp);
    } else if (fs == "exfat") {
        eval_va("mount", "-t", "exfat", "-o", "iocharset=utf8", md, mp);
    } else if (fs == "fat32") {
        eval_va("mount", "-t", "vfat", "-o", "iocharset=utf8", md, mp);
    } else if (fs == "ntfs") {
        eval_va("mount", "-t", "ntfs3", "-o", "nls=utf8,noatime", md, mp);
    } else if (fs == "zfs") {
        // The pool lies on the md device, so it can be imported only after assembly. zfs mount
        // takes no path here: the pool carries the mount point given with -m at creation.
        eval_va("zpool", "import", "-a", "-d", "/dev");
        eval_va("zfs", "mount", a.name);
    }
    nvram_set("usb_reason", "md_raid_add");
    nvram_set("usb_dev", a.name);
    eval_va("service", "run_rc_usb", "start");
}

void bring_up_btrfs(const raid_array &a) {
    const std::string mp = a.mountpoint();
    mkdir_p(mp);
    // The first member carries the file system; the others are named to the kernel as its
    // devices, so the mount needs no earlier device scan.
    std::string opts = btrfs_compress_option(a.lz, a.lzlevel);
    // Starts at 1 because member 0 is the mount source. With zstd level 3 and members sda, sdb and
    // sdc, opts becomes "compress=zstd:3,device=/dev/sdb,device=/dev/sdc".
    for (size_t i = 1; i < a.members.size(); i++)
        opts += (opts.empty() ? "device=" : ",device=") + a.members[i];
    // A single member without compression leaves nothing to pass, and -o needs a value.
    if (opts.empty())
        eval_va("mount", "-t", "btrfs", a.members[0], mp);
    else
        eval_va("mount", "-t", "btrfs", "-o", opts, a.members[0], mp);
    nvram_set("usb_reason", "btrfs_raid_add");
    nvram_set("usb_dev", a.name);
    eval_va("service", "run_rc_usb", "start");
}

}   // namespace

// Translates the stored algorithm to Btrfs's own name, so gzip with level 9 gives
// "compress=zlib:9". An unknown algorithm gives an empty string, which callers must take as no
// option.
std::string btrfs_compress_option(std::string_view algo, std::string_view level) {
    std::string kernel;
    if (algo == "lzo")
        return "compress=lzo";   // (lzo has no levels)
    if (algo == "zstd")
        kernel = "zstd";
    else if (algo == "gzip")
        kernel = "zlib";
    else
        return {};
    // Without a usable level the choice is left to the kernel. Text that is no number is dropped
    // instead of being pasted into the mount options.
    if (level.empty() || level == "0" || !valid_number(level))
        return "compress=" + kernel;
    return fmt::format("compress={}:{}", kernel, level);
}

// With no usable array it returns before touching services, modules or kernel settings. Tool
// failures do not change the result, which is always 0.
int start_raid() {
    std::vector<raid_array> arrays = survey();
    if (arrays.empty())
        return 0;
    bool md = false, btrfs = false, zfs = false, ext2 = false, ext = false, xfs = false, apfs = false, exfat = false,
         fat32 = false, ntfs = false;
    // Collects needs over all arrays, so each module group is loaded once however many arrays want
    // it. An md array holding btrfs sets both md and btrfs; a stored fs on a btrfs or zfs array is
    // ignored.
    for (const raid_array &a : arrays) {
        md |= a.type == "md";
        btrfs |= a.type == "btrfs" || (a.type == "md" && a.fs == "btrfs");
        zfs |= a.type == "zfs" || (a.type == "md" && a.fs == "zfs");
        if (a.type != "md")
            continue;
        ext2 |= a.fs == "ext2";
        ext |= a.fs.starts_with("ext") && a.fs != "ext2";
        xfs |= a.fs == "xfs";
        apfs |= a.fs == "apfs";
        exfat |= a.fs == "exfat";
        fat32 |= a.fs == "fat32";
        ntfs |= a.fs == "ntfs";
    }
    static constexpr std::pair<const char *, const char *> vm[] = {
        {"vm.min_free_kbytes", "65536"},
        {"vm.vfs_cache_pressure", "10000"},
        {"vm.dirty_expire_centisecs", "100"},
        {"vm.dirty_writeback_centisecs", "100"},
    };
    for (auto [key, def] : vm) {
        std::string v = nvram_default_get(key, def);
        std::string path(key);
        // The sysctl name serves as the nvram key and, with its dots turned to slashes, as the
        // path: vm.min_free_kbytes becomes vm/min_free_kbytes.
        std::replace(path.begin(), path.end(), '.', '/');
        if (valid_number(v))
            writeprocsys(path, v);
    }
    // The services must let go of the storage before arrays are unmounted, created or mounted; the
    // loop at the end starts them again.
    stop_storage_services();

    // The vfat mount asks for iocharset=utf8, which the kernel serves from nls_utf8, so these load
    // ahead of the file system module.
    static constexpr const char *NLS =
        "nls_base nls_cp932 nls_cp936 nls_cp950 nls_cp437 nls_iso8859-1 nls_iso8859-2 nls_utf8";
    if (md) {
        // Order counts: a module follows those it builds on, such as xor before async_xor and
        // md-mod before raid456.
        insmod("libcrc32c crc32c_generic crc32_generic dm-mod async_tx async_memcpy xor-neon xor async_xor raid6_pq "
               "async_pq async_raid6_recov md-mod raid456 dm-raid raid0 raid1 raid10");
        kx_loginfo(TAG, "MD raid modules successfully loaded\n");
    }
    if (zfs) {
        // spl comes first because zfs depends on it. zfs is loaded by a direct insmod call since
        // it takes a parameter, the number of online processors.
        insmod("spl");
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        eval_va("insmod", "zfs", fmt::format("zvol_threads={}", cpus));
        kx_loginfo(TAG, "ZFS modules successfully loaded ({} threads)\n", cpus);
    }
    if (btrfs) {
        insmod("libcrc32c crc32c_generic crc32_generic lzo_compress lzo_decompress xxhash zstd_common zstd_compress "
               "zstd_decompress raid6_pq xor-neon xor btrfs");
        kx_loginfo(TAG, "BTRFS modules successfully loaded\n");
    }
    if (ntfs) {
        insmod("antfs ntfs3");
        kx_loginfo(TAG, "NTFS modules successfully loaded\n");
    }
    if (xfs) {
        insmod("xfs");
        kx_loginfo(TAG, "XFS modules successfully loaded\n");
    }
    if (apfs) {
        insmod("libcrc32c apfs");
        kx_loginfo(TAG, "APFS modules successfully loaded\n");
    }
    if (ext2 || ext) {
        insmod("crc16 mbcache ext2 jbd jbd2 ext3 ext4");
        kx_loginfo(TAG, "EXT4 modules successfully loaded\n");
        if (ext2) {
            insmod("mbcache ext2");
            kx_loginfo(TAG, "EXT2 modules successfully loaded\n");
        }
    }
    if (exfat) {
        insmod(NLS);
        insmod("exfat");
        kx_loginfo(TAG, "EXFAT modules successfully loaded\n");
    }
    if (fat32) {
        insmod(NLS);
        insmod("fat vfat msdos");
        kx_loginfo(TAG, "FAT32 modules successfully loaded\n");
    }

    std::string ra = nvram_safe_get("drive_ra");
    // Only array 0 gets this disk tuning. If raid0 was skipped by survey(), the first entry has
    // another number and the loop runs over an empty list.
    for (const std::string &m : arrays.front().n == 0 ? arrays.front().members : std::vector<std::string>{}) {
        eval_va("hdparm", "-S", "242", m);
        if (valid_number(ra))
            eval_va("blockdev", "--setra", ra, m);
    }

    for (const raid_array &a : arrays) {
        if (a.done == "0") {
            // One member in use is enough to block creation, but the bring-up below still runs, so
            // an array already on the disks is assembled with its content kept.
            auto used = std::find_if(a.members.begin(), a.members.end(), member_in_use);
            if (used != a.members.end())
                kx_loginfo(TAG, "array {}: {} holds a file system or an array already; not created over it\n", a.n,
                           *used);
            else
                create_array(a);
        } else if (a.done != "1") {
            kx_loginfo(TAG, "array {}: raiddone{} is neither 0 nor 1; not created\n", a.n, a.n);
        }
        if (a.type == "zfs")
            bring_up_zfs(a);
        else if (a.type == "md")
            bring_up_md(a);
        else
            bring_up_btrfs(a);
        // a.done is the copy read at the start, so it still tells whether this run began with "0".
        // If power fails before the commit, the flag stays "0", and member_in_use is what guards
        // the new array at the next start.
        if (a.done == "0") {
            nvram_nset("1", "raiddone{}", a.n);
            nvram_async_commit();
        }
    }
    for (const char *s : {"cron", "samba3", "nfs", "rsync", "ftpsrv", "dlna", "lighttpd", "transmission"})
        if (find_service(s))
            eval_va("restart_f", s);
    return 0;
}

// Both checks run in the background, so returning 0 says only that they were requested. Btrfs
// arrays are passed over.
int fscheck_main(int, char **) {
    for (const raid_array &a : survey()) {
        if (a.type == "zfs") {
            kx_loginfo(TAG, "start ZFS Scrubbing\n");
            eval_va("zpool", "scrub", a.name);
        } else if (a.type == "md") {
            kx_loginfo(TAG, "start checking MD Raid\n");
            // "check" compares the redundant data and counts mismatches without rewriting them;
            // that would take "repair".
            writeproc(fmt::format("/sys/block/md{}/md/sync_action", a.n), "check");
        }
    }
    return 0;
}
