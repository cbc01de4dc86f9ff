// Running commands: argument vectors without a shell, their output, and shell lines built only
// from quoted values.
#pragma once

#include <fmt/format.h>

#include <sys/types.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
