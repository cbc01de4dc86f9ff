// Block-device hotplug and automount: a disk event identifies each file system with disktype,
// mounts it below /tmp/mnt (or on /jffs or /opt when the user marked the volume for that), writes
// the report the web interface shows under /tmp/disk and restarts the services that use storage.
//
// A disk is a stranger: its volume label and report never become a path outside /tmp/mnt nor a
// word of a command, its start scripts run only from a volume the user marked for /opt, and a
// configuration backup on it replaces the store only when the user asked for that and the file
// is a valid store.
#include "storage/storage.h"

#include "core/daemon.h"
#include "core/service_table.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

constexpr const char *TAG = "hotplug";
// Paths are functions, so sys_path is asked at each use and not once at program start.
std::string disk_dir() { return sys_path("/tmp/disk"); }
std::string dump_file() { return sys_path("/tmp/disktype.dump"); }
std::string mounting_file() { return sys_path("/tmp/mounting"); }
constexpr const char *DISKTYPE = "/usr/sbin/disktype";

// The stop, restart and driver-unload loops all walk this one list, and each asks find_service
// first. A service added here is therefore handled in all of them, and a name the build lacks
// costs nothing.
constexpr const char *STORAGE_SERVICES[] = {"cron", "samba3", "nfs",      "rsync",
                                            "dlna", "ftpsrv", "lighttpd", "transmission"};

