// System initialisation: pseudo file systems and device nodes (devinit), the platform bring-up of
// the board (sysinit), switch VLANs through /proc/switch, network driver detection, CPU clock,
// kernel settings from the store and connection tracking.
#include "boot/sysinit.h"

#include "network/lan.h"
#include "network/switch.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/mac.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The magic number in the upper half of the mount flags that old Linux kernels demanded and newer
// ones ignore. It sets no option bits, so the mounts below use the default options.
constexpr unsigned long MS_MGC = 0xC0ED0000UL;

bool executable(const char *path) { return access(path, X_OK) == 0; }

// true when path is the root of a mount (a second mount over it would hide the first).
bool is_mountpoint(const std::string &path) {
    struct stat a, b;
    if (stat(path.c_str(), &a) != 0 || stat((path + "/..").c_str(), &b) != 0)
        return false;
    // A mounted root lies on another device than its parent directory. The inode test is for "/",
    // whose ".." is itself, so both device and inode are equal there.
    return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

// The result of mount is not checked: a missing target or a file system the kernel lacks is passed
// over and the boot goes on.
void mount_once(const char *source, const char *target, const char *type) {
    if (is_mountpoint(target))
        return;
    mount(source, target, type, MS_MGC, nullptr);
}

// mknod fails on an existing path, so a node that is already there stays as it is. The mode is
// still reduced by the umask.
void make_node(const char *path, int major, int minor) {
    mknod(path, S_IFCHR | 0644, makedev(major, minor));
}

// Lines of the factory data (the first flash partition) that contain a word.
std::vector<std::string> flash_lines(std::string_view word) {
    std::vector<std::string> out;
    std::string data = read_file("/dev/mtdblock0");
    size_t pos = 0;
    while (pos < data.size()) {
        // Both newline and NUL end a line, since the partition holds text among binary data. The
        // length 2 is given explicitly because the NUL would otherwise end the literal after the
        // newline.
        size_t end = data.find_first_of(std::string_view("\n\0", 2), pos);
        if (end == std::string::npos)
            end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        if (line.find(word) != std::string_view::npos)
            out.emplace_back(line);
        pos = end + 1;
    }
    return out;
}

// A factory placeholder address (or none): the factory data's address replaces it.
bool placeholder_mac(std::string_view key) {
    std::string v = nvram_safe_get(key);
    return v.empty() || v.rfind("00:90:4C", 0) == 0 || v.rfind("00:90", 0) == 0;
}

// "name=xx:xx:xx:xx:xx:xx" (or "name xx:..") from the factory data, checked.
std::string factory_mac(std::string_view name) {
    // Takes the first line that yields an address passing valid_mac; a line that mentions the name
    // in some other way is skipped. An empty result means that none was found.
    for (const std::string &line : flash_lines(name)) {
        size_t at = line.find(name);
        std::string_view rest = std::string_view(line).substr(at + name.size());
        while (!rest.empty() && (rest.front() == '=' || rest.front() == ' '))
            rest.remove_prefix(1);
        // Six pairs of hex digits and five colons make 17 characters. Less remaining text gives a
        // shorter view, which is left to valid_mac to judge.
        std::string_view mac = rest.substr(0, 17);
        if (valid_mac(mac))
            return std::string(mac);
    }
    return {};
}

void factory_macs() {
    struct item {
        // msg is used as a printf format with the address as its one argument, so every entry
        // needs exactly one %s.
        const char *flash, *key, *msg;
    };
    for (const item &i : {item{"lanmac", "et0macaddr", "set main mac %s\n"},
                          item{"wlan5mac", "1:macaddr", "set 5g mac %s\n"},
                          item{"wlan24mac", "0:macaddr", "set 2.4g mac %s\n"}}) {
        // An address that is not a placeholder is kept, so the factory data never replaces one
        // that was set deliberately.
        if (!placeholder_mac(i.key))
            continue;
        std::string mac = factory_mac(i.flash);
        if (mac.empty())
            continue;
        std::fprintf(stderr, i.msg, mac.c_str());
        nvram_set(i.key, mac);
    }
}

// Writes the board's calibration sets once (the marker key says they are there).
bool write_calibration(const board_info &b) {
    // An empty marker means the board has no sets to write. This function does not set the marker
    // itself, so writing only once relies on the marker key being among the keys of the sets. A
    // result of true makes start_sysinit commit the store.
    if (!b.calibration_marker[0] || nvram_exists(b.calibration_marker))
        return false;
    for (auto &[prefix, pairs] : b.calibration)
        set_prefixed_keys(prefix, pairs);
    return true;
}

// Waits in sixty short sleeps rather than a long one: a signal ends a sleep early, and this way it
// costs one second at most. Callers return straight afterwards, leaving the rest of their work to
// the next boot.
void sys_reboot_and_wait() {
    sys_reboot();
    // the init reboots the router; should it not come, the boot goes on rather than hang
    for (int i = 0; i < 60; i++)
        sleep(1);
}

// Stores a MAC address whose last byte's high nibble is set to nibble.
std::string with_high_nibble(std::string_view mac, int nibble) {
    unsigned char e[6];
    if (!ether_atoe(mac, e))
        return std::string(mac);
    // Replaces the upper four bits and keeps the lower ones: a last byte of 3A with nibble 5
    // becomes 5A. The mask wraps a nibble of 16 to 0. A text that does not parse was returned
    // unchanged above.
    e[5] = static_cast<unsigned char>(((nibble & 0xf) << 4) | (e[5] & 0xf));
    return ether_etoa(e);
}

// Gives 0 to 15, or -1 for a text that is not an address, which callers must test before
// calculating with it.
int high_nibble(std::string_view mac) {
    unsigned char e[6];
    return ether_atoe(mac, e) ? e[5] >> 4 : -1;
}

void distinct_radio_macs() {
    std::string k0 = "0:macaddr", k1 = "1:macaddr", k2 = "2:macaddr";
    // Without the short key the addresses are looked up under the pci/ names instead. That form
    // handles two radios only, hence the cleared k2, which ends the function before the third
    // radio.
    if (!nvram_exists(k0)) {
        k0 = "pci/1/1/macaddr";
        k1 = "pci/2/1/macaddr";
        k2.clear();
    }
    std::string m0 = nvram_safe_get(k0), m1 = nvram_safe_get(k1);
    if (m0.empty() || m1.empty())
        return;
    int h0 = high_nibble(m0), h1 = high_nibble(m1);
    if (h0 < 0 || h1 < 0)
        return;
    // Radio 0 keeps its address and the others give way. With the nibbles 3, 3, 3, radio 1 moves
    // to 4 here, and radio 2, which equals radio 0, moves to 3 + 2 = 5 below. With 3, 4, 4, radio
    // 1 stays and radio 2 becomes 4 + 1 = 5.
    if (h1 == h0) {
        h1 = h0 + 1;
        m1 = with_high_nibble(m1, h1);
    }
    nvram_set(k1, m1);
    if (k2.empty() || !nvram_exists(k2))
        return;
    std::string m2 = nvram_safe_get(k2);
    int h2 = high_nibble(m2);
    if (h2 < 0)
        return;
    if (h2 == h0)
        m2 = with_high_nibble(m2, h0 + 2);
    else if (h2 == h1)
        m2 = with_high_nibble(m2, h1 + 1);
    nvram_set(k2, m2);
}

// The store as `nvram show` prints it, to a file only root can read (it holds every secret).
void dump_store(const std::string &path) {
    std::string out;
    for (auto &[k, v] : nvram_getall())
        out.append(k).append("=").append(v).append("\n");
    write_file_excl(path, out, 0600);
}

// Sets the system clock and logs the time set or, when the kernel refuses, why not.
void set_system_clock(time_t t) {
    // The "?" remains in the log text if the time cannot be converted.
    char when[40] = "?";
    tm utc{};
    if (gmtime_r(&t, &utc))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    timeval tv{t, 0};
    if (settimeofday(&tv, nullptr) == 0)
        kx_loginfo("sysinit", "clock set to {}\n", when);
    else
        kx_loginfo("sysinit", "clock not set to {}: {}\n", when, std::strerror(errno));
}

void country_keys(int n, std::string_view code, std::string_view rev, bool pci_keys) {
    set_country_code(n, code, rev, pci_keys);
}

}   // namespace

