// Commands, logging, processes, word lists, files and kernel settings.
#include "platform/utils.h"
#include "platform/nvram.h"
#include "platform/paths.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Gives the program its access to the host: running commands, syslog, finding and signalling
// processes through /proc, files, kernel settings and checks of text values. Commands pass through
// _evalpid, except in eval_output, which has to read a pipe before it waits. write_file and
// append_file share write_with_flags, which checks what it opened before it changes it, and the
// kernel settings share writeproc. The debug setting is read once and kept for the life of the
// process. The crash handler works from static buffers, which airbag_init and airbag_setpostinfo
// fill beforehand.
extern char **environ;

namespace {

// Owns a descriptor and closes it on every way out of a function. Copying is deleted because two
// owners would close the same number twice, and by then it might belong to another file.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

// Words are joined by plain spaces without quoting, so the result is for reading in a log and not
// for running again.
std::string shown_command(const argv_t &argv) {
    std::string line;
    for (const arg_word &w : argv) {
        if (!line.empty())
            line += ' ';
        line += w.secret ? std::string("***") : w.text;
    }
    return line;
}

// Maps a wait status to one number: exit(3) gives 3, death by SIGKILL gives 128 + 9 = 137. A
// program that itself exits with 137 looks the same.
int wait_status(int st) {
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// write() may take only part of the data, so the loop goes on with the rest. Empty data succeeds
// without a call; after a failure, a first part may already be written.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}   // namespace

// --- commands ------------------------------------------------------------------------------------

int _evalpid(const argv_t &argv, const eval_opts &opts) {
    if (argv.empty() || argv[0].text.empty())
        return -1;
    // posix_spawnp wants a null-terminated array of non-const pointers. They point into argv's own
    // strings, so no text is copied.
    std::vector<char *> vec;
    vec.reserve(argv.size() + 1);
    for (const arg_word &w : argv)
        vec.push_back(const_cast<char *>(w.text.c_str()));
    vec.push_back(nullptr);
    if (opts.log)
        kx_loginfo_line("service", "run: " + shown_command(argv));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in_pipe[2] = {-1, -1};
    int out_fd = -1;
    // Both ends close on exec, but the copy that dup2 puts on descriptor 0 does not. The child
    // thus keeps its stdin alone; if it also held the write end, it would never see end of file.
    if (opts.input) {
        if (pipe2(in_pipe, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    }
    // silence wins over output when both are set. Descriptor 2 is copied from 1, so 1 has to be
    // opened first.
    if (opts.silence) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else if (opts.output) {
        // The output files live in /tmp: opened here, without following a planted link, so that a
        // refused file is reported as such and never redirects a root-owned write.
        const char *out = opts.output;
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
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
        // Both streams share one open file and so one offset, which keeps stdout and stderr from
        // overwriting each other.
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    }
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
    // Without these flags the mask and the default actions set above would be ignored by the
    // spawn.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    // The spawn functions return the error number itself and leave errno out of it, hence
    // strerror(err) below.
    int err = posix_spawnp(&child, vec[0], &fa, &attr, vec.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (out_fd >= 0)
        close(out_fd);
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
        struct sigaction ign {}, old {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        write_all(in_pipe[1], opts.input);
        // Closing the write end is what tells the child that its input is complete.
        close(in_pipe[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    // The caller now owns the child and has to reap it. A timeout has no effect on this path.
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
            // The time limit begins after the input has been written. After the kill, the loop
            // ends and the wait below collects the child, so no zombie is left.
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

// Since a pid is asked for, _evalpid returns right after the start; how the program ends is not
// reported here.
pid_t eval_bg(const argv_t &argv) {
    pid_t pid = -1;
    eval_opts o;
    o.pid = &pid;
    return _evalpid(argv, o) == 0 ? pid : -1;
}

// Only stdout is captured; stderr stays where this process has it. The status is -1 when the pipe
// or the spawn fails, and the text is then empty.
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
    int err = vec[0] ? posix_spawnp(&child, vec[0], &fa, nullptr, vec.data(), environ) : EINVAL;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (err == 0) {
        char buf[4096];
        ssize_t n;
        // Reading until end of file comes before the wait: a child with more output than the pipe
        // holds would block in its write and never exit. End of file comes when every process
        // holding the write end has closed it.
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
    // All trailing newlines go, as in a shell's command substitution: "a\n\n" becomes "a".
    // Newlines inside the text stay.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Everything but the single quote is literal between single quotes, so $, backslash and newline
// need no treatment. a'b comes out as 'a'\''b'.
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

// --- logging -------------------------------------------------------------------------------------

void kx_loginfo_line(std::string_view tag, std::string_view line) {
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    // openlog may keep the pointer instead of copying the text, so this string must live until
    // closelog. A string_view is not sure to end in a NUL either.
    std::string t(tag);
    openlog(t.c_str(), 0, LOG_DAEMON);
    // The line is passed as an argument, never as the format, so a percent sign in it is printed
    // as it is.
    syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
    closelog();
}

// The answer is cached at the first call, so a later change of the setting needs a restart to be
// seen. SERVICE_DEBUG wins over NVRAM even when it is set but empty, which means off. With "3,7"
// the state is 2, and categories 3 and 7 are on.
bool kx_debug_enabled(int category) {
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

// --- processes -----------------------------------------------------------------------------------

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
    // The command name stands in parentheses and may itself contain spaces or parentheses, so it
    // runs from the first '(' to the last ')'. From "42 (a) b) S 1" come the name "a) b" and the
    // state 'S', two characters after the last ')'.
    char *open_paren = std::strchr(buf, '(');
    char *close_paren = std::strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren || close_paren[1] == 0)
        return false;
    comm.assign(open_paren + 1, close_paren);
    state = close_paren[2];
    return true;
}

// Arguments in cmdline are separated by NUL bytes, so the buffer read as a C string is argv[0]
// alone: "/usr/sbin/foo" gives "foo". Kernel threads have an empty cmdline and give an empty name.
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

// Lists the processes whose kernel name or argv[0] base name matches, leaving out the caller
// itself. The list is a snapshot: a process may end, and its pid be reused, before the caller acts
// on it.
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
        // A process can vanish between readdir and this read, and is then skipped. Zombies are
        // skipped too: they have already ended and cannot react to a signal.
        if (!proc_stat(de->d_name, comm, state) || state == 'Z' || state == 'X')
            continue;
        // The kernel name is compared with the shortened form, so a name over 15 characters
        // matches by its first 15. The argv[0] test compares the full name and also finds a
        // process whose kernel name differs.
        if (comm == short_name || argv0_base(de->d_name) == name)
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// With several matches this is the first one that /proc listed, not necessarily the oldest.
pid_t pidof(std::string_view name) {
    std::vector<pid_t> p = pidsof(name);
    return p.empty() ? -1 : p.front();
}

// Returns how many processes were found, not how many accepted the signal, and does not wait for
// them to end; -1 means that none was found.
int killall(std::string_view name, int sig) {
    std::vector<pid_t> p = pidsof(name);
    if (p.empty())
        return -1;
    for (pid_t pid : p)
        kill(pid, sig);
    return static_cast<int>(p.size());
}

// --- word lists ----------------------------------------------------------------------------------

std::vector<std::string_view> split_words(std::string_view list, std::string_view separators) {
    // Runs of separators count as one and no empty word is produced: "a,,b" split at commas gives
    // "a" and "b". The words are views into the list, which must outlive them.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < list.size()) {
        size_t start = list.find_first_not_of(separators, i);
        if (start == std::string_view::npos)
            break;
        size_t end = list.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = list.size();
        words.push_back(list.substr(start, end - start));
        i = end;
    }
    return words;
}

// Unlike split_words this keeps empty fields, so positions stay fixed: in "a<<b" field 1 is empty
// and field 2 is "b". An index past the end also gives an empty string, so the two cases look
// alike.
std::string getentrybyidx_d(std::string_view entry, int idx, std::string_view separators) {
    if (idx < 0)
        return {};
    size_t start = 0;
    for (int i = 0; i < idx; i++) {
        size_t sep = entry.find_first_of(separators, start);
        if (sep == std::string_view::npos)
            return {};
        start = sep + 1;
    }
    size_t end = entry.find_first_of(separators, start);
    return std::string(entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The four separators are equal in rank: in "x>y:z" field 2 is "z".
std::string getentrybyidx(std::string_view entry, int idx) { return getentrybyidx_d(entry, idx, "><:,"); }

// --- modules -------------------------------------------------------------------------------------

void insmod(std::string_view modules) {
    // Modules are loaded one by one in list order, so a module must come after those it depends
    // on. A failed load does not stop the rest.
    for (std::string_view m : split_words(modules))
        eval_va_silence("insmod", m);
}

// Picks the modules that occur in the text of /proc/modules, in the order and spelling of the
// caller's list, not the kernel's.
std::vector<std::string> loaded_modules_of(std::string_view modules, std::string_view proc_modules) {
    std::vector<std::string> out;
    for (std::string_view m : split_words(modules)) {
        std::string name(m);
        for (char &c : name)
            if (c == '-')
                c = '_';   // the kernel lists "crc-ccitt" as "crc_ccitt"
        // The name has to start a line and be followed by a space, so "nf_nat" does not match a
        // line for "nf_nat_ftp". The first line has no newline before it and needs its own test.
        std::string first = name + " ", later = "\n" + name + " ";
        if (proc_modules.starts_with(first) || proc_modules.find(later) != std::string_view::npos)
            out.emplace_back(m);
    }
    return out;
}

// Unloading a module that is not loaded is a no-op: only the loaded ones (listed in /proc/modules,
// which a kernel without module support lacks) cost a process.
void rmmod(std::string_view modules) {
    std::string loaded = read_file("/proc/modules");
    for (const std::string &m : loaded_modules_of(modules, loaded))
        eval_va_silence("rmmod", m);
}

// --- files and kernel settings -------------------------------------------------------------------

bool f_exists(const std::string &path) {
    // stat follows links, so a dangling link counts as missing, while a directory or a device
    // counts as existing.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool d_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads to end of file without asking for the size, because files in /proc report a size of 0. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    fd_guard g(fd);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string read_line(const std::string &path) {
    std::string s = read_file(path);
    size_t nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    return s;
}

// Writes through a file of our own: the files live at fixed paths in world-writable directories,
// so a link is never followed, and a file that another user created there first (or a second name of
// some other file) is replaced by a new one instead of being written into.
static int write_with_flags(const std::string &path, std::string_view data, bool append, mode_t mode) {
    for (int attempt = 0; attempt < 2; attempt++) {
        // O_TRUNC is left out on purpose: the file is emptied only after the checks below, so a
        // file that is refused keeps its content. O_NONBLOCK keeps the open from hanging on a FIFO
        // without a reader.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0),
                      mode);
        if (fd < 0)
            return -1;
        fd_guard g(fd);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        // A regular file must belong to this user and have exactly one name. Devices pass, so
        // writing to /dev/null works.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
            (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || st.st_nlink != 1))) {
            // Removing the name leaves the other file's data alone; the second round then creates
            // a new file. If that one fails the check as well, the function gives up instead of
            // looping.
            if (attempt == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
                continue;
            errno = EPERM;
            return -1;
        }
        if (!append && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
            return -1;
        return write_all(fd, data) ? 0 : -1;
    }
    errno = EPERM;
    return -1;
}

// The old content is gone before the new is written, so a reader can meet a partial file. The mode
// counts only when the file is created, and the umask applies to it.
int write_file(const std::string &path, std::string_view data, mode_t mode) {
    return write_with_flags(path, data, false, mode);
}

int append_file(const std::string &path, std::string_view data, mode_t mode) {
    return write_with_flags(path, data, true, mode);
}

// lstat does not follow links, so a link is not accepted, whatever it points to. The mask 022
// covers writing by group and others: 0644 passes, 0664 does not.
bool own_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022);
}

int link_into_place(const char *target, const std::string &path) {
    // made under a name of our own and renamed over the path in one step: nobody can slip their own
    // file or link in between, and a directory planted at the path makes the rename fail
    std::string tmp = fmt::format("{}.new-{}", path, getpid());
    // A leftover of an earlier process with the same pid would make symlink fail with EEXIST.
    unlink(tmp.c_str());
    if (symlink(target, tmp.c_str()) != 0)
        return -1;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may change errno, and the caller should see why the rename failed.
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

int write_file_excl(const std::string &path, std::string_view data, mode_t mode) {
    // The old name goes first, since O_EXCL fails if anything is at the path. For a moment there
    // is no file there, while programs that have the old one open go on reading it.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    fd_guard g(fd);
    // the process umask must not widen or narrow what the caller asked for
    fchmod(fd, mode);
    return write_all(fd, data) ? 0 : -1;
}

// A directory component we may rely on: owned by us or root, and, when others may write in it,
// sticky (so nobody else can rename or replace what we put there). A link is taken only when it is
// ours or root's, as the kernel's protected-links rule would.
static bool trusted_component(const std::string &part) {
    // lstat looks at the link itself, stat then at its target, so both owners are checked. A
    // directory with mode 1777 passes thanks to the sticky bit; one with 0777 is refused.
    struct stat st;
    if (lstat(part.c_str(), &st) != 0)
        return false;
    uid_t me = geteuid();
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != me && st.st_uid != 0)
            return false;
        if (stat(part.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != me && st.st_uid != 0))
        return false;
    return !(st.st_mode & 022) || (st.st_mode & S_ISVTX);
}

int mkdir_p(const std::string &path, mode_t mode) {
    if (path.empty())
        return -1;
    // Each prefix is made and checked in turn, parents first: "/a/b" gives "/a" at i = 2 and
    // "/a/b" at i = 4. Starting at 1 skips the empty prefix before the leading slash.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            // EEXIST does not say what is there, it may even be a plain file, so trusted_component
            // decides next.
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
                return -1;
            if (trusted_component(part))
                continue;
            // someone else's directory (or link, or file) where ours belongs: moved aside, and ours made
            std::string aside = fmt::format("{}.untrusted-{}", part, getpid());
            bool moved = rename(part.c_str(), aside.c_str()) == 0;
            if (!moved || mkdir(part.c_str(), mode) != 0 || !trusted_component(part)) {
                kx_loginfo_line("service", fmt::format("{}: not a directory of root's: not used", part));
                errno = EPERM;
                return -1;
            }
            kx_loginfo_line("service", fmt::format("{}: another user's, moved aside to {}", part, aside));
        }
    }
    return 0;
}

// Without O_CREAT a setting that this kernel lacks gives -1 and no file is made. A value the
// kernel rejects also shows up as a failed write.
int writeproc(const std::string &path, std::string_view value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    fd_guard g(fd);
    return write_all(fd, value) ? 0 : -1;
}

// The path uses slashes and has no leading one, for example "net/ipv4/ip_forward".
int writeprocsys(std::string_view path, std::string_view value) {
    return writeproc(fmt::format("/proc/sys/{}", path), value);
}

int writeprocsysnet(std::string_view path, std::string_view value) {
    return writeproc(fmt::format("/proc/sys/net/{}", path), value);
}

int writeint(const std::string &path, int value) { return writeproc(path, std::to_string(value)); }

int writestr(const std::string &path, std::string_view value) { return writeproc(path, value); }

// --- other ---------------------------------------------------------------------------------------

// This platform has no front-panel LEDs; the board layer of a device with LEDs replaces this.
void led_control(int led, int state) __attribute__((weak));
void led_control(int led, int state) { kx_debug(1, "led {} state {}\n", led, state); }

bool jffs_mounted() { return nvram_matchi("jffs_mounted", 1) && d_exists(sys_path("/jffs")); }

void update_timezone() {
    std::string tz = nvram_safe_get("time_zone");
    // The value is written as one line, so one with a line break or NUL is refused. File and
    // environment then keep what they had.
    if (tz.empty() || !valid_line(tz))
        return;
    write_file(sys_path("/tmp/TZ"), tz + "\n");
    // tzset reads TZ from the environment, so it has to come after setenv; this process then uses
    // the new zone at once.
    setenv("TZ", tz.c_str(), 1);
    tzset();
}

// A file under /jffs/etc takes precedence. The fallback under /tmp is returned without a check, so
// the caller must be ready for it to be missing.
std::string getdefaultconfig(std::string_view service, std::string_view name) {
    std::string user = fmt::format("{}/jffs/etc/{}/{}", sys_root(), service, name);
    if (f_exists(user))
        return user;
    return fmt::format("{}/tmp/{}/{}", sys_root(), service, name);
}

namespace {
// These are fixed arrays so that the handler needs no memory allocation, which may be unusable
// after a crash.
char airbag_task[128];
char airbag_prog[64];
char airbag_file[256];   // the crash record, its path set before any signal can come

// (under the address sanitizer its own handlers report a crash)
[[maybe_unused]] void airbag_handler(int sig) {
    char line[320];
    int n = std::snprintf(line, sizeof line, "%s: fatal signal %d while running %s\n", airbag_prog, sig,
                          airbag_task[0] ? airbag_task : "(startup)");
    if (n > 0) {
        ssize_t ignored = write(2, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
        (void)ignored;
        // An empty path means that no record is kept; the message on stderr has already been
        // written.
        int fd = airbag_file[0] ? open(airbag_file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
        if (fd >= 0) {
            ignored = write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
            close(fd);
        }
    }
    // With the default action back, the raised signal ends the process as the crash would have, so
    // a waiting parent sees the real signal.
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
    // The action is reset on entry, so a second fault of the same kind inside the handler ends the
    // process instead of calling the handler again.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(sig, &sa, nullptr);
#endif
}

// The text is cut to 127 bytes plus the terminator and stays until the next call. An empty task
// makes the handler print "(startup)" again.
void airbag_setpostinfo(std::string_view task) {
    size_t n = task.size() < sizeof airbag_task - 1 ? task.size() : sizeof airbag_task - 1;
    std::memcpy(airbag_task, task.data(), n);
    airbag_task[n] = 0;
}

void msleep(unsigned ms) {
    // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts and the loop
    // sleeps only that.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// --- value checks --------------------------------------------------------------------------------

bool valid_ifname(std::string_view name) {
    // Linux allows 15 characters plus the terminator. "." and ".." are refused because an
    // interface name also serves as a directory name under /proc/sys and /sys.
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

bool valid_ipv4(std::string_view addr) {
    if (addr.empty() || addr.size() > 15)
        return false;
    std::string a(addr);
    in_addr out;
    return inet_pton(AF_INET, a.c_str(), &out) == 1;
}

// 45 characters is the longest text form, with an IPv4 address in the last part. A prefix length
// such as "/64" makes inet_pton fail.
bool valid_ipv6(std::string_view addr) {
    if (addr.empty() || addr.size() > 45)
        return false;
    std::string a(addr);
    in6_addr out;
    return inet_pton(AF_INET6, a.c_str(), &out) == 1;
}

bool valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    // split_words yields no empty labels, so front() and back() are valid here. It also hides
    // leading and double dots, which the last line therefore checks; a single trailing dot is
    // accepted.
    for (std::string_view label : split_words(name, ".")) {
        if (label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
                return false;
    }
    return name.front() != '.' && name.find("..") == std::string_view::npos;
}

// Digits only, without a sign. 18 of them always fit a signed 64-bit integer, whose largest value
// has 19.
bool valid_number(std::string_view n) {
    if (n.empty() || n.size() > 18)
        return false;
    for (char c : n)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool valid_port(std::string_view port) {
    // At most five digits, so atoi cannot overflow. "0" and "65536" fail the range, while "00080"
    // passes as 80.
    if (!valid_number(port) || port.size() > 5)
        return false;
    int p = std::atoi(std::string(port).c_str());
    return p >= 1 && p <= 65535;
}

bool valid_mac(std::string_view mac) {
    if (mac.size() != 17)
        return false;
    for (size_t i = 0; i < 17; i++) {
        // Every third character, at index 2, 5, 8, 11 and 14, must be a colon; the others are hex
        // digits in either case.
        if (i % 3 == 2) {
            if (mac[i] != ':')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
            return false;
        }
    }
    return true;
}

bool valid_line(std::string_view value) {
    // The explicit length 3 is needed because the set contains a NUL, at which a plain C string
    // would end.
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}
