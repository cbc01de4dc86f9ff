// Kernel settings under /proc and /sys: one value written to one file.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

int writeproc(const std::string &path, std::string_view value);
int writeprocsys(std::string_view path, std::string_view value);      // below /proc/sys
int writeprocsysnet(std::string_view path, std::string_view value);   // below /proc/sys/net
int writeint(const std::string &path, int value);
int writestr(const std::string &path, std::string_view value);
template <typename... A>
int writevaproc(std::string_view value, fmt::format_string<A...> f, A &&...a) {
    return writeproc(fmt::format(f, std::forward<A>(a)...), value);
}
