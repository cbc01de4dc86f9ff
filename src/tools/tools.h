// Helpers of the command-line tools, shared with their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The command-line routines (addr_tools.cpp, gpio_tools.cpp, rtkswitch.cpp).
int ipfmt_main(int argc, char **argv);
int getmask_main(int argc, char **argv);
int getipmask_main(int argc, char **argv);
int get_nfmark_main(int argc, char **argv);
int gpio_main(int argc, char **argv);
int beep_main(int argc, char **argv);
int ledtracking_main(int argc, char **argv);
int rtkswitch_main(int argc, char **argv);

// Associated stations of a wireless interface (MAC addresses), from `iw`.
std::vector<std::string> getassoclist(std::string_view ifname);
// Signal (selector 1) of a station or noise (selector 2) of the channel in use, in dBm.
int getWifiInfo(std::string_view ifname, std::string_view mac, int selector);

// One step of the signal LED: toggles or sets the state and returns the delay (in units of 500 us).
int ledtracking_step(int snr, int snrmax, int polarity, int &state);

struct rtk_command {
    const char *name;
    int args;
};
inline constexpr int RTK_COMMANDS = 20;
extern const rtk_command rtk_commands[RTK_COMMANDS];
struct rtk_request {
    long cmd = -1;
    int values[2] = {0, 0};
    bool valid = false;
};
rtk_request rtkswitch_parse(int argc, char **argv);
std::string rtkswitch_usage();