// Writes cached data out first, then unmounts everything, with -r remounting read-only what is
// still busy. The call returns to its caller while the router is still up, so a caller must return
// at once or use sys_reboot_and_wait.
void sys_reboot() {
    sync();
    eval_va("/bin/umount", "-a", "-r");
    eval_va("event", "3", "1", "15");
}

// Collects all pairs first and hands them to the store in one call instead of one write per key.
void set_prefixed_keys(std::string_view prefix, const std::vector<name_value> &pairs) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (const name_value &p : pairs)
        kv.emplace_back(std::string(prefix) + p.name, p.value);
    nvram_set_many(kv);
}

// A row holds the code in the flash, then code and revision for radio 0, then the same for the
// other radios. An empty second code means that those take radio 0's pair: "NA" gives US on all
// radios, while "IN" gives AU on radio 0 and IN on the rest. The table is static, so pointers to
// its rows stay valid.
const std::vector<country_row> &country_table() {
    static const std::vector<country_row> rows = {
        {"AU", "AU", "0", "", ""},   {"NA", "US", "0", "", ""},   {"US", "US", "0", "", ""},
        {"CA", "CA", "0", "CA", "0"}, {"LA", "BR", "0", "BR", "0"}, {"BR", "BR", "0", "BR", "0"},
        {"EU", "EU", "13", "EU", "13"}, {"GB", "GB", "0", "GB", "0"}, {"CN", "CN", "0", "", ""},
        {"SG", "SG", "0", "", ""},   {"KR", "KR", "0", "KR", "0"}, {"FR", "EU", "0", "", ""},
        {"JP", "JP", "0", "", ""},   {"IL", "IL", "0", "IL", "0"}, {"RU", "RU", "0", "RU", "0"},
        {"TH", "TH", "0", "", ""},   {"MY", "MY", "0", "", ""},   {"IN", "AU", "0", "IN", "0"},
        {"EG", "EG", "0", "EG", "0"},
    };
    return rows;
}

