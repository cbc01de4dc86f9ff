// PID 1 of a sandbox.
//
//   sandbox_init [--hold] [--announce TEXT] [--log FILE] [--drop-caps LIST] [--] [command...]
//     Runs the command as its child, reaps every process that ends up orphaned in the sandbox, and
//     exits with the command's status (128+N when a signal N ended it). When PID 1 exits the kernel
//     kills everything left in the PID namespace, which tears the sandbox down.
//     --hold       keep the sandbox alive (after the command, if any) until standard input reaches
//                  end of file or a termination signal comes from outside the sandbox
//     --announce   line printed on standard output once running (then stdout is closed)
//     --drop-caps  comma-separated capability names removed from the bounding set of everything
//                  started in the sandbox ("sys_time,sys_module")
//     Signals sent to PID 1 from inside the sandbox (a "kill -TERM 1" of a reboot path) do not end
//     it: they are written to the log file ("signal SIGTERM from pid 42 (service)") and ignored.
//     Termination signals from outside are passed on to the command.
//
//   sandbox_init --exec [--cd DIR] [--] command...
//     For commands entered from outside with nsenter: takes the capability bounding set of PID 1,
//     changes to DIR and executes the command.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct CapName {
    const char* name;
    int value;
};
const CapName cap_names[] = {
    {"chown", CAP_CHOWN},
    {"dac_override", CAP_DAC_OVERRIDE},
    {"dac_read_search", CAP_DAC_READ_SEARCH},
    {"fowner", CAP_FOWNER},
    {"fsetid", CAP_FSETID},
    {"kill", CAP_KILL},
    {"setgid", CAP_SETGID},
    {"setuid", CAP_SETUID},
    {"setpcap", CAP_SETPCAP},
    {"linux_immutable", CAP_LINUX_IMMUTABLE},
    {"net_bind_service", CAP_NET_BIND_SERVICE},
    {"net_broadcast", CAP_NET_BROADCAST},
    {"net_admin", CAP_NET_ADMIN},
    {"net_raw", CAP_NET_RAW},
    {"ipc_lock", CAP_IPC_LOCK},
    {"ipc_owner", CAP_IPC_OWNER},
    {"sys_module", CAP_SYS_MODULE},
    {"sys_rawio", CAP_SYS_RAWIO},
    {"sys_chroot", CAP_SYS_CHROOT},
    {"sys_ptrace", CAP_SYS_PTRACE},
    {"sys_pacct", CAP_SYS_PACCT},
    {"sys_admin", CAP_SYS_ADMIN},
    {"sys_boot", CAP_SYS_BOOT},
    {"sys_nice", CAP_SYS_NICE},
    {"sys_resource", CAP_SYS_RESOURCE},
    {"sys_time", CAP_SYS_TIME},
    {"sys_tty_config", CAP_SYS_TTY_CONFIG},
    {"mknod", CAP_MKNOD},
    {"lease", CAP_LEASE},
    {"audit_write", CAP_AUDIT_WRITE},
    {"audit_control", CAP_AUDIT_CONTROL},
    {"setfcap", CAP_SETFCAP},
    {"mac_override", CAP_MAC_OVERRIDE},
    {"mac_admin", CAP_MAC_ADMIN},
    {"syslog", CAP_SYSLOG},
    {"wake_alarm", CAP_WAKE_ALARM},
    {"block_suspend", CAP_BLOCK_SUSPEND},
    {"audit_read", CAP_AUDIT_READ},
    {"perfmon", 38},
    {"bpf", 39},
    {"checkpoint_restore", 40},
};

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "sandbox_init: %s: %s\n", what, strerror(errno));
    exit(125);
}

bool drop_caps(std::string_view list)
{
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (name.empty())
            continue;
        if (name.substr(0, 4) == "cap_")
            name.remove_prefix(4);
        bool found = false;
        for (const auto& c : cap_names) {
            if (name == c.name) {
                found = true;
                // EINVAL: the kernel does not know this capability, nothing to drop
                if (prctl(PR_CAPBSET_DROP, c.value, 0, 0, 0) < 0 && errno != EINVAL) {
                    fprintf(stderr, "sandbox_init: cannot drop capability %s: %s\n", c.name, strerror(errno));
                    return false;
                }
            }
        }
        if (!found) {
            fprintf(stderr, "sandbox_init: unknown capability %.*s\n", static_cast<int>(name.size()), name.data());
            return false;
        }
    }
    return true;
}

