// Board identity and what differs from one board to the next: a small table, one row per supported
// board. The board is named by the first word of "/etc/board" (written by the firmware image); a
// machine without that file is the generic x86 board.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Board identifiers (getRouterBrandId). The numbers are ours; only their identity matters.
enum board_id : int {
    BOARD_UNKNOWN = 0,
    BOARD_X86_GENERIC = 1,   // PC hardware: LAN eth0, WAN eth1, no switch chip, radios on PCI cards
    BOARD_KX_AP1 = 2,        // ARM, one radio, five-port switch (CPU port 5)
    BOARD_KX_AX2 = 23318,    // ARM, two radios, switch with CPU port 8, external switch chip on GPIO
};

struct name_value {
    const char *name;
    const char *value;
};

struct board_info {
    const char *name;          // the word in /etc/board
    board_id id;
    const char *model;         // shown on the login prompt (KX_BOARD)
    int radios;                // radio count; -1: as many as the wireless inventory reports
    int cpu_plltype;           // CPU clock PLL type (0: clock not adjustable)
    const char *clkfreq;       // factory clock setting ("" when none)
    int hw_type;               // hardware type reported to the defaults pass
    bool has_switch;           // an Ethernet switch behind eth0, driven by swconfig "switch0"
    bool switch_robo;          // load the "switch-robo" driver for it
    bool has_ctf;              // the packet accelerator ("ctf", "et") and its capability probe
    bool rtk_switch;           // an external switch chip reached through /dev/rtkswitch
    bool four_lan_ports;       // only four LAN ports are wired, whatever the switch reports
    int gpio_switch_reset;     // GPIO line that resets the external switch chip (-1: none)
    int country_radios;        // radios whose country is read from the factory data (0: none)
    bool rpcal_from_flash;     // calibration lines in the "board_data" partition
    // built-in interface defaults (they take precedence over the default table)
    const char *lan_ifnames;
    const char *wan_ifname;
    // switch-port defaults (vlan1 = LAN, vlan2 = WAN); "" on boards without a switch
    const char *vlan1ports;
    const char *vlan2ports;
    const char *radio_modules;   // radio drivers loaded at the end of sysinit
    // calibration set written once on the first boot (guarded by the marker key)
    const char *calibration_marker;
    std::vector<std::pair<const char *, std::vector<name_value>>> calibration;   // prefix, pairs
};

// The board this program runs on (read once per run).
const board_info &current_board();
// The row of a board name, or nullptr.
const board_info *find_board(std::string_view name);
// Every supported board.
const std::vector<board_info> &boards();

// The board identifier (the firmware library's getRouterBrand as a number).
int getRouterBrandId();
// Number of radios of the board.
int getdevicecount_board();
int cpu_plltype();
int check_hw_type();
// true on boards whose boot loader cannot keep switch port priorities (none of ours).
bool check_now_boot();
// true when the board's switch takes VLANs through /proc/switch.
bool check_vlan_support();
// Number of network interfaces whose names begin with the prefix.
int getifcount(std::string_view prefix);
// A fresh random UUID ("8-4-4-4-12" hex), from the kernel.
std::string getUUID();
// 40-character hex fingerprints of a text and of a file's contents ("" when the file cannot be read).
std::string hash_string(std::string_view text);
std::string hash_file_string(const std::string &path);

// Walks the kernel settings that the store may override and holds a key for, and calls back for each
// with the directory below /proc/sys ("net/ipv4"), the store key ("net.ipv4.tcp_fin_timeout"), the
// file name and the cleanup flag as given.
using sysctl_callback = void (*)(const std::string &dir, const std::string &key, const std::string &file,
                                 bool cleanup);
void sysctl_apply(sysctl_callback cb, bool cleanup);

// Sets the default wireless passphrases of the board's radios (a board without factory passphrases
// leaves the default table's values).
void setWifiPass();

// GPIO lines through the kernel's sysfs interface (/sys/class/gpio/gpioN/value); -1 when unreadable.
int get_gpio(int pin);
void set_gpio(int pin, int value);

// Sets a front-panel LED (numbered as the board numbers them) to a state (0 off, 1 on, ...).
void led_control(int led, int state);
