// Files: reading, writing through files of our own, directories we can trust, links put in place in
// one step, and files replaced whole.
#include "platform/files.h"

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool f_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool d_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    unique_fd g(fd);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string read_line(const std::string &path) {
    std::string s = read_file(path);
    size_t nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    return s;
}

// Writes through a file of our own: the files live at fixed paths in world-writable directories,
// so a link is never followed, and a file that another user created there first (or a second name of
// some other file) is replaced by a new one instead of being written into.
static int write_with_flags(const std::string &path, std::string_view data, bool append, mode_t mode) {
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0),
                      mode);
        if (fd < 0)
            return -1;
        unique_fd g(fd);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
            (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || st.st_nlink != 1))) {
            if (attempt == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0)
                continue;
            errno = EPERM;
            return -1;
        }
        if (!append && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
            return -1;
        return write_all(fd, data) ? 0 : -1;
    }
    errno = EPERM;
    return -1;
}

int write_file(const std::string &path, std::string_view data, mode_t mode) {
    return write_with_flags(path, data, false, mode);
}

int append_file(const std::string &path, std::string_view data, mode_t mode) {
    return write_with_flags(path, data, true, mode);
}

bool own_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022);
}

int link_into_place(const char *target, const std::string &path) {
    // made under a name of our own and renamed over the path in one step: nobody can slip their own
    // file or link in between, and a directory planted at the path makes the rename fail
    std::string tmp = path + ".new-" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(target, tmp.c_str()) != 0)
        return -1;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

int write_file_excl(const std::string &path, std::string_view data, mode_t mode) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    unique_fd g(fd);
    // the process umask must not widen or narrow what the caller asked for
    fchmod(fd, mode);
    return write_all(fd, data) ? 0 : -1;
}

// A directory component we may rely on: owned by us or root, and, when others may write in it,
// sticky (so nobody else can rename or replace what we put there). A link is taken only when it is
// ours or root's, as the kernel's protected-links rule would.
static bool trusted_component(const std::string &part) {
    struct stat st;
    if (lstat(part.c_str(), &st) != 0)
        return false;
    uid_t me = geteuid();
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != me && st.st_uid != 0)
            return false;
        if (stat(part.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != me && st.st_uid != 0))
        return false;
    return !(st.st_mode & 022) || (st.st_mode & S_ISVTX);
}

int mkdir_p(const std::string &path, mode_t mode) {
    if (path.empty())
        return -1;
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
                return -1;
            if (trusted_component(part))
                continue;
            // someone else's directory (or link, or file) where ours belongs: moved aside, and ours made
            std::string aside = part + ".untrusted-" + std::to_string(getpid());
            bool moved = rename(part.c_str(), aside.c_str()) == 0;
            if (!moved || mkdir(part.c_str(), mode) != 0 || !trusted_component(part)) {
                kx_loginfo_line("service", part + ": not a directory of root's: not used");
                errno = EPERM;
                return -1;
            }
            kx_loginfo_line("service", part + ": another user's, moved aside to " + aside);
        }
    }
    return 0;
}

// The running store's directory: created 0700 when missing; refused when it is a link, belongs to
// someone else, or others may write in it (anyone who can plant files there can replace the store).
bool private_dir(const char *dir) {
    struct stat st;
    if (lstat(dir, &st) != 0 && (errno != ENOENT || mkdir_p(dir, 0700) != 0 || lstat(dir, &st) != 0)) return false;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022)) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Reads a whole regular file of at most limit bytes.
bool read_file_max(const std::string &path, std::string &out, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = EINVAL;
    else if (static_cast<uint64_t>(st.st_size) > limit) e = EFBIG;
    out.clear();
    if (e == 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[16384];
    while (e == 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        else if (n == 0) break;
        else if (out.size() + static_cast<size_t>(n) > limit) e = EFBIG;
        else out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (e) {
        out.clear();
        errno = e;
        return false;
    }
    return true;
}

namespace {
std::string dir_of(const std::string &path) {
    size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

// Removes the temporary files "<base>.tmp-<pid>" that committers killed half-way left behind.
void remove_stale_temps(const std::string &dir, std::string_view base) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::string prefix = std::string(base) + ".tmp-";
    while (struct dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        std::string_view digits = name.substr(prefix.size());
        long pid = 0;
        bool numeric = digits.size() < 10;
        for (char c : digits) {
            if (c < '0' || c > '9') numeric = false;
            else pid = pid * 10 + (c - '0');
        }
        if (!numeric || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

}   // namespace

// Replaces path with data so that a crash at any moment leaves the old or the new file complete:
// a private temporary file beside it (O_EXCL, mode 0600, never through a link), synced, renamed over
// the target, and the directory synced. With unchanged_ok, a file that already holds data is left
// alone (no flash write).
bool replace_file(const std::string &path, std::string_view data, bool unchanged_ok) {
    std::string dir = dir_of(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        return false;
    }
    if (mkdir_p(dir, 0700) != 0) return false;
    if (unchanged_ok) {
        std::string old;
        if (read_file_max(path, old, data.size()) && old == data) return true;
    }
    remove_stale_temps(dir, base);
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {   // left by an earlier process with our pid
        unlink(tmp.c_str());
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return false;
    bool ok = write_all(fd, data) && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}


std::string getdefaultconfig(std::string_view service, std::string_view name) {
    std::string user = sys_root() + "/jffs/etc/" + std::string(service) + "/" + std::string(name);
    if (f_exists(user))
        return user;
    return sys_root() + "/tmp/" + std::string(service) + "/" + std::string(name);
}
