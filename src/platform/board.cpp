// The board table and the small board-support calls that the boot uses.
#include "platform/board.h"
#include "platform/paths.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

const std::vector<board_info> board_table = {
    {
        .name = "generic-x86",
        .id = BOARD_X86_GENERIC,
        .model = "Generic x86",
        .radios = -1,
        .cpu_plltype = 0,
        .clkfreq = "",
        .hw_type = 0,
        .has_switch = false,
        .switch_robo = false,
        .has_ctf = false,
        .rtk_switch = false,
        .four_lan_ports = false,
        .gpio_switch_reset = -1,
        .country_radios = 0,
        .rpcal_from_flash = false,
        .lan_ifnames = "eth0",
        .wan_ifname = "eth1",
        .vlan1ports = "",
        .vlan2ports = "",
        .radio_modules = "",
        .calibration_marker = "",
        .calibration = {},
    },
    {
        .name = "kx-ap1",
        .id = BOARD_KX_AP1,
        .model = "Korvex AP1",
        .radios = 1,
        .cpu_plltype = 7,
        .clkfreq = "800,400",
        .hw_type = 0,
        .has_switch = true,
        .switch_robo = true,
        .has_ctf = true,
        .rtk_switch = false,
        .four_lan_ports = false,
        .gpio_switch_reset = -1,
        .country_radios = 0,
        .rpcal_from_flash = false,
        .lan_ifnames = "vlan1 vlan2 eth1 eth2",
        .wan_ifname = "vlan2",
        .vlan1ports = "0 1 2 3 5*",
        .vlan2ports = "4 5u",
        .radio_modules = "compat mac80211 brcmutil brcmfmac",
        .calibration_marker = "0:korvex",
        .calibration = {{"0:", {{"korvex", "1"}, {"venid", "0x14E4"}, {"aa2g", "3"}, {"ag0", "2"},
                                {"maxp2ga0", "0x66"}, {"ledbh0", "11"}}}},
    },
    {
        .name = "kx-ax2",
        .id = BOARD_KX_AX2,
        .model = "Korvex AX2",
        .radios = 2,
        .cpu_plltype = 8,
        .clkfreq = "1000,666",
        .hw_type = 0,
        .has_switch = true,
        .switch_robo = false,
        .has_ctf = true,
        .rtk_switch = true,
        .four_lan_ports = true,
        .gpio_switch_reset = 17,
        .country_radios = 2,
        .rpcal_from_flash = true,
        .lan_ifnames = "vlan1 vlan2 eth1 eth2",
        .wan_ifname = "vlan2",
        .vlan1ports = "0 1 2 3 5 7 8*",
        .vlan2ports = "4 8u",
        .radio_modules = "compat mac80211 brcmutil brcmfmac",
        .calibration_marker = "0:korvex",
        .calibration = {{"0:", {{"korvex", "1"}, {"venid", "0x14E4"}, {"aa2g", "7"}, {"ag0", "0"},
                                {"maxp2ga0", "0x66"}, {"ledbh9", "0x7"}}},
                        {"1:", {{"venid", "0x14E4"}, {"aa5g", "7"}, {"ag0", "0"}, {"maxp5ga0", "0x5e"},
                                {"ledbh9", "0x7"}}},
                        {"devpath", {{"0", "pcie/1/1"}, {"1", "pcie/2/1"}}}},
    },
};

}   // namespace

const std::vector<board_info> &boards() { return board_table; }

const board_info *find_board(std::string_view name) {
    for (const board_info &b : board_table)
        if (name == b.name)
            return &b;
    return nullptr;
}

const board_info &current_board() {
    static const board_info *current = [] {
        std::string word;
        for (char c : read_line(sys_path("/etc/board"))) {
            if (c == ' ' || c == '\t')
                break;
            word += c;
        }
        const board_info *b = find_board(word);
        if (!b && !word.empty())
            kx_loginfo("board", "unknown board \"{}\", using {}\n", word, board_table.front().name);
        return b ? b : &board_table.front();
    }();
    return *current;
}

