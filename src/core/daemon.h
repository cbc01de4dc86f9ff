// Starting, stopping and reloading daemons, and running the user's hook scripts.
#pragma once

#include "platform/runner.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// SIGTERM to every process of that name, up to seconds x 10 polls of 100 ms, then SIGKILL.
// 1 when a process of that name was running, 0 when none was.
int stop_process_timeout(std::string_view name, std::string_view desc, int seconds);
int stop_process(std::string_view name, std::string_view desc);
// SIGHUP to the daemon; 0 when it was found and signalled, -1 when none runs.
int reload_process(std::string_view name);

// --- starting a daemon ---------------------------------------------------------------------------
// Most services write a configuration and start one daemon from it. start_daemon() holds the steps
// they share, so that a start routine says only what differs:
//
//     int start_foo() {
//         if (!nvram_matchi("foo_enable", 1))
//             return stop_foo();
//         daemon_start d{.name = "foo", .files = {{"/tmp/foo.conf", foo_config()}},
//                        .argv = {"foo", "-c", "/tmp/foo.conf"}};
//         start_daemon(d);
//         return 0;
//     }
//
// The steps, in order:
//  1. Each file is written fresh, its directory made when missing. A file that cannot be written is
//     logged as an error ("<path>: <reason>", tag `name`) and nothing else happens: the daemon that
//     runs keeps its old configuration rather than being stopped with nothing to replace it.
//  2. `prepare`, when set: steps that need the files in place but must come before the switch-over
//     (related files, a bind mount, a dependent service).
//  3. With `reload`: a running daemon gets SIGHUP (reload_process) and the start ends there.
//  4. The running daemon is stopped: stop_process(name, desc), or the service's own `stop`.
//  5. The command runs (a daemon forks into the background itself; the run is waited for), and the
//     result is logged: "<name> successfully started" or "<name> failed to start (status N)".
// Returns -1 when a file could not be written, 0 after a reload, else the command's exit status.

// A file the daemon reads.
struct daemon_file {
    std::string path = {};
    std::string text = {};
    // A mode without group or other bits (a secret 0600, a script 0700) creates the file anew at that
    // mode, so a file left more open by anyone never keeps the new content readable.
    mode_t mode = 0644;
};

struct daemon_start {
    std::string_view name = {};             // process name: what is stopped or reloaded; the log tag
    std::string_view desc = "daemon";       // what the stop's log lines call it
    std::vector<daemon_file> files = {};    // written in this order
    argv_t argv = {};                       // the command; argv[0] is found on the search path
    bool reload = false;                    // reload-or-start: a running daemon re-reads its files on SIGHUP
    bool log_command = true;                // log the command line (secret_arg words shown as "***")
    int (*stop)() = nullptr;                // the service's own stop in place of stop_process(name, desc)
    std::function<void()> prepare = {};     // step 2 above
};

int start_daemon(const daemon_start &d);

// Step 1 alone, for a start that cannot use start_daemon: true when every file was written.
bool write_daemon_files(std::string_view tag, const std::vector<daemon_file> &files);

// Runs the scripts of a directory whose names end with the suffix, or, for the patterns "K**" and
// "S**", the executable files named K or S, two digits and a non-digit.
int run_scripts_in_dir(const std::string &dir, std::string_view pattern);
// The same over the seven hook directories, in order.
int run_custom_scripts(std::string_view pattern);
// Writes the script kept in a key to "/tmp/.<key>" (mode 0700).
void write_nvram_script(std::string_view key);
// The path write_nvram_script writes for a key.
std::string nvram_script_path(std::string_view key);
void run_opt_rcs();

// The hook directories, searched in this order (under the root of fixed paths).
inline constexpr const char *custom_script_dirs[] = {
    "/etc/config", "/jffs/etc/config", "/mmc/etc/config", "/tmp/etc/config",
    "/usr/local/etc/config", "/sd/etc/config", "/opt/etc/init.d",
};