void set_country_code(int n, std::string_view code, std::string_view rev, bool pci_keys) {
    // a revision already chosen (not empty) is left as it is
    if (nvram_exists(fmt::format("wl{}_country_rev", n)) && !nvram_nmatch("", "wl{}_country_rev", n))
        return;
    // Writing a non-empty revision also closes the check above, so later calls for this radio
    // leave both code and revision alone.
    nvram_nset(rev, "wl{}_country_rev", n);
    nvram_nset(code, "wl{}_country_code", n);
    // Radio 0 also supplies the keys without a number.
    if (n == 0) {
        nvram_set("wl_country_rev", rev);
        nvram_set("wl_country_code", code);
    }
    if (pci_keys) {
        // The pci/ names count from 1, so radio 0 is written to pci/1/1.
        nvram_nset(rev, "pci/{}/1/regrev", n + 1);
        nvram_nset(code, "pci/{}/1/ccode", n + 1);
    } else {
        nvram_nset(rev, "{}:regrev", n);
        nvram_nset(code, "{}:ccode", n);
    }
}

void country_from_flash(int radios) {
    std::vector<std::string> lines = flash_lines("countrycode=");
    if (lines.empty())
        return;
    // Only the first matching line counts, and only its first 27 characters. "countrycode=" is 12
    // long and the code 2, so the name may start no later than position 13; at + 14 > size rejects
    // a code that is cut off.
    std::string_view line = std::string_view(lines.front()).substr(0, 27);
    size_t at = line.find("countrycode=");
    if (at == std::string_view::npos || at + 14 > line.size())
        return;
    std::string_view code = line.substr(at + 12, 2);
    const country_row *row = nullptr;
    for (const country_row &r : country_table())
        if (code == r.flash)
            row = &r;
    if (!row)
        return;
    // Reached only when the code is in the table, so an unknown code changes no key at all.
    if (!nvram_exists("nocountrysel"))
        nvram_set("nocountrysel", "1");
    bool same = row->code1[0] == 0;
    country_keys(0, row->code0, row->rev0, false);
    country_keys(1, same ? row->code0 : row->code1, same ? row->rev0 : row->rev1, false);
    if (radios >= 3)
        country_keys(2, same ? row->code0 : row->code1, same ? row->rev0 : row->rev1, false);
}

// Accepts keys such as "0:rpcal2g": the text "rpcal" may stand anywhere, which allows for
// prefixes. Letters, digits and the four listed signs are the only characters let through, so a
// blank or a control byte rejects the key.
bool rpcal_key(std::string_view key) {
    if (key.empty() || key.size() > 64 || key.find("rpcal") == std::string_view::npos)
        return false;
    for (char c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '/' || c == '_' || c == '.'))
            return false;
    return true;
}

void load_rpcal_from_flash() {
    // the partition named "board_data"
    std::string mtd = read_file("/proc/mtd");
    int part = -1;
    for (std::string_view line : split_words(mtd, "\n")) {
        // The quotes are part of the search, so a partition whose name merely begins with
        // board_data does not match. A line starting with "mtd3:" then gives part = 3.
        if (line.find("\"board_data\"") == std::string_view::npos)
            continue;
        int n = 0;
        if (std::sscanf(std::string(line).c_str(), "mtd%d:", &n) == 1)
            part = n;
    }
    if (part < 0)
        return;
    // The shell is there for the pipe. part is an int that is not negative here, so nothing but
    // digits goes into the command text.
    std::string out = eval_output({"sh", "-c", fmt::format("strings /dev/mtdblock/{} | grep rpcal", part)});
    for (std::string_view line : split_words(out, "\n")) {
        // The line is split at the first "=", so a value may contain further ones.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // calibration keys only: a line of the flash never sets any other key
        if (!rpcal_key(key) || !valid_line(value) || value.size() > 256) {
            kx_loginfo("sysinit", "ignoring calibration line with key \"{}\"\n", valid_line(key) ? key : "?");
            continue;
        }
        nvram_set(key, value);
    }
}

