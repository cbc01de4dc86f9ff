// The system utility layer: commands, logging, processes, word lists, files and kernel settings.
// Interfaces, bridges and addresses are in netif.h.
#pragma once

#include <fmt/format.h>

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// --- commands ------------------------------------------------------------------------------------
// An argument that must never reach a log line (a password, a key): it is passed to the command as
// it is and shown as "***" wherever the command line is logged.
struct secret_arg {
    std::string value;
};

// One word of an argument vector: anything string-like, a number, or a secret.
struct arg_word {
    std::string text;
    bool secret = false;
    arg_word(const char *s) : text(s ? s : "") {}
    arg_word(std::string s) : text(std::move(s)) {}
    arg_word(std::string_view s) : text(s) {}
    arg_word(const secret_arg &s) : text(s.value), secret(true) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    arg_word(T v) : text(std::to_string(v)) {}
};
using argv_t = std::vector<arg_word>;

struct eval_opts {
    const char *output = nullptr;   // file that receives stdout and stderr (">>" when it starts with '>')
    int timeout = 0;                // seconds; the child is killed after it (0: no limit)
    pid_t *pid = nullptr;           // when set: store the child's pid and do not wait
    bool silence = false;           // discard stdout and stderr
    bool log = false;               // log the command line (secrets shown as "***")
    const char *input = nullptr;    // text fed on stdin (secrets travel here, not on the command line)
};

// Runs an argument vector from the search path without a shell. Returns the exit status (a signal
// ends as 128 + its number), 0 when not waiting and the child was started, -1 when it could not be
// started (the reason goes to the log).
int _evalpid(const argv_t &argv, const eval_opts &opts = {});
inline int _evalpid(const argv_t &argv, const char *output, int timeout, pid_t *pid) {
    eval_opts o;
    o.output = output;
    o.timeout = timeout;
    o.pid = pid;
    return _evalpid(argv, o);
}
inline int _log_evalpid(const argv_t &argv, const char *output, int timeout, pid_t *pid) {
    eval_opts o;
    o.output = output;
    o.timeout = timeout;
    o.pid = pid;
    o.log = true;
    return _evalpid(argv, o);
}

template <typename... A>
int eval_va(A &&...a) {
    return _evalpid(argv_t{arg_word(std::forward<A>(a))...});
}
template <typename... A>
int log_eval_va(A &&...a) {
    eval_opts o;
    o.log = true;
    return _evalpid(argv_t{arg_word(std::forward<A>(a))...}, o);
}
template <typename... A>
int eval_va_silence(A &&...a) {
    eval_opts o;
    o.silence = true;
    return _evalpid(argv_t{arg_word(std::forward<A>(a))...}, o);
}
// Start in the background (not waited for); returns the pid or -1.
pid_t eval_bg(const argv_t &argv);

// Runs the command and returns what it printed on stdout (trailing newline removed); status in *st.
std::string eval_output(const argv_t &argv, int *status = nullptr);

// One quoting helper for every value pasted into a shell line: the value as a single word.
std::string sh_quote(std::string_view value);

// Runs a line through /bin/sh and waits; every value in the line must go through sh_quote().
int kx_system(const std::string &line);
template <typename... A>
int sysprintf(fmt::format_string<A...> f, A &&...a) {
    return kx_system(fmt::format(f, std::forward<A>(a)...));
}

// --- logging -------------------------------------------------------------------------------------
void kx_loginfo_line(std::string_view tag, std::string_view line);
template <typename... A>
void kx_loginfo(std::string_view tag, fmt::format_string<A...> f, A &&...a) {
    kx_loginfo_line(tag, fmt::format(f, std::forward<A>(a)...));
}
// A failure: to the system log at error priority under the tag, and to standard error as well
// ("<tag>: <line>") when that is a terminal, so that a person running the command sees it while the
// runs of init and hotplug, whose standard error nobody reads, still leave it in the log.
void kx_logerror_line(std::string_view tag, std::string_view line);
template <typename... A>
void kx_logerror(std::string_view tag, fmt::format_string<A...> f, A &&...a) {
    kx_logerror_line(tag, fmt::format(f, std::forward<A>(a)...));
}
// The log layer's perror: "<what>: <the reason errno gives>" through kx_logerror_line.
void kx_logerrno(std::string_view tag, std::string_view what);
// Debug lines are logged only when debugging is switched on (the environment variable SERVICE_DEBUG
// or the key "service_debug" holds "1", or a list of category numbers containing this one).
bool kx_debug_enabled(int category);
void kx_debug_line(int category, std::string_view line);
template <typename... A>
void kx_debug(int category, fmt::format_string<A...> f, A &&...a) {
    if (kx_debug_enabled(category))
        kx_debug_line(category, fmt::format(f, std::forward<A>(a)...));
}
// Logs how a daemon start went: "<tag> successfully started" or "<tag> failed to start (status N)".
void kx_logstart(std::string_view tag, int status);

