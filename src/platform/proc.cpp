// Processes by name, sleeping and uptime.
#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A small file of /proc/<pid>/ read whole; false when it cannot be read or is empty.
bool read_proc(const char *pid, const char *file, char *buf, size_t size, size_t &len) {
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/%s", pid, file);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    len = static_cast<size_t>(n);
    return true;
}

// The process's kernel command name, from /proc/<pid>/comm (a cheaper read than stat, which the
// kernel fills with every counter of the process).
bool proc_comm(const char *pid, std::string &comm) {
    char buf[64];
    size_t n = 0;
    if (!read_proc(pid, "comm", buf, sizeof buf, n))
        return false;
    if (buf[n - 1] == '\n')
        n--;
    comm.assign(buf, n);
    return true;
}

// The state letter from /proc/<pid>/stat ("Z" for a zombie), 0 when it cannot be read.
char proc_state(const char *pid) {
    char buf[512];
    size_t n = 0;
    if (!read_proc(pid, "stat", buf, sizeof buf, n))
        return 0;
    char *close_paren = std::strrchr(buf, ')');
    if (!close_paren || close_paren[1] == 0 || close_paren[2] == 0)
        return 0;
    return close_paren[2];
}

// The last part of the path the process was started as (its first argument).
std::string argv0_base(const char *pid) {
    char buf[256];
    size_t n = 0;
    if (!read_proc(pid, "cmdline", buf, sizeof buf, n))
        return {};
    const char *slash = std::strrchr(buf, '/');
    return slash ? slash + 1 : buf;
}

}   // namespace

std::vector<pid_t> pidsof(std::string_view name) {
    std::vector<pid_t> pids;
    if (name.empty())
        return pids;
    DIR *d = opendir("/proc");
    if (!d)
        return pids;
    pid_t self = getpid();
    // the kernel keeps only the first 15 characters of the command name
    std::string_view short_name = name.substr(0, 15);
    while (dirent *de = readdir(d)) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        pid_t pid = static_cast<pid_t>(std::atoi(de->d_name));
        if (pid == self)
            continue;
        std::string comm;
        if (!proc_comm(de->d_name, comm))
            continue;
        // a process that has ended (a zombie) does not count; its command line reads empty, so
        // only a match by command name needs the look at its state
        if (comm == short_name) {
            char state = proc_state(de->d_name);
            if (state != 0 && state != 'Z' && state != 'X')
                pids.push_back(pid);
        } else if (argv0_base(de->d_name) == name) {
            pids.push_back(pid);
        }
    }
    closedir(d);
    return pids;
}

pid_t pidof(std::string_view name) {
    std::vector<pid_t> p = pidsof(name);
    return p.empty() ? -1 : p.front();
}

int killall(std::string_view name, int sig) {
    std::vector<pid_t> p = pidsof(name);
    if (p.empty())
        return -1;
    for (pid_t pid : p)
        kill(pid, sig);
    return static_cast<int>(p.size());
}

void msleep(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long long system_uptime() {
    struct sysinfo si {};
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<long long>(si.uptime);
}
