// The services that each decide from a key or two whether their daemon runs and start it, given
// once as a table (single_daemons.cpp).
#pragma once

#include "platform/runner.h"

#include <span>
#include <string_view>

int start_upnp();
int stop_upnp();
int start_lltd();
int stop_lltd();
int start_wol();
int stop_wol();
int start_zabbix();
int stop_zabbix();
int start_nstxd();
int stop_nstxd();
int start_process_monitor();
int stop_process_monitor();
int start_watchdog();
int stop_watchdog();
int start_notifier();
int stop_notifier();
int start_iptqueue();
int stop_iptqueue();
int start_ttraff();
int stop_ttraff();
int start_ubus();
int stop_ubus();
int start_printer();
int stop_printer();
int start_resetbutton();
int stop_resetbutton();
int start_sfe();
int stop_sfe();
int start_speedchecker();
int stop_speedchecker();
int stop_ntpc();

// One service of the table.
struct single_daemon {
    std::string_view service;         // its name in the service table
    std::string_view proc;            // the process the stop ends
    std::string_view desc;            // what the stop's log lines call it
    bool (*wanted)() = nullptr;       // whether the daemon should run; unset: always
    argv_t (*command)() = nullptr;    // its command line (empty: not started, the reason logged)
    int (*start)() = nullptr;         // a start that is more than one command, in place of `command`
    std::string_view states = {};     // key list whose change record the stop clears
    bool stop_first = false;          // the start begins with the stop, whatever the condition
    bool stop_unwanted = false;       // the start runs the stop when the daemon is not wanted
    void (*stop_extra)() = nullptr;   // after the timed stop
};

std::span<const single_daemon> single_daemons();

// The speed-check client's environment: SCC_JID, SCC_SRV, SCC_STATS_IF, SCC_RNAME.
std::vector<std::pair<std::string, std::string>> speedchecker_env();
