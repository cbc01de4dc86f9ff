// The system log and the crash reporter.
#include "platform/log.h"

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/words.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Trailing newlines are dropped because syslog ends each record itself; callers such as
// kx_logstart pass lines with one.
void kx_loginfo_line(std::string_view tag, std::string_view line) {
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::string t(tag);
    openlog(t.c_str(), 0, LOG_DAEMON);
    // The line goes in as an argument with its length: percent signs in it are not taken as
    // formats, and the view needs no terminator.
    syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
    closelog();
}

void kx_logerror_line(std::string_view tag, std::string_view line) {
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::string t(tag);
    openlog(t.c_str(), 0, LOG_DAEMON);
    syslog(LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
    closelog();
    if (isatty(2))
        write_all(2, t + ": " + std::string(line) + "\n");
}

void kx_logerrno(std::string_view tag, std::string_view what) {
    // errno is turned into text first, before building strings or logging can change it.
    const char *reason = std::strerror(errno);
    kx_logerror_line(tag, std::string(what) + ": " + reason);
}

bool kx_debug_enabled(int category) {
    // The setting is read on the first call and kept for the life of the process, so a later
    // change of the key is not seen. The environment variable wins over the key even when it is
    // empty, which means off.
    static int enabled = -1;   // -1 unknown, 0 off, 1 all categories, 2 a list
    static std::string list;
    if (enabled < 0) {
        const char *env = std::getenv("SERVICE_DEBUG");
        list = env ? env : nvram_safe_get("service_debug");
        enabled = list.empty() || list == "0" ? 0 : list == "1" ? 1 : 2;
    }
    if (enabled < 2)
        return enabled == 1;
    for (std::string_view w : split_words(list, " ,"))
        if (w == std::to_string(category))
            return true;
    return false;
}

// Logs without asking whether the category is on; kx_debug makes that test before it formats the
// line.
void kx_debug_line(int category, std::string_view line) {
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    openlog("service", 0, LOG_DAEMON);
    syslog(LOG_DEBUG, "[%d] %.*s", category, static_cast<int>(line.size()), line.data());
    closelog();
}

void kx_logstart(std::string_view tag, int status) {
    if (status == 0)
        kx_loginfo(tag, "{} successfully started\n", tag);
    else
        kx_loginfo(tag, "{} failed to start (status {})\n", tag, status);
}

namespace {
// Fixed buffers filled ahead of time, so that the handler need not allocate memory in a process
// whose heap may be damaged.
char airbag_task[128];
char airbag_prog[64];
char airbag_file[256];   // the crash record, its path set before any signal can come

// (under the address sanitizer its own handlers report a crash)
[[maybe_unused]] void airbag_handler(int sig) {
    char line[320];
    int n = std::snprintf(line, sizeof line, "%s: fatal signal %d while running %s\n", airbag_prog, sig,
                          airbag_task[0] ? airbag_task : "(startup)");
    if (n > 0) {
        // snprintf returns the length it wanted to write, not what fitted, so the count is capped
        // at the buffer.
        ssize_t ignored = write(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        (void)ignored;
        // Records are appended, so earlier ones survive. O_NOFOLLOW refuses a link placed at this
        // path, and an empty path means that no record is kept.
        int fd = airbag_file[0] ? open(airbag_file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
        if (fd >= 0) {
            ignored = write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
            close(fd);
        }
    }
    // With the default action restored, raising the signal again ends the process by that same
    // signal, so its parent sees the true cause of death.
    signal(sig, SIG_DFL);
    raise(sig);
}
}   // namespace

void airbag_init(int argc, char **argv) {
    const char *prog = argc > 0 && argv[0] ? argv[0] : "service";
    const char *slash = std::strrchr(prog, '/');
    std::snprintf(airbag_prog, sizeof airbag_prog, "%s", slash ? slash + 1 : prog);
    // a root too long for the buffer leaves no record rather than one at a cut-off path
    int len = std::snprintf(airbag_file, sizeof airbag_file, "%s", sys_path("/tmp/.airbag").c_str());
    if (len < 0 || static_cast<size_t>(len) >= sizeof airbag_file)
        airbag_file[0] = '\0';
#if !defined(__SANITIZE_ADDRESS__)
    struct sigaction sa {};
    sa.sa_handler = airbag_handler;
    // The default action returns as soon as the handler is entered, so the same signal does not
    // run it twice.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(sig, &sa, nullptr);
#endif
}

void airbag_setpostinfo(std::string_view task) {
    // A longer task is cut to 127 bytes, leaving room for the zero. An empty one makes the handler
    // report "(startup)".
    size_t n = task.size() < sizeof airbag_task - 1 ? task.size() : sizeof airbag_task - 1;
    std::memcpy(airbag_task, task.data(), n);
    airbag_task[n] = 0;
}
