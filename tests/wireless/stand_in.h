// Daemons of the wireless tests replaced by the sandbox's recorder for the length of a test: each
// named program is found first on the search path and records its argument vector in
// /sandbox/record.log.
#pragma once

#include "platform/files.h"

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

class stand_ins {
public:
    explicit stand_ins(std::initializer_list<const char *> names) : path_(getenv("PATH") ? getenv("PATH") : "") {
        char recorder[256] = {};
        if (readlink("/sandbox/bin/iw", recorder, sizeof recorder - 1) <= 0)
            std::abort();   // not in the sandbox
        mkdir_p(DIR);
        for (const char *n : names)
            link_into_place(recorder, std::string(DIR) + "/" + n);
        setenv("PATH", (std::string(DIR) + ":" + path_).c_str(), 1);
        write_file("/sandbox/record.log", "");
    }
    ~stand_ins() { setenv("PATH", path_.c_str(), 1); }
    static std::string records() { return read_file("/sandbox/record.log"); }
    static bool recorded(const std::string &json) { return records().find(json) != std::string::npos; }

private:
    static constexpr const char *DIR = "/tmp/stand-in";
    std::string path_;
};
