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

// The process's kernel command name and state from /proc/<pid>/stat.
bool proc_stat(const char *pid, std::string &comm, char &state) {
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char *open_paren = std::strchr(buf, '(');
    char *close_paren = std::strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] == 0)
        return false;
    comm.assign(open_paren + 1, close_paren);
    state = close_paren[2];
    return true;
}

std::string argv0_base(const char *pid) {
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return {};
    buf[n] = 0;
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
        char state = 0;
        if (!proc_stat(de->d_name, comm, state) || state == 'Z' || state == 'X')
            continue;
        if (comm == short_name || argv0_base(de->d_name) == name)
            pids.push_back(pid);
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