// The order matters: /proc must be mounted before anything is written or mounted below it, /sys
// before debugfs, /tmp before its directories, and /dev before its nodes, which a later mount
// would hide.
int start_devinit() {
    unlink(sys_path("/etc/nvram/.lock").c_str());
    mount_once("proc", "/proc", "proc");
    mount_once("sysfs", "/sys", "sysfs");
    mount_once("debugfs", "/sys/kernel/debug", "debugfs");
    mount_once("ramfs", sys_path("/tmp").c_str(), "ramfs");
    // A bare newline empties the path of the kernel's hotplug helper, so the kernel starts no
    // process of its own for device events.
    writeproc("/proc/sys/kernel/hotplug", "\n");
    // Mounted directly because mount_once passes no options, and this file system needs its size
    // limit.
    if (!is_mountpoint("/dev"))
        mount("none", "/dev", "tmpfs", MS_MGC, "size=512K");
    // The tmpfs just mounted on /dev is empty, so the nodes needed early are created by hand.
    make_node("/dev/console", 5, 1);
    make_node("/dev/null", 1, 3);
    mkdir("/dev/pts", 0700);
    make_node("/dev/nvram", 229, 0);
    make_node("/dev/watchdog", 10, 130);
    mount_once("devpts", "/dev/pts", "devpts");
    // Gives start_detectdrivers its USB device list under /proc/bus/usb.
    mount_once("devpts", "/proc/bus/usb", "usbfs");

    mkdir(sys_path("/tmp/www").c_str(), 0700);
    unlink(sys_path("/tmp/nvram/.lock").c_str());
    mkdir(sys_path("/tmp/nvram").c_str(), 0700);
    for (const char *d : {"/tmp/var", "/tmp/services", "/tmp/eap_identities", "/var/lock", "/var/lock/subsys",
                          "/var/log", "/var/tmp"}) {
        // writable by every daemon's user, and sticky: nobody removes or swaps another user's files
        const std::string dir = sys_path(d);
        mkdir(dir.c_str(), 01777);
        // mkdir's mode is reduced by the umask and has no effect on a directory that already
        // exists; chmod sets the exact mode in both cases.
        chmod(dir.c_str(), 01777);
    }
    // root's daemons keep their pid files here at fixed names: only root writes in it
    mkdir(sys_path("/var/run").c_str(), 0755);
    chmod(sys_path("/var/run").c_str(), 0755);
    std::fputs("starting hotplug\n", stderr);
    if (executable(sys_path("/etc/hotplug2.startup").c_str()))
        eval_va(sys_path("/etc/hotplug2.startup"));
    std::fputs("start MSTP Daemon\n", stderr);
    if (executable("/sbin/mstpd"))
        eval_va("/sbin/mstpd");

    // The names are checked here as well because the value becomes part of a module name. Anything
    // else, or an empty key, falls back to sfq.
    std::string aqd = nvram_safe_get("svqos_aqd");
    std::string module = "sch_sfq", qdisc = "sfq";
    if (aqd == "codel" || aqd == "fq_codel" || aqd == "fq_codel_fast" || aqd == "pie" || aqd == "cake") {
        module = "sch_" + aqd;
        qdisc = aqd;
    }
    // The module is loaded first so that the kernel knows the scheduler when its name is written
    // as the default.
    insmod(module);
    writeprocsysnet("core/default_qdisc", qdisc);
    // The later write wins: with bbr the default is fq_codel, whatever svqos_aqd says.
    if (nvram_match("tcp_congestion_control", "bbr"))
        writeprocsysnet("core/default_qdisc", "fq_codel");

    // Spreading interrupts is of use only with more than one processor. The directory goes under
    // /var/run, which was created above.
    if (sysconf(_SC_NPROCESSORS_ONLN) > 1) {
        mkdir(sys_path("/var/run/irqbalance").c_str(), 01777);
        eval_va("irqbalance", "-t", "10");
    }
    std::fputs("done\n", stderr);
    return 0;
}

