// Kernel modules: loading and unloading lists of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Load or unload each module of a blank-separated list, in order (through insmod/rmmod).
void insmod(std::string_view modules);
// (rmmod skips the modules that are not loaded)
void rmmod(std::string_view modules);
// The modules of a blank-separated list that a /proc/modules text lists, in list order.
std::vector<std::string> loaded_modules_of(std::string_view modules, std::string_view proc_modules);
// Loads the modules of a blank-separated list (in order, through insmod) that are not loaded yet:
// one already under /sys/module is skipped, and nothing is tried on a kernel without module
// support (no /proc/modules). Each insmod is a process of its own; a firewall restart would
// otherwise spend more on them than on the load of its rules.
void insmod_missing(std::string_view modules, const std::string &sys_module = "/sys/module",
                    const std::string &proc_modules = "/proc/modules");
