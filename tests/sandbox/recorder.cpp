// Recording stand-in for tools that are absent here or must not act on the host.
//
// Invoked under any name (a link in /sandbox/bin or at the tool's fixed path), it appends its
// argument vector to the record file as one JSON array per line, the basename of argv[0] first:
//   ["insmod","nf_nat"]
// Every argument is one JSON string, so "0 1 2 3 5t" passed as one word stays one field. The line
// is written with a single O_APPEND write, so lines of concurrent stand-ins never interleave.
// Bytes that are not valid UTF-8 are written as they are (read the file with surrogateescape).
//
// Behaviour per name, for tests that need a tool to answer:
//   <dir>/canned/<name>         printed to standard output
//   <dir>/canned/<name>.stderr  printed to standard error
//   <dir>/status/<name>         exit status (decimal), default 0
// where <dir> is $SANDBOX_DIR (default /sandbox) and the record file is $SANDBOX_RECORD
// (default <dir>/record.log).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

void append_json_string(std::string& out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

bool write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies a file to a descriptor; a missing file is not an error.
void copy_file_to(const std::string& path, int out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || !write_all(out, buf, static_cast<size_t>(r)))
            break;
    }
    close(fd);
}

int canned_status(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return 0;
    int status = 0;
    if (fscanf(f, "%d", &status) != 1)
        status = 0;
    fclose(f);
    return status & 255;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view name = argc > 0 && argv[0] ? argv[0] : "recorder";
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);

    std::string line = "[";
    append_json_string(line, name);
    for (int i = 1; i < argc; ++i) {
        line += ',';
        append_json_string(line, argv[i]);
    }
    line += "]\n";

    const char* dir_env = getenv("SANDBOX_DIR");
    std::string dir = dir_env && *dir_env ? dir_env : "/sandbox";
    const char* record_env = getenv("SANDBOX_RECORD");
    std::string record = record_env && *record_env ? record_env : dir + "/record.log";

    int fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%.*s (stand-in): cannot open %s: %s\n", static_cast<int>(name.size()), name.data(),
                record.c_str(), strerror(errno));
        return 127;
    }
    // one write: O_APPEND makes the whole line land at the end, untorn by other writers
    ssize_t w;
    do
        w = write(fd, line.data(), line.size());
    while (w < 0 && errno == EINTR);
    close(fd);
    if (w != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "%.*s (stand-in): cannot record to %s\n", static_cast<int>(name.size()), name.data(),
                record.c_str());
        return 127;
    }

    std::string base(name);
    copy_file_to(dir + "/canned/" + base, STDOUT_FILENO);
    copy_file_to(dir + "/canned/" + base + ".stderr", STDERR_FILENO);
    return canned_status(dir + "/status/" + base);
}