// Three paths end early in a reboot: the copy of the flash's last block, the clearing of a vendor
// store and the ctf probe. Each changes what its own test looks at or writes flash first, and the
// steps after it are left to the next boot.
int start_sysinit() {
    const board_info &board = current_board();
    insmod("softdog");

    if (!nvram_exists("bootflags")) {
        int fd = open("/dev/mtdblock0", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            off_t len = lseek(fd, 0, SEEK_END);
            std::fprintf(stderr, "length = %lX\n", static_cast<unsigned long>(len));
            // Applies to a flash of exactly 0x200000 bytes (2 MiB). The block read at 0x1F0000 is
            // 0x10000 long and ends at 0x200000, so it is the last 64 KiB. Only if it was read in
            // full and saved to the file is it written to the nvram partition; otherwise the boot
            // goes on.
            if (len == 0x200000) {
                std::string block(0x10000, '\0');
                if (pread(fd, block.data(), block.size(), 0x1F0000) == static_cast<ssize_t>(block.size()) &&
                    write_file_excl(sys_path("/tmp/nvramcopy"), block, 0600) == 0) {
                    close(fd);
                    eval_va("mtd", "-f", "write", sys_path("/tmp/nvramcopy"), "nvram");
                    sys_reboot_and_wait();
                    return 0;
                }
            }
            close(fd);
        }
    }
    // Action 8 sets the level up to which kernel messages reach the console. The kernel refuses a
    // level outside 1 to 8 and keeps the current one.
    klogctl(8, nullptr, nvram_geti("console_loglevel"));
    std::fputs("try modules for ethernet adapters\n", stderr);
    nvram_set("intel_eth", "0");

    mkdir("/dev/gpio", 0700);
    make_node("/dev/gpio/in", 127, 0);
    make_node("/dev/gpio/out", 127, 1);
    make_node("/dev/gpio/outen", 127, 2);
    make_node("/dev/gpio/control", 127, 3);
    make_node("/dev/gpio/hc595", 127, 4);

    // The values set here make the condition false on the next boot, so the flash is written once
    // and not at every start.
    if (nvram_invmatch("boot_wait", "on") || nvram_matchi("wait_time", 1)) {
        nvram_set("boot_wait", "on");
        nvram_set("wait_time", "3");
        nvram_commit();
    }
    if (!nvram_exists("et_txq_thresh"))
        nvram_set("et_txq_thresh", "1024");

    // the board's own set-up
    if (board.id == BOARD_X86_GENERIC) {
        nvram_set("bootpartition", "0");
    } else {
        // Must be read before partialboots is set further down; afterwards it would be true in
        // every case.
        bool partial = nvram_exists("partialboots");
        if (board.country_radios)
            country_from_flash(board.country_radios);
        // Has to run before distinct_radio_macs, which compares the addresses that are filled in
        // here.
        factory_macs();
        bool calibrated = write_calibration(board);
        if (board.rpcal_from_flash)
            load_rpcal_from_flash();
        if (board.clkfreq[0] && !nvram_exists("clkfreq"))
            nvram_set("clkfreq", board.clkfreq);
        // A negative number means that the board has no such reset line.
        if (board.gpio_switch_reset >= 0) {
            make_node("/dev/rtkswitch", 233, 0);
            // Pulls the line low for 100 ms, raises it and reads it back. A 1 means that the
            // switch has left reset; a negative value is a failed read, which another round would
            // not help. Only a line still at 0 is logged and tried again, ten times at most.
            for (int i = 0; i < 10; i++) {
                std::fputs("Reset RTL8365MB Switch\n", stderr);
                set_gpio(board.gpio_switch_reset, 0);
                msleep(100);
                set_gpio(board.gpio_switch_reset, 1);
                int v = get_gpio(board.gpio_switch_reset);
                std::fprintf(stderr, "\nchk LED_RESET_SWITCH:%d\n", v);
                if (v == 1 || v < 0)
                    break;
                kx_logerror("sysinit", "! reset LED_RESET_SWITCH failed:{}, reset again !\n", v);
            }
        }
        nvram_set("partialboots", "0");
        if (partial || calibrated)
            nvram_commit();
        // the first boot after the vendor's firmware clears the vendor's store
        if (nvram_exists("productid") || nvram_match("http_username", "admin")) {
            // The device may show up late. After ten seconds at the latest the erase is tried
            // regardless.
            for (int i = 0; i < 10 && !f_exists("/dev/mtdblock1"); i++) {
                std::fprintf(stderr, "waiting for mtd devices to get available %d\n", i);
                sleep(1);
            }
            eval_va("/sbin/erase", "nvram");
            nvram_set("flash_active", "1");
            sys_reboot_and_wait();
            return 0;
        }
    }

    if (board.has_ctf) {
        // The capability probe. It runs once (while `ctf_fa_cap` is empty) and again for a store of
        // layout 7, which it raises to 8. An older store keeps its version so that the migrations of
        // the defaults pass still run for it.
        int ver = nvram_geti("nvram_ver");
        if (nvram_empty("ctf_fa_cap") || ver == 7) {
            if (ver == 7)
                nvram_set("nvram_ver", "8");
            // A capability already known to be "0" is not probed again; only the version was
            // raised then.
            if (!nvram_match("ctf_fa_cap", "0")) {
                // Mode 2 is set before the modules load and lasts only for the probe: /proc/fa
                // appearing afterwards shows the capability. Either outcome then resets or removes
                // the mode.
                nvram_set("ctf_fa_mode", "2");
                insmod("ctf et");
                if (f_exists("/proc/fa")) {
                    nvram_set("ctf_fa_cap", "1");
                    nvram_set("ctf_fa_mode", "0");
                } else {
                    nvram_set("ctf_fa_cap", "0");
                    nvram_safe_unset("ctf_fa_mode");
                }
            }
            // The commit keeps the reboot from repeating: after it ctf_fa_cap is filled and the
            // version is no longer 7, so the next boot passes this branch.
            nvram_commit();
            sys_reboot_and_wait();
            return 0;
        }
        nvram_set("has_ctf", "1");
        nvram_set("ctf_disable", nvram_match("sfe", "2") ? "0" : "1");
        if (nvram_match("ctf_fa_cap", "1")) {
            nvram_default_get("ctf_fa_mode", "0");
            // Mode 0 is forced when the WAN protocol is neither static nor dhcp, and also when
            // wshaper_enable is "1".
            if ((nvram_invmatch("wan_proto", "static") && nvram_invmatch("wan_proto", "dhcp")) ||
                nvram_match("wshaper_enable", "1"))
                nvram_set("ctf_fa_mode", "0");
        }
        insmod("ctf et b5301x_common b5301x_srab");
    } else {
        nvram_set("has_ctf", "0");
    }

    if (board.has_switch) {
        std::string lan = swconfig_ports(nvram_safe_get("vlan1ports"));
        std::string wan = swconfig_ports(nvram_safe_get("vlan2ports"));
        switch_lan_keys(lan, wan, board.four_lan_ports);
        // The VLAN mode and the port lists of both VLANs are set first, and "apply" then puts them
        // into effect together.
        eval_va("swconfig", "dev", "switch0", "set", "enable_vlan", "1");
        eval_va("swconfig", "dev", "switch0", "vlan", "1", "set", "ports", lan);
        eval_va("swconfig", "dev", "switch0", "vlan", "2", "set", "ports", wan);
        eval_va("swconfig", "dev", "switch0", "set", "apply");
        ifconfig("eth0", IFUP);
        // Must precede the two "add" calls, as the naming scheme applies to interfaces created
        // later: they become vlan1 and vlan2.
        eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
        eval_va("vconfig", "add", "eth0", "1");
        eval_va("vconfig", "add", "eth0", "2");
        insmod(board.switch_robo ? "switch-core switch-robo" : "switch-core");
        if (std::string mac = get_hwaddr("eth0"); !mac.empty())
            nvram_set("et0macaddr_safe", mac);
        if (board.rtk_switch)
            eval_va("rtkswitch", "1");
    } else if (std::string mac = get_hwaddr(board.lan_ifnames); !mac.empty()) {
        nvram_set("et0macaddr_safe", mac);
    }

    // Runs after the board set-up so that it works on the final address keys; the dumps that
    // follow then show its result.
    distinct_radio_macs();
    dump_store(sys_path("/tmp/b1.txt"));
    dump_store(sys_path("/tmp/b2.txt"));
    dump_store(sys_path("/tmp/b3.txt"));

    if (board.radio_modules[0]) {
        // brcmfmac is the one module with a switch of its own: the key of the same name set to "0"
        // keeps it from loading.
        for (std::string_view m : split_words(board.radio_modules))
            if (m != "brcmfmac" || nvram_invmatch("brcmfmac", "0"))
                insmod(m);
    }
    // boards without a battery-backed clock start at the epoch (the x86 board keeps its clock)
    if (board.id != BOARD_X86_GENERIC)
        set_system_clock(0);
    if (check_vlan_support())
        start_config_vlan();
    return 0;
}

