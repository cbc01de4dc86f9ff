// Generated files read as lines, for the tests that compare them line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

inline int count_lines(const std::string &text, const std::string &line) {
    int n = 0;
    for (const std::string &l : lines_of(text))
        n += l == line;
    return n;
}

inline bool has_line(const std::string &text, const std::string &line) { return count_lines(text, line) > 0; }
