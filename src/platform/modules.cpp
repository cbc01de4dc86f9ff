// Kernel modules.
#include "platform/modules.h"

#include "platform/files.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

void insmod(std::string_view modules) {
    for (std::string_view m : split_words(modules))
        eval_va_silence("insmod", m);
}

std::vector<std::string> loaded_modules_of(std::string_view modules, std::string_view proc_modules) {
    std::vector<std::string> out;
    for (std::string_view m : split_words(modules)) {
        std::string name(m);
        for (char &c : name)
            if (c == '-')
                c = '_';   // the kernel lists "crc-ccitt" as "crc_ccitt"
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

void insmod_missing(std::string_view modules, const std::string &sys_module, const std::string &proc_modules) {
    if (!f_exists(proc_modules))
        return;
    for (std::string_view m : split_words(modules))
        if (valid_ifname(m) && !d_exists(sys_module + "/" + std::string(m)))
            insmod(m);
}
