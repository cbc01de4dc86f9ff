// Running commands.
#include "platform/runner.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Starts programs from argument vectors and turns the way they end into one int. Callers fill an
// argv_t and an eval_opts; _evalpid arranges the child's stdin, stdout and stderr, spawns it,
// feeds its input and then either hands back the pid or waits, with a time limit if asked. eval_bg
// and kx_system are thin layers over it, while eval_output spawns by itself because it must drain
// a pipe before it waits. Both spawning paths ask command_absent first, so a missing program costs
// no process.
extern char **environ;

namespace {

std::string shown_command(const argv_t &argv) {
    std::string line;
    for (const arg_word &w : argv) {
        if (!line.empty())
            line += ' ';
        line += w.secret ? std::string("***") : w.text;
    }
    return line;
}

int wait_status(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// True when no file of that name is where a spawn would look for it (the directories of PATH, or
// the path itself): a spawn of it could only fail with ENOENT, so none is made. Optional programs
// that this firmware does not carry are asked for on every WAN-up and firewall start.
bool command_absent(const char *name) {
    // A name with a slash is not searched for in PATH, so the path itself decides.
    if (std::strchr(name, '/'))
        return access(name, F_OK) != 0 && errno == ENOENT;
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";   // the search path of an unset PATH
    std::string file;
    for (size_t at = 0;;) {
        size_t end = dirs.find(':', at);
        std::string_view dir = dirs.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // An empty entry in PATH means the current directory: "/bin::/sbin" is tried as /bin, then
        // ".", then /sbin.
        file.assign(dir.empty() ? "." : dir);
        file += '/';
        file += name;
        // An error other than ENOENT, such as EACCES, counts as present, so that the spawn is
        // tried and gives the real reason.
        if (access(file.c_str(), F_OK) == 0 || errno != ENOENT)
            return false;
        if (end == std::string_view::npos)
            return true;
        at = end + 1;
    }
}

}   // namespace

int _evalpid(const argv_t &argv, const eval_opts &opts) {
    if (argv.empty() || argv[0].text.empty())
        return -1;
    // The pointers borrow the strings inside argv, which must stay unchanged until the spawn has
    // returned.
    std::vector<char *> vec;
    vec.reserve(argv.size() + 1);
    for (const arg_word &w : argv)
        vec.push_back(const_cast<char *>(w.text.c_str()));
    vec.push_back(nullptr);
    if (opts.log)
        kx_loginfo_line("service", "run: " + shown_command(argv));
    if (command_absent(vec[0])) {
        kx_loginfo_line("service", fmt::format("{} is not installed: skipped", argv[0].text));
        return -1;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in_pipe[2] = {-1, -1};
    int out_fd = -1;
    if (opts.input) {
        if (pipe2(in_pipe, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    }
    if (opts.silence) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else if (opts.output) {
        // The output files live in /tmp: opened here, without following a planted link, so that a
        // refused file is reported as such and never redirects a root-owned write.
        const char *out = opts.output;
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
        // One leading '>' is dropped and selects appending: ">/tmp/x.log" adds to /tmp/x.log,
        // while "/tmp/x.log" empties it first.
        if (out[0] == '>') {
            flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
            out++;
        }
        out_fd = open(out, flags, 0644);
        if (out_fd < 0) {
            kx_loginfo_line("service", fmt::format("{}: cannot open {}: {}", argv[0].text, out, std::strerror(errno)));
            posix_spawn_file_actions_destroy(&fa);
            if (in_pipe[0] >= 0) {
                close(in_pipe[0]);
                close(in_pipe[1]);
            }
            return -1;
        }
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    }
    // Blocked and ignored signals survive an exec. The child therefore starts with an empty mask
    // and default actions for these four, whatever this process has set for itself; otherwise it
    // might not react to SIGTERM.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGCHLD);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    int err = posix_spawnp(&child, vec[0], &fa, &attr, vec.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (out_fd >= 0)
        close(out_fd);
    // The parent's copy of the read end has to go before the input is written: with it open, a
    // child that exits early would not cause EPIPE, and a long write could block for good.
    if (in_pipe[0] >= 0)
        close(in_pipe[0]);
    if (err != 0) {
        if (in_pipe[1] >= 0)
            close(in_pipe[1]);
        if (err == ENOENT)
            kx_loginfo_line("service", fmt::format("{} is not installed: skipped", argv[0].text));
        else
            kx_loginfo_line("service", fmt::format("cannot run {}: {}", argv[0].text, std::strerror(err)));
        return -1;
    }
    if (in_pipe[1] >= 0) {
        // A child may exit without reading its stdin. SIGPIPE is ignored during the write so that
        // this ends in a failed write, not in the death of this process; the old action is put
        // back afterwards.
        struct sigaction ign {}, old {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        write_all(in_pipe[1], opts.input);
        close(in_pipe[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    if (opts.pid) {
        *opts.pid = child;
        return 0;
    }
    int st = 0;
    if (opts.timeout > 0) {
        // poll the child; kill it once the time is up
        for (long waited = 0;; waited += 10) {
            pid_t r = waitpid(child, &st, WNOHANG);
            if (r == child)
                return wait_status(st);
            if (r < 0 && errno != EINTR)
                return -1;
            // Only the sleeps are counted: a timeout of 2 kills after 200 rounds of 10 ms. The
            // blocking wait below then reaps the child, and the caller gets 128 + 9 = 137.
            if (waited >= opts.timeout * 1000L) {
                kill(child, SIGKILL);
                break;
            }
            msleep(10);
        }
    }
    while (waitpid(child, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return wait_status(st);
}

pid_t eval_bg(const argv_t &argv) {
    pid_t pid = -1;
    eval_opts o;
    o.pid = &pid;
    return _evalpid(argv, o) == 0 ? pid : -1;
}

std::string eval_output(const argv_t &argv, int *status) {
    std::string out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (status)
            *status = -1;
        return out;
    }
    std::vector<char *> vec;
    for (const arg_word &w : argv)
        vec.push_back(const_cast<char *>(w.text.c_str()));
    vec.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t child = -1;
    // For an empty vector or an absent program nothing is spawned; the pipe is still closed below
    // and the status stays -1.
    int err = !vec[0] ? EINVAL : command_absent(vec[0]) ? ENOENT
                                                        : posix_spawnp(&child, vec[0], &fa, nullptr, vec.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The write end must be closed here, or the read loop would never see end of file.
    close(fds[1]);
    if (err == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = -1;
    if (err == 0) {
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        st = wait_status(st);
    }
    if (status)
        *status = st;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty value becomes
// '', still one word.
std::string sh_quote(std::string_view value) {
    std::string q = "'";
    for (char c : value) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

int kx_system(const std::string &line) { return eval_va("/bin/sh", "-c", line); }