// Single-character words are ports; longer ones such as "8t" name the CPU port by their first
// character. With lan "0 1 2 3 8t" and wan "4 8t", sw_wan is 4, sw_cpuport is 8, and the LAN keys
// are first written as 0, 1, 2, 3 and then reversed to 3, 2, 1, 0.
void switch_lan_keys(std::string_view lan, std::string_view wan, bool four_lan_ports) {
    int wanport = -1;
    for (std::string_view w : split_words(wan))
        if (w.size() == 1) {
            nvram_set("sw_wan", w);
            wanport = w[0] - '0';
            break;
        }
    std::vector<std::string> ports;
    for (std::string_view w : split_words(lan)) {
        if (w.size() == 1) {
            ports.emplace_back(w);
            // The port is already in the vector, so its size is the key number and counting starts
            // at 1.
            nvram_nset(w, "sw_lan{}", ports.size());
        } else {
            nvram_set("sw_cpuport", w.substr(0, 1));
        }
    }
    // Removes the keys 5 and 6 and cuts the list as well, so that the reversal below cannot write
    // them again.
    if (four_lan_ports) {
        nvram_safe_unset("sw_lan6");
        nvram_safe_unset("sw_lan5");
        if (ports.size() > 4)
            ports.resize(4);
    }
    // A list that already runs downwards keeps its order. Comparing strings works here because
    // each is a single character.
    if (ports.empty() || ports.front() > ports.back())
        return;
    // The order is reversed only if every LAN port is below the WAN port. With lan "1 2 3 4" and
    // wan "0" the first port already ends the function. Without a WAN port wanport is -1, so the
    // keys stay as first written too.
    for (const std::string &p : ports)
        if (p[0] - '0' >= wanport)
            return;
    for (size_t i = 0; i < ports.size(); i++)
        nvram_nset(ports[ports.size() - 1 - i], "sw_lan{}", i + 1);
}

