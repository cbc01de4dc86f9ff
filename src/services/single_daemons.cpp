// The services that each run one daemon: a condition on a key or two, a command line, a labelled
// timed stop. The table below holds one row per service; start_single() and stop_single() carry
// out a row. Rows whose start is more than one command (signalling a running daemon, device nodes,
// kernel modules, an environment) name a start routine of their own.
#include "services/single_daemons.h"

#include "boot/build_settings.h"
#include "core/daemon.h"
#include "core/service_table.h"
#include "network/wan_face.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/valid.h"
#include "wireless/wireless.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>

namespace {

bool on_unless_0(std::string_view key) { return !nvram_matchi(key, 0); }

// An interface name from a key, or nothing (logged) when it is not one.
argv_t with_ifname(std::initializer_list<arg_word> head, std::string_view tag, const std::string &ifname) {
    if (!valid_ifname(ifname)) {
        kx_logerror(tag, "\"{}\" is not an interface name: not started\n", ifname);
        return {};
    }
    argv_t argv(head);
    argv.emplace_back(ifname);
    return argv;
}

// --- rows with a start of their own --------------------------------------------------------------

// A running UPnP daemon re-reads its settings on SIGUSR1; only when none runs is one started.
int upnp_start() {
    if (killall("upnp", SIGUSR1) > 0)
        return 0;
    argv_t argv = with_ifname({"upnp", "-D", "-W"}, "upnp", safe_get_wan_face());
    if (!argv.empty())
        start_daemon({.name = "upnp", .argv = argv});
    return 0;
}

int zabbix_start() {
    int status = eval_va("sh", "/etc/config/zabbix.startup");
    kx_logstart("zabbix", status);
    return 0;
}

// The print server on the first parallel port of the USB printer, its device nodes made when the
// USB layer has none.
int printer_start() {
    std::string dev = "/dev/usb/lp0";
    int fd = open(dev.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    } else {
        for (int minor = 0; minor < 3; minor++)
            eval_va("mknod", fmt::format("/dev/lp{}", minor), "c", "180", minor);
        dev = "/dev/lp0";
    }
    start_daemon({.name = "p910nd", .desc = "printer daemon", .argv = {"p910nd", "-f", dev, "0"}});
    return 0;
}

// ubusd stays in the foreground: it is started in the background, not waited for.
int ubus_start() {
    kx_logstart("ubusd", eval_bg({"ubusd"}) > 0 ? 0 : -1);
    return 0;
}

constexpr const char *SFE_MODULES = "shortcut-fe shortcut-fe-ipv6 fast-classifier";
constexpr const char *SFE_MODULES_REVERSE = "fast-classifier shortcut-fe-ipv6 shortcut-fe";

// `sfe` 1: the shortcut forwarding engine; 2: the fast path of the proprietary driver; else neither.
int sfe_start() {
    if (nvram_matchi("sfe", 1)) {
        // loaded by an earlier start (every firewall start runs this one), or built in
        insmod_missing(SFE_MODULES);
        writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
        kx_loginfo("sfe", "shortcut forwarding engine successfully started\n");
        return 0;
    }
    rmmod(SFE_MODULES_REVERSE);
    if (nvram_matchi("sfe", 2)) {
        writeproc("/proc/ctf", "1");
        kx_loginfo("ctf", "fast path forwarding successfully started\n");
    } else {
        writeproc("/proc/ctf", "0");
    }
    return 0;
}

int sfe_stop() {
    rmmod(SFE_MODULES_REVERSE);
    writeproc("/proc/ctf", "0");
    kx_loginfo("sfe", "shortcut forwarding engine successfully stopped\n");
    return 0;
}

// The speed-check client gets its settings as its environment, never through a shell line: the
// values come from the configuration and the board.
int speedchecker_start() {
    std::vector<std::string> env;
    for (auto &[name, value] : speedchecker_env())
        env.push_back(name + "=" + value);
    argv_t argv{"env"};
    for (const std::string &e : env)
        argv.emplace_back(e);
    argv.emplace_back("scc");
    if (eval_bg(argv) > 0)
        kx_loginfo("speedchecker", "client started\n");
    else
        kx_logerror("speedchecker", "client failed to start\n");
    return 0;
}

// --- conditions ----------------------------------------------------------------------------------

bool ttraff_wanted() {
    if (!nvram_matchi("ttraff_enable", 1))
        return false;
    if (!nvram_empty("ttraff_iface"))
        return true;
    return !nvram_match("wan_proto", "disabled") && getWET().empty();
}

bool speedchecker_wanted() {
    call_routine("start_speedchecker_init");   // the client identity, made once
    return nvram_matchi("speedchecker_enable", 1);
}

// --- the table -----------------------------------------------------------------------------------

const single_daemon ROWS[] = {
    {.service = "upnp",
     .proc = "upnp",
     .desc = "daemon",
     .wanted = [] { return !nvram_match("wan_proto", "disabled") && on_unless_0("upnp_enable"); },
     .start = upnp_start,
     .stop_unwanted = true,
     .stop_extra = [] { unlink(sys_path("/tmp/bcmupnp.pid").c_str()); }},
    {.service = "lltd",
     .proc = "lld2d",
     .desc = "daemon",
     .wanted = [] { return on_unless_0("lltd_enabled"); },
     .command = [] { return with_ifname({"lld2d"}, "lld2d", nvram_safe_get("lan_ifname")); },
     .stop_unwanted = true},
    {.service = "wol",
     .proc = "wol",
     .desc = "Wake On LAN Daemon",
     .wanted = [] { return on_unless_0("wol_enable"); },
     .command = [] { return argv_t{"wol"}; },
     .states = "wol_enable",
     .stop_first = true},
    {.service = "zabbix",
     .proc = "zabbix_agentd",
     .desc = "daemon",
     .wanted = [] { return nvram_matchi("zabbix_enable", 1) && pidof("zabbix_agentd") < 1; },
     .start = zabbix_start,
     .stop_extra =
         [] {
             if (pid_t pid = pidof("zabbix_agentd"); pid > 0)
                 kill(pid, SIGKILL);
         }},
    {.service = "nstxd",
     .proc = "nstxd",
     .desc = "daemon",
     .wanted = [] { return nvram_matchi("nstxd_enable", 1); },
     .command = [] { return argv_t{"nstxd"}; }},
    {.service = "process_monitor",
     .proc = "process_monitor",
     .desc = "daemon",
     .wanted = [] { return on_unless_0("pmonitor_enable"); },
     .command = [] { return argv_t{"process_monitor"}; }},
    {.service = "watchdog",
     .proc = "watchdog",
     .desc = "watchdog timer",
     .wanted = [] { return !nvram_matchi("disable_watchdog", 1); },
     .command = [] { return argv_t{"watchdog"}; }},
    {.service = "notifier",
     .proc = "notifier",
     .desc = "conntrack notifier",
     .wanted = [] { return nvram_matchi("warn_enabled", 1); },
     .command = [] { return argv_t{"notifier"}; }},
    {.service = "iptqueue",
     .proc = "iptqueue",
     .desc = "daemon",
     .wanted = [] { return on_unless_0("iptqueue_enable"); },
     .command = [] { return argv_t{"iptqueue"}; }},
    {.service = "ttraff",
     .proc = "ttraff",
     .desc = "traffic counter daemon",
     .wanted = ttraff_wanted,
     .command = [] { return argv_t{"ttraff"}; },
     .states = "ttraff_enable ttraff_iface wan_proto",
     .stop_first = true},
    {.service = "ubus", .proc = "ubusd", .desc = "daemon", .start = ubus_start},
    {.service = "printer",
     .proc = "p910nd",
     .desc = "printer daemon",
     .wanted = [] { return nvram_matchi("usb_enable", 1) && nvram_matchi("usb_printer", 1); },
     .start = printer_start},
    {.service = "resetbutton",
     .proc = "resetbutton",
     .desc = "daemon",
     .command = [] { return argv_t{"resetbutton"}; }},
    {.service = "sfe", .proc = {}, .desc = {}, .start = sfe_start},
    {.service = "speedchecker",
     .proc = "scc",
     .desc = "speedchecker",
     .wanted = speedchecker_wanted,
     .start = speedchecker_start},
    {.service = "ntpc", .proc = "ntpclient", .desc = "Network Time Protocol client"},
};

const single_daemon &row(std::string_view service) {
    for (const single_daemon &d : ROWS)
        if (d.service == service)
            return d;
    std::abort();   // a routine below names a row that is not in the table
}

int stop_single(const single_daemon &d) {
    if (!d.proc.empty())
        stop_process(d.proc, d.desc);
    if (d.stop_extra)
        d.stop_extra();
    if (!d.states.empty())
        nvram_delstates(d.states);
    return 0;
}

int start_single(const single_daemon &d) {
    if (d.stop_first)
        stop_single(d);
    if (d.wanted && !d.wanted()) {
        if (d.stop_unwanted)
            stop_single(d);
        return 0;
    }
    if (d.start)
        return d.start();
    argv_t argv = d.command();
    // one instance: start_daemon stops a running one before it starts the new one
    if (!argv.empty())
        start_daemon({.name = d.proc, .desc = d.desc, .argv = argv});
    return 0;
}

int start_row(std::string_view service) { return start_single(row(service)); }
int stop_row(std::string_view service) { return stop_single(row(service)); }

}   // namespace

