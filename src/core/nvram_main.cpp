// The `nvram` command: the configuration store from the shell.
//
//   nvram get KEY          the value followed by a newline; an unset key prints nothing and the
//                          status is still 0 (scripts read "$(nvram get KEY)" and test it for
//                          emptiness; a set but empty key prints an empty line)
//   nvram set KEY=VALUE    VALUE may be empty and may hold '=' and newlines (split at the first '=')
//   nvram unset KEY        a key that is not set is no error
//   nvram show             every KEY=VALUE line sorted by key, then on standard error
//                          "size: N bytes (M left)"
//   nvram commit           make the running store survive a reboot
//   nvram backup FILE      write the store to FILE (the committed-file format, mode 0600)
//   nvram restore FILE     replace the store with FILE's contents
//
// Several commands may follow each other ("nvram set a=1 set b=2 commit"); the whole line is checked
// first, so a refused key or a usage error changes nothing, then the commands run left to right
// and the first failure ends the run. Status: 0 on success, 1 on a usage error, a refused key or a
// failed command.
//
// Every run is a fresh process (scripts call this hundreds of times at boot): no iostreams, nothing
// done before main, and the store is opened only by the first command that needs it.
#include "platform/nvram.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void write_fd(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// Messages are joined by hand: fmt::format would bring its floating-point and locale code (and
// libm) into this program, a fifth of the cost of a run.
template <typename... A>
std::string join(const A &...parts) {
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

template <typename... A>
void err(const A &...parts) {
    write_fd(2, join("nvram: ", parts..., "\n"));
}

constexpr std::string_view kUsage =
    "usage: nvram [get KEY | set KEY=VALUE | unset KEY | show | commit | backup FILE | restore FILE]...\n";

int usage() {
    write_fd(2, kUsage);
    return 1;
}

// A key shown in a message: control bytes escaped, long keys cut.
std::string shown(std::string_view key) {
    std::string out = "\"";
    for (size_t i = 0; i < key.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') (out += '\\') += static_cast<char>(c);
        else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 15];
        }
        else out += static_cast<char>(c);
    }
    if (key.size() > 64) out += "...";
    return out + "\"";
}

const char *key_problem(std::string_view key) {
    if (key.empty()) return "the key is empty";
    if (key.find('=') != std::string_view::npos) return "a key cannot contain '='";
    if (key.find('\n') != std::string_view::npos) return "a key cannot contain a newline";
    if (key.size() > NVRAM_KEY_MAX) return "the key is too long";
    if (!nvram_valid_key(key)) return "the key cannot be stored";
    return nullptr;
}

enum class Op { get, set, unset, show, commit, backup, restore };
struct Command {
    Op op;
    std::string_view arg;
};

int show() {
    auto all = nvram_getall();
    std::string out;
    size_t n = 0;
    for (auto &[k, v] : all) n += k.size() + v.size() + 2;
    out.reserve(n);
    for (auto &[k, v] : all) out.append(k).append("=").append(v).append("\n");
    write_fd(1, out);
    // the size of the store's image as nvram_getall_buf() lays it out
    write_fd(2, join("size: ", std::to_string(n + 1), " bytes (", std::to_string(nvram_space_left()), " left)\n"));
    return 0;
}

int run(const Command &c) {
    switch (c.op) {
    case Op::get: {
        if (auto v = nvram_get(c.arg)) {
            v->push_back('\n');
            write_fd(1, *v);
        }
        return 0;
    }
    case Op::set: {
        size_t eq = c.arg.find('=');
        if (nvram_set(c.arg.substr(0, eq), c.arg.substr(eq + 1)) == 0) return 0;
        err("set ", shown(c.arg.substr(0, eq)), ": ", strerror(errno));
        return 1;
    }
    case Op::unset:
        if (nvram_safe_unset(c.arg) == 0) return 0;
        err("unset ", shown(c.arg), ": ", strerror(errno));
        return 1;
    case Op::show:
        return show();
    case Op::commit:
        if (nvram_commit() == 0) return 0;
        err("commit failed: ", strerror(errno));
        return 1;
    case Op::backup:
        if (nvram_backup(std::string(c.arg)) == 0) return 0;
        err("backup to ", shown(c.arg), " failed: ", strerror(errno));
        return 1;
    case Op::restore:
        if (nvram_restore(std::string(c.arg), 0) == 0) return 0;
        err("restore from ", shown(c.arg), " failed: ", strerror(errno));
        return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::vector<Command> cmds;
    for (int i = 1; i < argc; ++i) {
        std::string_view w = argv[i];
        Op op;
        bool takes_arg = true;
        if (w == "get") op = Op::get;
        else if (w == "set") op = Op::set;
        else if (w == "unset") op = Op::unset;
        else if (w == "backup") op = Op::backup;
        else if (w == "restore") op = Op::restore;
        else if (w == "show") op = Op::show, takes_arg = false;
        else if (w == "commit") op = Op::commit, takes_arg = false;
        else {
            err("unknown command ", shown(w));
            return usage();
        }
        std::string_view arg;
        if (takes_arg) {
            if (i + 1 >= argc) {
                err(w, " needs an argument");
                return usage();
            }
            arg = argv[++i];
        }
        std::string_view key = arg;
        if (op == Op::set) {
            size_t eq = arg.find('=');
            if (eq == std::string_view::npos) {
                err("set ", shown(arg), ": expected KEY=VALUE");
                return 1;
            }
            key = arg.substr(0, eq);
        }
        if (op == Op::get || op == Op::set || op == Op::unset) {
            if (const char *why = key_problem(key)) {
                err(w, " ", shown(key), ": refused: ", why);
                return 1;
            }
        }
        if ((op == Op::backup || op == Op::restore) && arg.empty()) {
            err(w, " needs a file name");
            return usage();
        }
        cmds.push_back({op, arg});
    }
    for (const Command &c : cmds)
        if (int rc = run(c)) return rc;
    return 0;
}