// --- processes -----------------------------------------------------------------------------------
// The pid of a running process of that name (argv[0]'s base name or the kernel's command name), or
// -1 when none runs. Zombies and the calling process are not counted.
pid_t pidof(std::string_view name);
std::vector<pid_t> pidsof(std::string_view name);
// Signals every process of that name; returns the number signalled, or -1 when none ran.
int killall(std::string_view name, int sig);

// --- word lists ----------------------------------------------------------------------------------
// The words of a list, split at any of the separators; empty words are skipped.
std::vector<std::string_view> split_words(std::string_view list, std::string_view separators = " ");
// The words would point into a string that is gone at the end of the statement: keep the value
// in a variable first.
std::vector<std::string_view> split_words(std::string &&list, std::string_view separators = " ") = delete;
inline std::vector<std::string_view> split_words(const char *list, std::string_view separators = " ") {
    return split_words(std::string_view(list ? list : ""), separators);
}
// Field number idx (from 0) of an entry, split at any of ">", "<", ":" and ","; "" when absent.
std::string getentrybyidx(std::string_view entry, int idx);
std::string getentrybyidx_d(std::string_view entry, int idx, std::string_view separators);

// --- modules -------------------------------------------------------------------------------------
// Load or unload each module of a blank-separated list, in order (through insmod/rmmod).
void insmod(std::string_view modules);
// (rmmod skips the modules that are not loaded)
void rmmod(std::string_view modules);
// The modules of a blank-separated list that a /proc/modules text lists, in list order.
std::vector<std::string> loaded_modules_of(std::string_view modules, std::string_view proc_modules);

// --- files and kernel settings -------------------------------------------------------------------
bool f_exists(const std::string &path);
bool d_exists(const std::string &path);
// Whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// First line of a file without its newline.
std::string read_line(const std::string &path);
// Writes a file anew (O_NOFOLLOW: a planted link is not followed; the file is replaced).
// Returns 0 or -1.
int write_file(const std::string &path, std::string_view data, mode_t mode = 0644);
int append_file(const std::string &path, std::string_view data, mode_t mode = 0644);
// Writes a file safely under a world-writable directory: unlinks what is there, creates it with
// O_EXCL|O_NOFOLLOW at the given mode (so a secret file is never readable, a script never
// redirected) and writes the data.
int write_file_excl(const std::string &path, std::string_view data, mode_t mode);
// Creates the directory and its parents; every component must be a directory of ours or root's,
// sticky where others may write; another user's directory where ours belongs is moved aside.
int mkdir_p(const std::string &path, mode_t mode = 0755);
// A regular file (not a link) of this user that nobody else may write: one we may run or trust.
bool own_file(const std::string &path);
// Puts a symbolic link to target at path in one step (replacing what was there); 0 or -1 (errno).
int link_into_place(const char *target, const std::string &path);

int writeproc(const std::string &path, std::string_view value);
int writeprocsys(std::string_view path, std::string_view value);      // below /proc/sys
int writeprocsysnet(std::string_view path, std::string_view value);   // below /proc/sys/net
int writeint(const std::string &path, int value);
int writestr(const std::string &path, std::string_view value);
template <typename... A>
int writevaproc(std::string_view value, fmt::format_string<A...> f, A &&...a) {
    return writeproc(fmt::format(f, std::forward<A>(a)...), value);
}

// --- other ---------------------------------------------------------------------------------------
void led_control(int led, int state);
bool jffs_mounted();
void update_timezone();
// The configuration file to hand to a daemon: "/jffs/etc/<service>/<name>" when the user keeps
// one there, else "/tmp/<service>/<name>".
std::string getdefaultconfig(std::string_view service, std::string_view name);

// Crash reporter: a fatal signal writes the program, its arguments and the current task to
// standard error and the system log.
void airbag_init(int argc, char **argv);
void airbag_setpostinfo(std::string_view task);

// Sleep helpers.
void msleep(unsigned ms);

// Name and address checks for values that enter files, rules and command lines.
bool valid_ifname(std::string_view name);          // 1..15 chars of [A-Za-z0-9._-], not "." or ".."
bool valid_ipv4(std::string_view addr);            // inet_pton
bool valid_ipv6(std::string_view addr);
bool valid_hostname(std::string_view name);        // RFC 1123 labels, dots between
bool valid_port(std::string_view port);            // 1..65535
bool valid_mac(std::string_view mac);              // xx:xx:xx:xx:xx:xx
bool valid_number(std::string_view n);             // decimal digits only, not empty
bool valid_line(std::string_view value);           // no newline, carriage return or NUL