namespace {
// probe_drivers tries the names from left to right and keeps the first one that brings up an
// interface, so the order decides between drivers for the same card.
constexpr const char *pci_drivers =
    "hv_netvsc vmxnet3 virtio_net 3c574_cs 3c589_cs 3c59x 8139cp 8139too 8390 acenic altera_tse alx amd-xgbe "
    "amd8111e atl1 atl1c atl1e atl2 axnet_cs be2net bna bnx2x bnxt_en cassini cnic cpsw_ale cxgb4 de2104x de4x5 "
    "dl2k dmfe dnet dwc-xlgmac dwmac-intel dwmac-loongson e100 e1000 e1000e e1000gcu e1000gbe ec_bhf ena enc28j60 "
    "encx24j600-regmap encx24j600 enic epic100 et131x ethoc fealnx fm10k fmvj18x_cs forcedeth genet hamachi hp100 "
    "hinic i40e i40evf iavf ice igb igc ionic igbvf ipg ixgb ixgbe ixgbevf jme ks8842 ks8851 ks8851_mll "
    "ks8851_common ks8851_par ks8851_spi ksz884x lan743x libcxgb ll_temac macb mana mlx4_core mlx4_en mlx5_core "
    "mlxsw_i2c mlxsw_minimal mlxsw_pci mse102x myri10ge natsemi nb8800 ne2k-pci netxen_nic nfp ngbe niu nmclan_cs "
    "ns83820 pcnet32 pcnet_cs qed qede qla3xxx qlcnic qlge r6040 r8169 r8125 s2io rmnet samsung-sxgbe sc92031 sfc "
    "sis190 sis900 skge sk98lin sky2 smc91c92_cs smsc911x smsc9420 starfire stmmac sundance sungem sunhme tehuti "
    "tg3 tlan tulip txgbe typhoon uli526x via-rhine via-velocity vxge w5100 w5300 winbond-840 xilinx_emac "
    "xilinx_emaclite xirc2ps_cs xircom_cb yellowfin";
constexpr const char *usb_drivers =
    "asix ax88179_178a catc ch9200 cx82310_eth dm9601 gl620a int51x1 kalmia kaweth lan78xx lg-vl600 mcs7830 "
    "net1080 pegasus plusb r8152 rtl8150 sierra_net smsc75xx smsc95xx sr9700 sr9800 usbnet zaurus";

// modprobe also loads the modules a driver depends on, insmod loads just the one named. A result
// of 0 means success. unload_module must be given the same flag.
int load_module(std::string_view m, bool use_insmod) {
    return use_insmod ? eval_va_silence("insmod", m) : eval_va_silence("modprobe", m);
}
void unload_module(std::string_view m, bool use_insmod) {
    if (use_insmod)
        eval_va_silence("rmmod", m);
    else
        eval_va_silence("modprobe", "-r", m);
}
}   // namespace

std::string device_fingerprint(const std::string &devices, bool pci) {
    if (!pci)
        return hash_file_string(devices);
    if (!f_exists(devices))
        return {};
    std::string joined;
    std::string listing = read_file(devices);
    for (std::string_view line : split_words(listing, "\n")) {
        auto cols = split_words(line, " \t");
        if (cols.size() < 2)
            continue;
        // Only the second column, the vendor and device id in hex, enters the PCI fingerprint.
        // Interrupts and addresses in the other columns may change without new hardware and would
        // alter the hash.
        unsigned long id = std::strtoul(std::string(cols[1]).c_str(), nullptr, 16);
        joined = fmt::format("{} {:x} ", joined, id);
    }
    return hash_string(joined);
}

void probe_drivers(const std::string &devices, std::string_view fpkey, std::string_view listkey,
                   std::string_view candidates, bool use_insmod) {
    // use_insmod also selects the kind of fingerprint: true means the USB list, hashed as a whole,
    // and false the PCI list. An empty fingerprint ends the function with no driver loaded.
    std::string fp = device_fingerprint(devices, !use_insmod);
    if (fp.empty())
        return;
    std::string list = nvram_safe_get(listkey);
    // The remembered drivers are loaded without probing only if the hardware is the same and the
    // list is not empty; an empty list leads to a new probe.
    if (fp == nvram_safe_get(fpkey) && !list.empty()) {
        // the remembered list is store data: module names only, never a path
        for (std::string_view m : split_words(list))
            if (!m.empty() && m.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                                  std::string_view::npos)
                load_module(m, use_insmod);
        return;
    }
    int count = getifcount("eth");
    std::string found;
    // Emptied before probing so that drivers found for other hardware do not remain in the list.
    nvram_set(listkey, "");
    for (std::string_view m : split_words(candidates)) {
        if (load_module(m, use_insmod) != 0) {
            unload_module(m, use_insmod);
            continue;
        }
        int now = getifcount("eth");
        // A driver that loads proves nothing by itself; it has to add an "eth" interface. Starting
        // at 0 interfaces, a driver that brings the count to 1 is kept and count becomes 1; the
        // next one must reach 2 or it is unloaded again.
        if (now > count) {
            if (!found.empty())
                found += ' ';
            found += m;
            nvram_set(listkey, found);
            count = now;
        } else {
            unload_module(m, use_insmod);
        }
    }
    // Written last, so a stored fingerprint stands for a pass that went through all candidates.
    nvram_set(fpkey, fp);
    nvram_commit();
}