int getRouterBrandId() { return current_board().id; }

// The radio inventory of the wireless layer, when it is part of the build.
int getdevicecount() __attribute__((weak));

int getdevicecount_board() {
    int n = current_board().radios;
    if (n >= 0)
        return n;
    return getdevicecount ? getdevicecount() : 0;
}

int cpu_plltype() { return current_board().cpu_plltype; }
int check_hw_type() { return current_board().hw_type; }
bool check_now_boot() { return false; }
bool check_vlan_support() { return d_exists("/proc/switch"); }

int getifcount(std::string_view prefix) { return static_cast<int>(getIfNames(prefix).size()); }

std::string getUUID() { return read_line("/proc/sys/kernel/random/uuid"); }

namespace {
// Two 64-bit FNV-1a lanes and a length lane: a stable fingerprint, not a cryptographic hash.
std::string fingerprint(std::string_view data) {
    uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
    for (unsigned char c : data) {
        a = (a ^ c) * 0x100000001b3ULL;
        b = (b ^ static_cast<unsigned char>(c + 0x5a)) * 0x100000001b3ULL;
    }
    return fmt::format("{:016x}{:016x}{:08x}", a, b, static_cast<uint32_t>(data.size()));
}
}   // namespace

std::string hash_string(std::string_view text) { return fingerprint(text); }

std::string hash_file_string(const std::string &path) {
    if (!f_exists(path))
        return {};
    return fingerprint(read_file(path));
}

namespace {
// Directories of settings the store may override. Whole trees where the kernel has few files; the
// per-interface trees only through "all" and "default".
constexpr const char *sysctl_dirs[] = {
    "vm", "net/core", "net/ipv4", "net/ipv4/neigh/default", "net/ipv4/conf/all", "net/ipv4/conf/default",
    "net/ipv6/conf/all", "net/ipv6/conf/default", "net/ipv6/neigh/default", "net/netfilter", "net/unix",
};
}   // namespace

void sysctl_apply(sysctl_callback cb, bool cleanup) {
    // Only the settings the store has a key for: its keys are read once, instead of one lookup for
    // each of the several hundred files of those directories (every firewall start runs this).
    std::vector<std::string> keys;
    for (auto &[key, value] : nvram_getall())
        if (key.starts_with("vm.") || key.starts_with("net."))
            keys.push_back(std::move(key));
    std::sort(keys.begin(), keys.end());
    for (const char *dir : sysctl_dirs) {
        std::string prefix = dir;
        for (char &c : prefix)
            if (c == '/')
                c = '.';
        prefix += '.';
        for (const std::string &key : keys) {
            if (!key.starts_with(prefix))
                continue;
            // a file of that very directory: the rest of the key names no other path
            std::string file = key.substr(prefix.size());
            if (file.empty() || file[0] == '.' || file.find('/') != std::string::npos)
                continue;
            struct stat st;
            if (stat(fmt::format("/proc/sys/{}/{}", dir, file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            cb(dir, key, file, cleanup);
        }
    }
}

void setWifiPass() {}

int get_gpio(int pin) {
    if (pin < 0)
        return -1;
    std::string v = read_line(fmt::format("/sys/class/gpio/gpio{}/value", pin));
    if (v.empty() || v[0] < '0' || v[0] > '9')
        return -1;
    return v[0] - '0';
}

void set_gpio(int pin, int value) {
    if (pin < 0)
        return;
    std::string dir = fmt::format("/sys/class/gpio/gpio{}", pin);
    if (!d_exists(dir))
        writeproc("/sys/class/gpio/export", std::to_string(pin));
    writeproc(dir + "/direction", "out");
    writeproc(dir + "/value", value ? "1" : "0");
}

// This platform has no front-panel LEDs; the board layer of a device with LEDs replaces this
// definition (a second one fails the link).
void led_control(int led, int state) { kx_debug(1, "led {} state {}\n", led, state); }
