// The system log: info lines and failures under a tag, debug lines by category, how a daemon start
// went, and the crash reporter.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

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

// Crash reporter: a fatal signal writes the program, its arguments and the current task to
// standard error and the system log.
void airbag_init(int argc, char **argv);
void airbag_setpostinfo(std::string_view task);
