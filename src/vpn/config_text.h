// Building the configuration texts of the VPN daemons: line by line, from checked store values.
#pragma once

#include <string>
#include <string_view>

// Appends one line and its newline.
inline void add_line(std::string &out, std::string_view line) {
    out += line;
    out += '\n';
}

// The value of a key when it passes the check; "" otherwise (logged under the tag when it was set).
std::string checked_value(std::string_view tag, std::string_view key, bool (*ok)(std::string_view));
