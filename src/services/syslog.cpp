// The system log. syslogd keeps the log in RAM, or on flash (one previous log kept beside it) when
// the configuration asks for it and the flash is not being written by something else; a remote log
// host receives a copy of every line.
#include "services/syslog.h"

#include "core/daemon.h"
#include "core/service_deps.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/valid.h"

#include <cstdio>

namespace {

constexpr const char *FLASH_LOG = "/jffs/log/messages";

// "host" or "host:port", host an IPv4 address or a name.
bool valid_log_host(std::string_view v) {
    size_t colon = v.rfind(':');
    std::string_view host = v.substr(0, colon);
    if (colon != std::string_view::npos && !valid_port(v.substr(colon + 1)))
        return false;
    return valid_ipv4(host) || valid_hostname(host);
}

// The log on flash, the previous one kept as messages.old; false when it cannot be made.
bool flash_log_ready() {
    std::string dir = sys_path("/jffs/log"), log = sys_path(FLASH_LOG);
    if (!d_exists(dir) && mkdir_p(dir, 0700) != 0)
        return false;
    std::rename(log.c_str(), (log + ".old").c_str());
    return write_file_excl(log, "", 0600) == 0;
}

}   // namespace

argv_t syslogd_argv(bool flash) {
    argv_t argv{"syslogd", "-Z"};
    if (flash)
        argv.insert(argv.end(), {"-b", "5"});
    argv.emplace_back("-L");
    std::string remote = nvram_safe_get("syslogd_rem_ip");
    if (!remote.empty()) {
        if (valid_log_host(remote))
            argv.insert(argv.end(), {"-R", remote});
        else
            kx_logerror("syslogd", "syslogd_rem_ip is no host: \"{}\"; logging locally only\n", remote);
    }
    if (flash)
        argv.insert(argv.end(), {"-O", sys_path(FLASH_LOG)});
    return argv;
}

int start_syslog() {
    stop_syslog();
    if (nvram_matchi("syslogd_enable", 0))
        return 0;
    update_timezone();
    bool flash = nvram_matchi("syslogd_jffs2", 1) && !nvram_matchi("flash_active", 1) && flash_log_ready();
    start_daemon({.name = "syslogd", .desc = "syslog daemon", .argv = syslogd_argv(flash)});
    if (!nvram_matchi("klogd_enable", 0))
        start_daemon({.name = "klogd", .desc = "kernel log daemon", .argv = {"klogd"}});
    return 0;
}

int stop_syslog() {
    stop_process("klogd", "kernel log daemon");
    stop_process("syslogd", "syslog daemon");
    nvram_delstates(syslog_deps());
    return 0;
}
