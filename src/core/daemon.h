// Stopping and reloading daemons, and running the user's hook scripts.
#pragma once

#include <string>
#include <string_view>

// SIGTERM to every process of that name, up to seconds x 10 polls of 100 ms, then SIGKILL.
// 1 when a process of that name was running, 0 when none was.
int stop_process_timeout(std::string_view name, std::string_view desc, int seconds);
int stop_process(std::string_view name, std::string_view desc);
// SIGHUP to the daemon; 0 when it was found and signalled, -1 when none runs.
int reload_process(std::string_view name);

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
