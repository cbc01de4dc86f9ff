// Processes by name, sleeping, and the system's uptime.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

// The pid of a running process of that name (argv[0]'s base name or the kernel's command name), or
// -1 when none runs. Zombies and the calling process are not counted.
pid_t pidof(std::string_view name);
std::vector<pid_t> pidsof(std::string_view name);
// Signals every process of that name; returns the number signalled, or -1 when none ran.
int killall(std::string_view name, int sig);

// Sleeps ms milliseconds (signals do not cut it short).
void msleep(unsigned ms);
// System uptime in whole seconds.
long long system_uptime();