// A kernel device name: letters, digits, '_', '-' and '.', not beginning with '-' or '.'.
bool valid_device_name(std::string_view name) {
    // The first character rule keeps a name from being read as an option by a command and also
    // excludes "." and "..". With '/' missing from the allowed set below, an accepted name is a
    // single path component: "sda1" passes, "-S" and "../sda" do not. Service words from
    // custom_configs and the usb_mntpoint setting go through the same test.
    if (name.empty() || name.size() > 127 || name[0] == '-' || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// An event path (DEVPATH): absolute, printable, no "." or ".." component.
bool valid_event_path(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() > 255)
        return false;
    // The bytes are taken as unsigned, so those from 0x80 up pass and are not mistaken for
    // negative values below 0x21. The blank (0x20) is refused along with the control characters.
    for (unsigned char c : path)
        if (c < 0x21 || c == 0x7f || c == '"' || c == '\\')
            return false;
    // Whole components are compared, so "/devices/a..b" passes while "/devices/../etc" is refused.
    // Callers append the path to "/tmp" or "/sys", and a ".." component would lead out of those
    // trees.
    for (std::string_view part : split_words(path, "/"))
        if (part == "." || part == "..")
            return false;
    return true;
}

// "/block/sda/sda1" gives "sda1", and a path without a slash is returned whole. A trailing slash
// gives "", which valid_device_name then refuses.
std::string last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One line appended to a report file (the report's HTML fragments).
void report_line(const std::string &file, const std::string &line) { append_file(file, line + "\n"); }

// disktype's report of a device, appended to or written into a file.
void disktype_into(const std::string &dev, const std::string &file, bool append) {
    // A leading '>' on the output name asks for appending, so /tmp/disk/sda1 is passed as
    // ">/tmp/disk/sda1"; the bare name starts the file anew.
    std::string target = append ? ">" + file : file;
    eval_opts o;
    o.output = target.c_str();
    _evalpid({DISKTYPE, dev}, o);
}

// The combined report: every /tmp/disk/sd* in name order.
void write_dump() {
    std::vector<std::string> names;
    if (DIR *d = opendir(disk_dir().c_str())) {
        while (dirent *e = readdir(d))
            if (std::string_view(e->d_name).starts_with("sd"))
                names.emplace_back(e->d_name);
        closedir(d);
    }
    // readdir gives no useful order, so the names are sorted to keep the report stable. The order
    // is by bytes: sda10 comes before sda2. When the directory can't be opened the list is empty
    // and an empty report is written.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &n : names)
        all += read_file(disk_dir() + "/" + n);
    write_file(dump_file(), all);
}

// Each setting is looked up in nvram under its own name with "vm." in front, for example
// vm.overcommit_ratio, and the table value stands in when the user set none. mount_block_device
// calls this at its end, so it's reached only for a device whose type was recognised.
void apply_vm_settings() {
    static constexpr std::pair<const char *, const char *> vm[] = {
        {"min_free_kbytes", "20480"},         {"vfs_cache_pressure", "10000"}, {"dirty_expire_centisecs", "100"},
        {"dirty_writeback_centisecs", "100"}, {"overcommit_memory", "2"},      {"overcommit_ratio", "80"},
    };
    for (auto [name, def] : vm) {
        std::string v = nvram_default_get(fmt::format("vm.{}", name), def);
        // The value comes from the user's configuration and goes straight to the kernel, so
        // anything but a number is logged and the kernel keeps what it has.
        if (valid_number(v))
            writeprocsys(fmt::format("vm/{}", name), v);
        else
            kx_loginfo(TAG, "vm.{}: not a number, not applied\n", name);
    }
}

// A configured volume identifier of usb_mntjffs / usb_mntopt: longer than 15 characters (the
// first 47 are compared), else "".
std::string volume_marker(std::string_view key) {
    std::string v = nvram_safe_get(key);
    // The marker is searched for as a substring of every report line, so a short one could match a
    // disk by chance. 15 characters count as unset, 16 are accepted, and a 60-character value is
    // cut to its first 47.
    if (v.size() <= 15)
        return {};
    return v.substr(0, 47);
}

// The mounts of a device: the mount points of /proc/mounts lines whose source is the device.
std::vector<std::string> mounts_of(const std::string &dev) {
    // The source must equal the device name exactly, so asking for /dev/sda doesn't return the
    // mounts of /dev/sda1. The targets keep the order of /proc/mounts, which unmount_block_device
    // relies on when it reverses them.
    std::vector<std::string> out;
    for (auto &[src, target] : proc_mounts())
        if (src == dev)
            out.push_back(target);
    return out;
}

bool is_mounted_on(const std::string &dev, const std::string &mountpoint) {
    std::vector<std::string> m = mounts_of(dev);
    return std::find(m.begin(), m.end(), mountpoint) != m.end();
}

// Removes the marker file when the run that made it ends, whatever the path it takes.
struct mounting_marker {
    // Stays false in a run that found the marker already there, so that run's exit leaves the
    // other run's file in place.
    bool ours = false;
    ~mounting_marker() {
        if (ours)
            unlink(mounting_file().c_str());
    }
};

}   // namespace

// /proc/mounts writes a blank, tab, newline and backslash of a path as "\\ooo" (octal).
static std::string unescape_mount_field(std::string_view f) {
    std::string out;
    for (size_t i = 0; i < f.size(); i++) {
        // Checks the bound as well as the digit, so a backslash near the end of the field is never
        // followed past it. A backslash without three octal digits after it is copied as it
        // stands.
        auto octal = [&](size_t k) { return k < f.size() && f[k] >= '0' && f[k] <= '7'; };
        if (f[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // For "\040" this is 0*64 + 4*8 + 0 = 32, a blank. The index then moves on by 3 and
            // the loop adds 1, which skips all four characters of the escape.
            out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

// Gives (source, mount point) pairs in the kernel's order. A line is split at blanks first and
// decoded afterwards; the other way round, a mount point such as "/tmp/mnt/My Disk" would break
// apart at its own blank. Lines with fewer than two fields are dropped.
std::vector<std::pair<std::string, std::string>> proc_mounts() {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read_file("/proc/mounts"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string src, target;
        if (f >> src >> target)
            out.emplace_back(unescape_mount_field(src), unescape_mount_field(target));
    }
    return out;
}

bool valid_volume_label(std::string_view label) {
    // The label becomes one directory name below /tmp/mnt and later a command argument. Refusing a
    // leading '.' rules out "..", refusing a leading '-' keeps it from looking like an option, and
    // '/' is refused in the loop. A blank inside, as in "My Disk", is allowed.
    if (label.empty() || label.size() > 64 || label[0] == '-' || label[0] == '.' || label[0] == ' ')
        return false;
    // With unsigned bytes a UTF-8 label passes, since its bytes from 0x80 up aren't below 0x20.
    for (unsigned char c : label)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"')
            return false;
    return true;
}

// The label is the one configured in nvram for this device name, not one read from the disk. With
// sda1_label set to "backup" the result is /tmp/mnt/backup. Without a usable label, host -1 gives
// /tmp/mnt/sda1, while host 2 with entry "part1" gives /tmp/mnt/disc2-part1. Only the path is
// built here; the caller creates the directory.
std::string block_mountpoint(const std::string &base, int host, const std::string &entry) {
    std::string label = nvram_nget("{}_label", base);
    if (!label.empty()) {
        if (valid_volume_label(label))
            return sys_path("/tmp/mnt/" + label);
        kx_loginfo(TAG, "{}_label is no valid directory name, ignored\n", base);
    }
    if (host == -1)
        return sys_path("/tmp/mnt/" + base);
    return sys_path(fmt::format("/tmp/mnt/disc{}-{}", host, entry));
}

// Maps disktype's wording to the type names that load_filesystem_modules and mount_filesystem
// expect. An empty result means no known file system was found. Both flag pointers may be null,
// and a flag that is passed is cleared first, so the caller never reads an old value.
std::string disk_report_type(std::string_view report, bool *raid, bool *swap) {
    std::string type;
    if (raid)
        *raid = false;
    if (swap)
        *swap = false;
    std::istringstream in{std::string(report)};
    // Every one of these lines is looked at, so when several name a type, the last one decides.
    std::string line;
    // (the report's first five lines name what the device holds)
    for (int i = 0; i < 5 && std::getline(in, line); i++) {
        auto has = [&](const char *s) { return line.find(s) != std::string::npos; };
        if (has("Linux swap")) {
            type = "swap";
            if (swap)
                *swap = true;
        }
        if (!has("file system"))
            continue;
        // The order of the tests matters where one name contains another: "exFAT" also contains
        // "FAT", and "HFS Plus" also contains "HFS". Ext2 is reported as ext4 and so is mounted
        // with the ext4 driver and options.
        if (has("FAT"))
            type = has("exFAT") ? "exfat" : "vfat";
        else if (has("Ext2"))
            type = "ext4";
        else if (has("XFS"))
            type = "xfs";
        else if (has("APFS"))
            type = "apfs";
        else if (has("UDF"))
            type = "udf";
        else if (has("ISO9660"))
            type = "iso9660";
        else if (has("Ext3") || has("Ext4"))
            type = "ext4";
        else if (has("Btrfs"))
            type = "btrfs";
        else if (has("F2FS"))
            type = "f2fs";
        else if (has("HFS Plus"))
            type = "hfsplus";
        else if (has("HFS"))
            type = "hfs";
        else if (has("NTFS"))
            type = "ntfs";
        else if ((has("ZFS") || has("MD Raid")) && raid)
            *raid = true;
    }
    return type;
}

// Within a list a module stands after those it builds on, as fat before vfat or jbd2 before ext4;
// a new entry should keep to that. A type not named here loads nothing, and the mount is then left
// to what the kernel already has.
void load_filesystem_modules(std::string_view type) {
    static constexpr const char *NLS =
        "nls_base nls_cp932 nls_cp936 nls_cp950 nls_cp437 nls_iso8859-1 nls_iso8859-2 nls_utf8";
    if (type == "ntfs") {
        insmod("antfs");
        insmod("ntfs3");
    } else if (type == "ext2") {
        insmod("mbcache ext2");
    } else if (type == "ext3" || type == "ext4") {
        insmod("crc16 crc32c_generic crc32_generic mbcache ext2 jbd jbd2 ext3 ext4");
    } else if (type == "btrfs") {
        insmod("libcrc32c crc32c_generic crc32_generic lzo_compress lzo_decompress xxhash zstd_common "
               "zstd_compress zstd_decompress raid6_pq xor-neon xor btrfs");
    } else if (type == "hfs" || type == "hfsplus" || type == "vfat" || type == "exfat") {
        insmod(NLS);
        if (type == "hfs")
            insmod("hfs");
        else if (type == "hfsplus")
            insmod("hfsplus");
        else if (type == "vfat")
            insmod("fat vfat msdos");
        else
            insmod("exfat");
    } else if (type == "xfs") {
        insmod("xfs");
    } else if (type == "apfs") {
        insmod("libcrc32c apfs");
    } else if (type == "f2fs") {
        insmod("crc32 libcrc32c crc32c_generic crc32_generic f2fs");
    } else if (type == "udf") {
        insmod("crc-itu-t udf");
    } else if (type == "iso9660") {
        insmod("isofs");
    }
}

// Tries to mount the device and records the outcome in /tmp/disk/<name>. It returns true only once
// the kernel lists the mount, and only then do the run_rc_usb service and run_on_mount follow.
// mount_block_device depends on that result before it runs the start scripts of /opt.
bool mount_filesystem(const std::string &type, const std::string &dev, const std::string &mountpoint,
                      const std::string &name) {
    const std::string report = disk_dir() + "/" + name;
    // Swap has no mount point; mount_block_device has already called swapon, so only the report
    // line is left to write. The false result keeps the mount actions from running.
    if (type == "swap") {
        report_line(report, fmt::format("<b>{}</b> mounted to <b>swap</b><hr>", dev));
        return false;
    }
    // Builds "/bin/mount <options> <device> <mount point>" as separate arguments, so a blank in
    // the mount point doesn't split it. With an empty option list mount works out the type itself,
    // which is the fallback used below when the tuned options are refused.
    auto mount_with = [&](const argv_t &opts) {
        argv_t argv{"/bin/mount"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(dev);
        argv.push_back(mountpoint);
        return _evalpid(argv) == 0;
    };
    bool ok = false;
    if (type == "ntfs") {
        // a volume left dirty by another system mounts after ntfsfix; the pair is tried twice
        for (int round = 0; round < 2 && !ok; round++) {
            ok = mount_with({"-t", "ntfs3", "-o", "nls=utf8,noatime"});
            if (!ok) {
                eval_va("ntfsfix", "-d", dev);
                ok = mount_with({"-t", "ntfs3", "-o", "nls=utf8,noatime"});
            }
        }
    } else if (type == "vfat" || type == "exfat") {
        ok = mount_with({"-t", type, "-o", "iocharset=utf8"}) || mount_with({});
    } else if (type == "ext4") {
        ok = mount_with({"-t", "ext4", "-o", "init_itable=0,nobarrier,noatime,nobh,nodiratime,barrier=0"}) ||
             mount_with({});
    } else if (type == "ext2" || type == "ext3") {
        ok = mount_with({"-t", type, "-o", "nobarrier,noatime,nobh,nodiratime,barrier=0"}) || mount_with({});
    } else {
        ok = mount_with({"-t", type}) || mount_with({});
    }
    // mount's status alone is not trusted: the report says "mounted" only when the kernel lists it
    ok = ok && is_mounted_on(dev, mountpoint);
    if (!ok) {
        report_line(report, fmt::format("<b>{}</b> not mounted <b>Mount failed</b><hr>", dev));
        kx_loginfo(TAG, "{} ({}) could not be mounted on {}\n", dev, type, mountpoint);
        return false;
    }
    report_line(report, fmt::format("<b>{}</b> mounted to <b>{}</b><hr>", dev, mountpoint));
    // Both values are stored before run_rc_usb is started, so they describe this mount by the time
    // the service runs.
    nvram_set("usb_reason", "blockdev_add");
    nvram_set("usb_dev", mountpoint);
    eval_va("startservice", "run_rc_usb", "-f");
    run_on_mount(mountpoint);
    return true;
}

// Called by mount_filesystem after a confirmed mount. It does two separate things: it runs the
// user's script, then it looks for a configuration backup at the top of the volume. A missing or
// unsuitable script doesn't stop the second step.
void run_on_mount(const std::string &mountpoint) {
    std::string script = nvram_safe_get("usb_runonmount");
    if (!script.empty() && f_exists(script)) {
        struct stat st {};
        if (stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // The variables are set in this process, not just for the script, so they remain in
            // force for what it starts afterwards. The firmware's own directories come first, so a
            // program on /jffs, /mmc or /opt doesn't replace a system one of the same name.
            setenv("PATH",
                   "/sbin:/bin:/usr/sbin:/usr/bin:/jffs/sbin:/jffs/bin:/jffs/usr/sbin:/jffs/usr/bin:/mmc/sbin:/mmc/bin:"
                   "/mmc/usr/sbin:/mmc/usr/bin:/opt/bin:/opt/sbin:/opt/usr/bin:/opt/usr/sbin",
                   1);
            setenv("LD_LIBRARY_PATH",
                   "/lib:/usr/lib:/jffs/lib:/jffs/usr/lib:/mmc/lib:/mmc/usr/lib:/opt/lib:/opt/usr/lib", 1);
            // the script is run as a file with the mount point as its argument: no shell reads
            // either of them
            _evalpid({script, mountpoint});
        } else {
            kx_loginfo(TAG, "usb_runonmount {} is no regular file, not run\n", script);
        }
    }

    // A configuration backup on the disk replaces the store only when the user asked for that;
    // any stick could carry a file of that name.
    const std::string backup = mountpoint + "/nvrambak.bin";
    if (!f_exists(backup))
        return;
    if (!nvram_matchi("usb_nvrambak_restore", 1)) {
        kx_loginfo(TAG, "{} found; not restored (usb_nvrambak_restore is off)\n", backup);
        return;
    }
    int st = -1;
    std::string sum = eval_output({"md5sum", backup}, &st);
    // md5sum prints the hash, blanks and the file name, so the text up to the first blank is the
    // hash. The test that follows wants exactly 32 lower-case hex digits, which keeps an error
    // message or empty output from being stored as a hash.
    std::string hash = sum.substr(0, sum.find(' '));
    if (st != 0 || hash.size() != 32 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
        return;
    // The hash of the last restored file is remembered, so the same backup isn't applied again
    // each time the disk is mounted. A changed file has another hash and is restored.
    if (nvram_match("backup_hash", hash))
        return;
    if (nvram_restore(backup) != 0) {
        kx_loginfo(TAG, "{} is no valid configuration backup, not restored\n", backup);
        return;
    }
    kx_loginfo(TAG, "configuration restored from {}\n", backup);
    // The hash is stored after the restore, so that a backup_hash carried in the backup doesn't
    // take its place, and the commit then makes both permanent.
    nvram_set("backup_hash", hash);
    nvram_commit();
    eval_va("event", "3", "1", "15");
}

void stop_storage_services() {
    // (services this build does not have, "nfs" and "rsync" on most, are passed over)
    for (const char *s : STORAGE_SERVICES)
        if (find_service(s))
            eval_va("stopservice", s);
    eval_va("stopservice", "run_rc_usb");
}

// Counterpart of stop_storage_services, called once mounts have changed. It also stops and starts
// the services named in custom_configs, which the stop function doesn't touch.
void restart_storage_services() {
    for (const char *s : STORAGE_SERVICES)
        if (find_service(s))
            eval_va("startservice", s, "-f");
    const std::string configs = nvram_safe_get("custom_configs");
    for (std::string_view w : split_words(configs)) {
        // A word is cut to 31 characters before the check, so the checked text is the very text
        // passed to the service command. The check refuses a leading '-' and any '/'.
        std::string word(w.substr(0, 31));
        if (!valid_device_name(word)) {
            kx_loginfo(TAG, "custom_configs: {} is no service name, skipped\n", word);
            continue;
        }
        eval_va("service", word, "stop");
        eval_va("service", word, "start");
    }
}

// Takes either a device node, as start_hotplug_block passes, or the event path of a USB device, as
// start_hotplug_usb does. A node is found through /proc/mounts; an event path is found through the
// directory below /tmp that mount_block_device filled. The services are stopped first because a
// file they hold open would keep the volume busy, and they are restarted whatever the unmounting
// gave.
void unmount_block_device(const std::string &path) {
    stop_storage_services();
    writeprocsys("vm/drop_caches", "3");
    // Every mount of the device, by its mount point: the device may be mounted more than once
    // (a volume marked for /jffs and /opt), and a device node that is itself a mount point would
    // otherwise be taken for the mount to remove.
    std::vector<std::string> targets = mounts_of(path);
    // The newest mount is removed first, so one that lies on top of or inside an earlier one is
    // out of the way before that one is tried.
    std::reverse(targets.begin(), targets.end());
    // When a normal umount fails, for example because the volume is in use, the lazy form detaches
    // it from the tree at once and the kernel finishes when the last user lets go.
    for (const std::string &t : targets)
        if (eval_va("umount", t) != 0)
            eval_va("umount", "-l", t);
    // This is the counterpart of the link_into_place step in mount_block_device: for event path P
    // the entries lie in /tmp/P. The check keeps a path with ".." from naming a directory
    // elsewhere.
    if (valid_event_path(path)) {
        std::string dir = sys_path("/tmp" + path);
        if (DIR *d = opendir(dir.c_str())) {
            std::vector<std::string> entries;
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    entries.emplace_back(e->d_name);
            closedir(d);
            for (const std::string &e : entries)
                eval_va("umount", dir + "/" + e);
        }
    }
    restart_storage_services();
}

// Takes one device from identification to mount: disktype report, type, modules, mount point,
// mount, combined report. Host -1 marks a plain /dev node, and then entry and event_path are
// unused. The callers stop the storage services before and restart them after, so the early
// returns here needn't do so.
void mount_block_device(const std::string &dev, int host, const std::string &entry, const std::string &event_path) {
    const std::string base = last_component(dev);
    if (!valid_device_name(base) || (host != -1 && !valid_device_name(entry))) {
        kx_loginfo(TAG, "{}: not a device name, ignored\n", dev);
        return;
    }
    // This name is used for the report file: "sda1" for a plain node, "disc2-part1" for entry
    // part1 on host 2.
    const std::string name = host == -1 ? base : fmt::format("disc{}-{}", host, entry);
    const std::string report = disk_dir() + "/" + name;
    disktype_into(dev, report, false);
    std::string text;
    // Reading is capped at 1 MiB (1 << 20), since the report's content depends on what the disk
    // holds. A failed read is reported as an unsupported file system.
    if (!read_file_max(report, text, 1 << 20)) {
        report_line(report, fmt::format("<b>{}</b> not mounted <b>Unsupported Filesystem</b><hr>", dev));
        return;
    }
    bool raid = false, swap = false;
    std::string type = disk_report_type(text, &raid, &swap);
    if (swap) {
        eval_va("/sbin/swapon", dev);
        append_file(dump_file(), fmt::format("<b>{}</b> mounted to <b>swap</b>\n", dev));
    }
    if (raid)
        start_raid();
    // The modules have to be loaded before the first mount attempt, or the kernel may not know the
    // type.
    if (!type.empty() && type != "swap")
        load_filesystem_modules(type);
    if (type.empty()) {
        report_line(report, fmt::format("<b>{}</b> not mounted <b>Unsupported Filesystem</b><hr>", dev));
        return;
    }
    const std::string mountpoint = block_mountpoint(base, host, entry);

    // A volume goes on /jffs or /opt only when the user named it for that (usb_mntjffs,
    // usb_mntopt): what the flash file system or /opt hold is run at the boot, and any stick can
    // call itself "JFFS" or "OPT".
    bool special = false;
    // Read once before the loop. The empty tests inside it are essential: searching for ""
    // succeeds on any line, so an unset marker would otherwise send every disk to /jffs.
    std::string jffs_mark = volume_marker("usb_mntjffs"), opt_mark = volume_marker("usb_mntopt");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!jffs_mark.empty() && line.find(jffs_mark) != std::string::npos) {
            // Set before the attempt and kept if it fails, so a marked volume isn't also mounted
            // on its ordinary mount point. The loop goes on after a match, so a report whose lines
            // match both markers leads to a mount on each.
            special = true;
            mount_filesystem(type, dev, sys_path("/jffs"), name);
        } else if (!opt_mark.empty() && line.find(opt_mark) != std::string::npos) {
            special = true;
            // The start scripts run only after the mount is confirmed; otherwise they would be
            // taken from whatever /opt held before.
            if (mount_filesystem(type, dev, sys_path("/opt"), name))
                run_opt_rcs();
        } else if (line.find("JFFS") != std::string::npos || line.find("Jffs") != std::string::npos ||
                   line.find("\"jffs") != std::string::npos || line.find("OPT") != std::string::npos ||
                   line.find("Opt") != std::string::npos || line.find("\"opt") != std::string::npos) {
            kx_loginfo(TAG,
                       "{}: volume named for /jffs or /opt, mounted below /tmp/mnt (set usb_mntjffs or "
                       "usb_mntopt to its identifier to mount it there)\n",
                       dev);
        }
    }
    if (type != "swap")
        mkdir_p(mountpoint);
    // Only devices found through a USB host get this entry. It lets a later remove event, which
    // carries the event path and no device node, find the volume again.
    if (host != -1 && valid_event_path(event_path)) {
        std::string dir = sys_path("/tmp" + event_path);
        mkdir_p(dir);
        link_into_place(mountpoint.c_str(), dir + "/" + entry);
    }
    if (!special)
        mount_filesystem(type, dev, mountpoint, name);
    write_dump();
    apply_vm_settings();
}

// Handles one block event described by the environment variables DEVPATH and ACTION, and does
// nothing unless usb_automnt is "1". An action other than add or remove still refreshes the drive
// settings but mounts and unmounts nothing. The result is 0 on every path, so it tells nothing
// about a mount.
int start_hotplug_block() {
    const char *devpath = getenv("DEVPATH");
    const char *action = getenv("ACTION");
    if (!devpath || !action || !nvram_match("usb_automnt", "1"))
        return 0;
    std::string_view dp = devpath;
    if (dp.empty() || dp.find('/') == std::string_view::npos)
        return 0;
    std::string name = last_component(dp).substr(0, 127);
    if (!valid_device_name(name)) {
        kx_loginfo(TAG, "DEVPATH {}: not a device name, ignored\n", dp);
        return 0;
    }
    writeproc(fmt::format("/sys/block/{}/queue/read_ahead_kb", name.substr(0, 3)), "1024");
    static constexpr const char *kinds[] = {"sd", "mmc", "hd", "sr", "md", "nvme"};
    // Virtual devices such as loop0 or ram0 end here, before any service is stopped or the disk is
    // probed.
    if (std::none_of(std::begin(kinds), std::end(kinds), [&](const char *k) { return name.starts_with(k); }))
        return 0;
    std::string_view act = action;
    bool add = act == "add";
    // On add the services stay down from here until the mount is finished, and the restart below
    // runs even if mounting gave up early. On remove unmount_block_device does both itself.
    if (add)
        stop_storage_services();
    const std::string dev = "/dev/" + name;
    eval_va_silence(DISKTYPE, dev);
    eval_va("hdparm", "-S", "242", dev);
    std::string ra = nvram_safe_get("drive_ra");
    if (valid_number(ra))
        eval_va("blockdev", "--setra", ra, dev);
    mkdir_p(disk_dir());
    if (name.size() != 4 && name.size() != 7) {
        const std::string report = disk_dir() + "/" + name;
        report_line(report, fmt::format("<b>Partition {}:</b>", name));
        disktype_into(dev, report, true);
    }
    if (add)
        mount_block_device(dev, -1, "", "");
    else if (act == "remove")
        unmount_block_device(dev);
    if (add)
        restart_storage_services();
    return 0;
}

int start_hotplug_usb() {
    const char *action = getenv("ACTION");
    const char *type = getenv("TYPE");
    if (!action || !type || !nvram_match("usb_automnt", "1"))
        return 0;
    int cls = 0, sub = 0, proto = 0;
    // At least the class must be readable. Missing parts stay 0, so "8" alone is parsed but then
    // refused because its subclass isn't 6.
    if (sscanf(type, "%d/%d/%d", &cls, &sub, &proto) < 1)
        return 0;
    // Class 0 in the USB device descriptor means that each interface states its own class, so
    // INTERFACE is read into the same variables. TYPE "0/0/0" with INTERFACE "8/6/80" is thus
    // accepted as mass storage.
    if (cls == 0) {
        const char *iface = getenv("INTERFACE");
        if (!iface || sscanf(iface, "%d/%d/%d", &cls, &sub, &proto) < 1)
            return 0;
    }
    if (cls != 8 || sub != 6)
        return 0;
    const char *devpath_env = getenv("DEVPATH");
    std::string devpath = devpath_env ? devpath_env : "";
    std::string_view act = action;

    // A soft guard against a second event mounting at the same time: the run that made the
    // marker removes it on every way out.
    mounting_marker marker;
    // O_EXCL makes the test and the creation one step, so of two runs only one gets the marker.
    // The loser waits about 11 seconds and then goes on regardless; it's a delay, not a lock.
    int fd = open(mounting_file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        marker.ours = true;
    } else {
        for (int i = 0; i < 11; i++)
            sleep(1);
    }
    // An add waits about another 11 seconds before looking for the host, so a run that lost the
    // marker has waited about 22 by then.
    if (act == "add")
        for (int i = 0; i < 11; i++)
            sleep(1);

    if (!valid_event_path(devpath))
        return 0;
    // Looks for the SCSI host, 0 to 9, that the kernel attached below this USB device. The first
    // one found ends the search. If none is there, an add event mounts nothing and leaves the
    // services alone.
    for (int i = 0; i < 10; i++) {
        if (!d_exists(fmt::format("/sys{}/host{}", devpath, i)))
            continue;
        if (act != "add")
            break;
        mkdir_p(disk_dir());
        stop_storage_services();
        const std::string dir = fmt::format("/dev/scsi/host{}/bus0/target0/lun0", i);
        std::vector<std::string> entries;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                entries.emplace_back(e->d_name);
            closedir(d);
        }
        // Sorted, "disc" comes before "part1", so the whole disk's heading is written before its
        // partitions are handled. The whole-disk entry is only reported; the others are mounted.
        std::sort(entries.begin(), entries.end());
        for (const std::string &e : entries) {
            if (e.starts_with("disc")) {
                append_file(dump_file(), fmt::format("<b>Disk {}:</b>\n", i));
                disktype_into(dir + "/" + e, dump_file(), true);
                append_file(dump_file(), "<b>Mountpoints:</b>\n");
            } else if (e[0] != '.') {
                mount_block_device(dir + "/" + e, i, e, devpath);
            }
        }
        restart_storage_services();
        break;
    }
    // Passes the event path, not a device node, so the volumes are found through the entries
    // mount_block_device made below /tmp.
    if (act == "remove")
        unmount_block_device(devpath);
    return 0;
}

// With usb_enable on, loads the controller drivers first and then the storage, printer and USB/IP
// ones, each group by its own setting. With it off, boot != 0 only sets the LEDs, while boot == 0
// also stops the storage services, unmounts, unloads the modules and starts the services again.
int load_usb_drivers(int boot) {
    fprintf(stderr, "[USB] checking...\n");
    static constexpr int leds[] = {19, 20, 14, 15};
    if (nvram_match("usb_enable", "1")) {
        for (int l : leds)
            led_control(l, 0);
        insmod("nls_base usb-common usbcore ehci-hcd ehci-platform ehci-fsl ehci-pci usb-uhci uhci-hcd usb-ohci "
               "ohci-hcd ohci-pci xhci-hcd xhci-pci xhci-plat-hcd xhci-mtk dwc_otg usb-libusual fsl-mph-dr-of "
               "phy-mxs-usb extcon-core extcon ci_hdrc ci13xxx_imx usbmisc_imx ci_hdrc_imx phy-qcom-dwc3 "
               "dwc3-of-simple dwc3 dwc3-qcom phy-qcom-hsusb phy-qcom-ssusb phy-qcom-ipq806x-usb "
               "phy-qcom-ipq806x-sata phy-qcom-ipq4019-usb");
        if (nvram_match("usb_storage", "1")) {
            insmod("bsg scsi_common scsi_mod scsi_wait_scan crct10dif_common crct10dif_generic crct10dif-arm-ce "
                   "crc-t10dif crc64 crc64-rocksoft crc64-rocksoft_generic crct-t10dif t10-pi sd_mod cdrom sr_mod "
                   "usb-storage uas libata sata_mv ehci-orion ses");
            insmod("libahci libahci_platform ahci ahci_platform ahci_platforms ahci_imx ahci_mvebu mmc_core "
                   "pwrseq_emmc pwrseq_simple mmc_block sdhci sdhci-pltfm sdhci-esdhc-imx sdhci-pxav3");
        }
        if (nvram_match("usb_printer", "1"))
            insmod("printer usblp");
        if (nvram_match("usb_ip", "1")) {
            insmod("usbip_common_mod usbip usbip-core usbip-host vhci-hcd");
            eval_va("usbipd", "-D");
        }
        mount("devpts", "/proc/bus/usb", "usbfs", 0xC0ED0000UL, nullptr);
        return 0;
    }
    for (int l : leds)
        led_control(l, 1);
    if (boot)
        return 0;
    // The services have to go before the unmount and the unloading: an open file keeps a volume
    // busy, and a mounted volume keeps its modules in use.
    for (const char *s : STORAGE_SERVICES)
        if (find_service(s))
            eval_va("stopservice", s);
    std::string mnt = nvram_default_get("usb_mntpoint", "mnt");
    // The setting is put after "/" to form the path, and the name check limits it to one directory
    // at the top: "mnt" gives /mnt, while "a/b" or ".." is skipped.
    if (valid_device_name(mnt))
        eval_va("umount", "/" + mnt);
    // The kernel refuses to remove a module that another still uses, so users stand before what
    // they use: usb-storage before scsi_mod, the host controllers before usbcore, vfat before fat,
    // ext3 before jbd. A new module belongs above those it depends on.
    static constexpr const char *unload[] = {"phy-qcom-hsusb",
                                             "phy-qcom-ssusb",
                                             "phy-qcom-ipq806x-sata",
                                             "phy-qcom-ipq806x-usb",
                                             "phy-qcom-ipq4019-usb",
                                             "dwc3-qcom",
                                             "dwc3",
                                             "dwc3-of-simple",
                                             "phy-qcom-dwc3",
                                             "usblp",
                                             "printer",
                                             "uas",
                                             "usb-storage",
                                             "sr_mod",
                                             "cdrom",
                                             "sd_mod",
                                             "t10-pi",
                                             "scsi_wait_scan",
                                             "ses",
                                             "scsi_mod",
                                             "scsi_common",
                                             "usbmisc_imx",
                                             "ci13xxx_imx",
                                             "ci_hdrc",
                                             "extcon",
                                             "phy-mxs-usb",
                                             "fsl-mph-dr-of",
                                             "ehci-fsl",
                                             "usb-libusual",
                                             "dwc_otg",
                                             "xhci-mtk",
                                             "xhci-pci",
                                             "xhci-plat-hcd",
                                             "xhci-hcd",
                                             "usb-ohci",
                                             "ohci-pci",
                                             "ohci-hcd",
                                             "uhci-hcd",
                                             "usb-uhci",
                                             "ehci-pci",
                                             "ehci-platform",
                                             "ehci-hcd",
                                             "fsl-mph-dr-of",
                                             "usbcore",
                                             "usb-common",
                                             "xfs",
                                             "msdos",
                                             "vfat",
                                             "fat",
                                             "ext3",
                                             "jbd",
                                             "ext2",
                                             "mbcache",
                                             "fuse",
                                             "antfs",
                                             "ntfs3"};
    for (const char *m : unload)
        rmmod(m);
    // Brings back the services stopped above, since the rest of the system goes on running without
    // USB.
    for (const char *s : STORAGE_SERVICES)
        if (find_service(s))
            eval_va("startservice_f", s);
    return 0;
}

// The argument decides what a disabled usb_enable does: 1 leaves the loaded modules alone, while
// 0, in the next function, takes them down in the running system.
int start_drivers() { return load_usb_drivers(1); }
int start_drivers_net() { return load_usb_drivers(0); }
