// The root of the program's fixed paths.
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>

namespace {
// Paths under the root are written into daemon configurations and shell lines: the root holds only
// plain path characters, so that it cannot add words or lines to them.
bool plain_root(std::string_view r) {
    if (r.empty())
        return true;
    if (r.front() != '/')
        return false;
    for (char c : r)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

std::string normalised(std::string_view r) {
    std::string out(r);
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

std::string &root_slot() {
    static std::string root = [] {
        const char *env = std::getenv("SM_ROOT");
        std::string_view r = env ? env : "";
        if (!plain_root(r)) {
            // carrying on with the real paths would act on the machine the caller meant to spare
            std::fputs("SM_ROOT must be an absolute path of letters, digits and . _ - /\n", stderr);
            std::exit(125);
        }
        return normalised(r);
    }();
    return root;
}
}   // namespace

const std::string &sys_root() { return root_slot(); }

std::string sys_path(std::string_view abs) {
    const std::string &root = root_slot();
    if (root.empty())
        return std::string(abs);
    std::string out;
    out.reserve(root.size() + abs.size());
    out += root;
    out += abs;
    return out;
}

bool set_sys_root(std::string_view root) {
    if (!plain_root(root))
        return false;
    root_slot() = normalised(root);
    return true;
}
