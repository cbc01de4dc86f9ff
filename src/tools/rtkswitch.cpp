// Raw control of the external switch chip through its driver's ioctls.
#include "tools/tools.h"
#include "platform/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Sends one numbered command with up to two integers to the switch driver and reports only success
// or failure. The index in this table is the ioctl request number itself, so entries must not be
// reordered and the usage text prints the same numbers. rtkswitch_main parses the arguments, opens
// the device, checks the command against the table and makes the call.
const rtk_command rtk_commands[RTK_COMMANDS] = {
    {"INIT_SWITCH", 0},          {"INIT_SWITCH_UP", 0},    {"BAD_ADDR_X", 0},         {"POWERUP_LANPORTS", 0},
    {"POWERDOWN_LANPORTS", 0},   {"SOFT_RESET", 0},        {"GET_REG", 1},            {"SET_REG", 2},
    {"TEST_REG", 2},             {"RESET_PORT", 1},        {"GET_LANPORTS_LINK_STATUS", 0}, {"GET_PORT_STAT", 1},
    {"GET_PORT_SPEED", 1},       {"GET_EXT_TXRXDELAY", 0}, {"SET_EXT_TXDELAY", 1},    {"SET_EXT_RXDELAY", 1},
    {"SET_EXT_MODE", 1},         {"GET_CPU", 0},           {"SET_CPU", 1},            {"GET_RTK_PHYSTATES", 0},
};

std::string rtkswitch_usage() {
    std::string out = "Usage:\n";
    for (int i = 0; i < RTK_COMMANDS; i++) {
        // The tabs only keep the columns aligned; numbers from 10 on are a character wider and
        // take one space less.
        const char *hint = rtk_commands[i].args == 1   ? "\t[arg1] \t"
                           : rtk_commands[i].args == 2 ? "\t[arg1] [arg2] "
                           : i < 10                    ? " \t\t"
                                                       : "\t\t";
        out += fmt::format("  {} {} {}##( {} )##\n", "rtkswitch", i, hint, rtk_commands[i].name);
    }
    return out;
}

// Needs argc of at least 2. Base 0 accepts decimal, octal and hexadecimal, so "6" and "0x6" both
// select GET_REG. Values not given stay 0.
rtk_request rtkswitch_parse(int argc, char **argv) {
    rtk_request r;
    r.cmd = std::strtol(argv[1], nullptr, 0);
    if (argc > 2)
        r.values[0] = static_cast<int>(std::strtol(argv[2], nullptr, 0));
    if (argc > 3)
        r.values[1] = static_cast<int>(std::strtol(argv[3], nullptr, 0));
    // a negative number or one past the table is no command
    r.valid = r.cmd >= 0 && r.cmd < RTK_COMMANDS;
    return r;
}

int rtkswitch_main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(rtkswitch_usage().c_str(), stdout);
        return -1;
    }
    rtk_request r = rtkswitch_parse(argc, argv);
    // The device is opened before the command is judged, so without the driver a wrong number also
    // ends with -1 rather than the usage text.
    int fd = open("/dev/rtkswitch", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kx_logerrno("rtkswitch", "/dev/rtkswitch");
        return -1;
    }
    if (!r.valid) {
        close(fd);
        std::fputs(rtkswitch_usage().c_str(), stdout);
        return 0;
    }
    int args = rtk_commands[r.cmd].args;
    unsigned long request = static_cast<unsigned long>(r.cmd);
    // A command without arguments passes 0 instead of the address of the values.
    int rc = args == 0 ? ioctl(fd, request, 0) : ioctl(fd, request, r.values);
    if (rc < 0) {
        kx_logerrno("rtkswitch", "ioctl");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}