int start_detectdrivers() {
    nvram_set("usb_detected", "0");
    nvram_set("pci_detected", "0");
    probe_drivers("/proc/bus/pci/devices", "pci_detected", "pcidrivers", pci_drivers, false);
    // The USB drivers are loaded with insmod, which does not resolve dependencies, so the modules
    // they build on have to be in place first.
    insmod("usb-common nls_base usbcore usbnet cdc_ether cdc_ncm dcd-wdm");
    probe_drivers("/proc/bus/usb/devices", "usb_detected", "usbdrivers", usb_drivers, true);
    return 0;
}

// A fixed list per PLL type; a type not listed accepts nothing. 1000 is accepted for 7, 8 and 10,
// but not for 9 or 11, and 900 for 11 alone.
bool overclocking_accepted(int plltype, int mhz) {
    switch (plltype) {
    case 7:
    case 10:
        return mhz == 600 || mhz == 800 || mhz == 1000;
    case 8:
        return mhz == 600 || mhz == 800 || mhz == 1000 || mhz == 1200 || mhz == 1400;
    case 9:
        return mhz == 600 || mhz == 800;
    case 11:
        return mhz == 600 || mhz == 800 || mhz == 900;
    default:
        return false;
    }
}

int start_overclocking() {
    int pll = cpu_plltype();
    if (pll < 7 || pll > 11 || nvram_empty("overclocking") || !nvram_exists("clkfreq"))
        return 0;
    std::string value = nvram_safe_get("overclocking");
    std::string clk = nvram_safe_get("clkfreq");
    // clkfreq may hold several values, of which the part before the first comma is compared:
    // "800,666" counts as 800. Without a comma the whole value is used. This check also ends the
    // cycle after the reboot below, since clkfreq then equals the wanted value.
    if (value == clk.substr(0, clk.find(',')))
        return 0;
    // The order matters: stoi is reached only for a number of at most five characters, so it can
    // neither throw on text nor overflow.
    if (!valid_number(value) || value.size() > 5 || !overclocking_accepted(pll, std::stoi(value)))
        return 0;
    nvram_set("clkfreq", value);
    // Committed before the reboot, since the new clock is to be found in the store on the next
    // start.
    nvram_commit();
    std::fputs("Overclocking done, rebooting...\n", stderr);
    sys_reboot();
    return 0;
}

namespace {
// Called back by sysctl_apply for each setting, in one of two modes: cleanup removes the key from
// the store and leaves the kernel alone, otherwise the value is written below /proc/sys. An empty
// key leaves the kernel's own value in force.
void sysctl_write(const std::string &dir, const std::string &key, const std::string &file, bool cleanup) {
    if (cleanup) {
        nvram_safe_unset(key);
        return;
    }
    std::string v = nvram_safe_get(key);
    if (!v.empty() && valid_line(v))
        writeproc("/proc/sys/" + dir + "/" + file, v);
}
}   // namespace

int start_sysctl_config() {
    sysctl_apply(sysctl_write, false);
    return 0;
}

// Goes through sysctl_apply with the same callback as start_sysctl_config, so both work from the
// same set of settings.
int start_sysctl_cleanup() {
    sysctl_apply(sysctl_write, true);
    return 0;
}

int start_conntrack() {
    std::string max = nvram_safe_get("ip_conntrack_max");
    std::string tcp = nvram_safe_get("ip_conntrack_tcp_timeouts");
    std::string udp = nvram_safe_get("ip_conntrack_udp_timeouts");
    // The same setting has different paths depending on the kernel's connection tracking
    // (ip_conntrack or nf_conntrack), so each known path is written. A value that is not a number
    // is not written anywhere.
    for (const char *p : {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max", "nf_conntrack_max"})
        if (valid_number(max))
            writeprocsysnet(p, max);
    for (const char *p : {"ipv4/netfilter/ip_conntrack_tcp_timeout_established",
                          "netfilter/nf_conntrack_tcp_timeout_established"})
        if (valid_number(tcp))
            writeprocsysnet(p, tcp);
    for (const char *p : {"ipv4/netfilter/ip_conntrack_udp_timeout", "netfilter/nf_conntrack_udp_timeout"})
        if (valid_number(udp))
            writeprocsysnet(p, udp);
    return 0;
}
