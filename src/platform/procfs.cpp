// Kernel settings.
#include "platform/procfs.h"

#include "platform/fd.h"
#include "platform/files.h"

#include <fcntl.h>

// The file must already exist: without O_CREAT a setting this kernel lacks gives -1. The value is
// written as passed, with no newline added.
int writeproc(const std::string &path, std::string_view value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unique_fd g(fd);
    return write_all(fd, value) ? 0 : -1;
}

int writeprocsys(std::string_view path, std::string_view value) {
    return writeproc(fmt::format("/proc/sys/{}", path), value);
}

// The path takes no leading slash: "ipv4/ip_forward" becomes /proc/sys/net/ipv4/ip_forward.
int writeprocsysnet(std::string_view path, std::string_view value) {
    return writeproc(fmt::format("/proc/sys/net/{}", path), value);
}

int writeint(const std::string &path, int value) { return writeproc(path, std::to_string(value)); }

int writestr(const std::string &path, std::string_view value) { return writeproc(path, value); }