// Makes this process's bounding set that of PID 1 (read from /proc/1/status).
bool adopt_init_caps()
{
    FILE* f = fopen("/proc/1/status", "re");
    if (!f)
        return false;
    char line[256];
    unsigned long long bnd = 0;
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "CapBnd: %llx", &bnd) == 1) {
            found = true;
            break;
        }
    }
    fclose(f);
    if (!found)
        return false;
    for (int cap = 0; cap < 64; ++cap) {
        if (bnd & (1ULL << cap))
            continue;
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0)
            return false;
    }
    return true;
}

std::string comm_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return "?";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = 0;
    fclose(f);
    std::string s = buf;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

void log_line(const std::string& path, const std::string& line)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int exec_mode(int argc, char** argv)
{
    const char* dir = nullptr;
    int i = 2;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--cd" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--") {
            ++i;
            break;
        } else
            break;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: sandbox_init --exec [--cd DIR] [--] command...\n");
        return 125;
    }
    if (!adopt_init_caps()) {
        fprintf(stderr, "sandbox_init: cannot take the capabilities of PID 1\n");
        return 125;
    }
    if (dir && chdir(dir) != 0) {
        fprintf(stderr, "sandbox_init: cd %s: %s\n", dir, strerror(errno));
        return 125;
    }
    execvp(argv[i], argv + i);
    fprintf(stderr, "sandbox_init: %s: %s\n", argv[i], strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--exec")
        return exec_mode(argc, argv);

    bool hold = false;
    std::string announce, log_path = "/sandbox/init.log", caps;
    bool have_announce = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--hold")
            hold = true;
        else if (a == "--announce" && i + 1 < argc) {
            announce = argv[++i];
            have_announce = true;
        } else if (a == "--log" && i + 1 < argc)
            log_path = argv[++i];
        else if (a == "--drop-caps" && i + 1 < argc)
            caps = argv[++i];
        else if (a == "--") {
            ++i;
            break;
        } else if (a.substr(0, 2) == "--") {
            fprintf(stderr, "sandbox_init: unknown option %s\n", argv[i]);
            return 125;
        } else
            break;
    }
    char** command = argv + i;
    bool have_command = i < argc;
    if (!have_command && !hold) {
        fprintf(stderr, "usage: sandbox_init [--hold] [--announce TEXT] [--log FILE] [--drop-caps LIST] "
                        "[--] [command...]\n");
        return 125;
    }

    // adopt orphans even when not PID 1 (tests of this program run it that way)
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (!drop_caps(caps))
        return 125;

    sigset_t mask, oldmask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR})
        sigaddset(&mask, s);
    if (sigprocmask(SIG_BLOCK, &mask, &oldmask) < 0)
        die("sigprocmask");
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd < 0)
        die("signalfd");

    pid_t child = -1;
    if (have_command) {
        child = fork();
        if (child < 0)
            die("fork");
        if (child == 0) {
            sigprocmask(SIG_SETMASK, &oldmask, nullptr);
            execvp(command[0], command);
            fprintf(stderr, "sandbox_init: %s: %s\n", command[0], strerror(errno));
            _exit(errno == ENOENT ? 127 : 126);
        }
    }

    if (have_announce) {
        std::string line = announce + "\n";
        ssize_t w = write(STDOUT_FILENO, line.data(), line.size());
        (void)w;
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }

    bool watch_stdin = hold;
    int result = 0;
    for (;;) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = poll(fds, watch_stdin ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (watch_stdin && fds[1].revents) {
            char buf[4096];
            ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN) || (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
                return 0; // the holder went away
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
            continue;
        int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) {
            int status;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid == child) {
                    result = exit_code(status);
                    child = -1;
                    if (!hold)
                        return result;
                }
            }
            continue;
        }
        if (si.ssi_pid != 0) {
            // from a process inside the sandbox: a reboot or halt request, or a stray kill
            log_line(log_path, std::string("signal SIG") + (sigabbrev_np(sig) ? sigabbrev_np(sig) : "?") + " from pid " +
                                   std::to_string(si.ssi_pid) + " (" + comm_of(static_cast<pid_t>(si.ssi_pid)) + ")\n");
            continue;
        }
        bool terminate = sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
        if (hold && terminate)
            return 0;
        // a terminal's signal (SI_KERNEL) has already reached the command's process group
        if (child > 0 && si.ssi_code != SI_KERNEL)
            kill(child, sig);
    }
}