std::span<const single_daemon> single_daemons() { return ROWS; }

std::vector<std::pair<std::string, std::string>> speedchecker_env() {
    std::string board = getenv("KX_BOARD") ? getenv("KX_BOARD") : "";
    return {
        {"SCC_JID", fmt::format("{}@{}/1.1|{}|korvex|{}", nvram_safe_get("speedchecker_uuid"), SM_SPEEDCHECK_HOST,
                                SM_PARTNER_ID, nvram_safe_get("os_version"))},
        {"SCC_SRV", SM_SPEEDCHECK_HOST},
        {"SCC_STATS_IF", safe_get_wan_face()},
        {"SCC_RNAME", board},
    };
}

int start_upnp() { return start_row("upnp"); }
int stop_upnp() { return stop_row("upnp"); }
int start_lltd() { return start_row("lltd"); }
int stop_lltd() { return stop_row("lltd"); }
int start_wol() { return start_row("wol"); }
int stop_wol() { return stop_row("wol"); }
int start_zabbix() { return start_row("zabbix"); }
int stop_zabbix() { return stop_row("zabbix"); }
int start_nstxd() { return start_row("nstxd"); }
int stop_nstxd() { return stop_row("nstxd"); }
int start_process_monitor() { return start_row("process_monitor"); }
int stop_process_monitor() { return stop_row("process_monitor"); }
int start_watchdog() { return start_row("watchdog"); }
int stop_watchdog() { return stop_row("watchdog"); }
int start_notifier() { return start_row("notifier"); }
int stop_notifier() { return stop_row("notifier"); }
int start_iptqueue() { return start_row("iptqueue"); }
int stop_iptqueue() { return stop_row("iptqueue"); }
int start_ttraff() { return start_row("ttraff"); }
int stop_ttraff() { return stop_row("ttraff"); }
int start_ubus() { return start_row("ubus"); }
int stop_ubus() { return stop_row("ubus"); }
int start_printer() { return start_row("printer"); }
int stop_printer() { return stop_row("printer"); }
int start_resetbutton() { return start_row("resetbutton"); }
int stop_resetbutton() { return stop_row("resetbutton"); }
int start_sfe() { return start_row("sfe"); }
int stop_sfe() { return sfe_stop(); }
int start_speedchecker() { return start_row("speedchecker"); }
int stop_speedchecker() { return stop_row("speedchecker"); }
int stop_ntpc() { return stop_row("ntpc"); }
