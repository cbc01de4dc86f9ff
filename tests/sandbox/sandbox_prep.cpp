// File work of the sandbox set-up (tests/sandbox/enter), done in one process instead of hundreds
// of cp/mknod/ln runs:
//
//   sandbox_prep copy SRC DST [--skip REL]... [--skip-name NAME]... [--empty REL]... [--max-size N]
//                [--follow-top]
//     Copies the tree SRC (a /proc/sys or /sys directory) to the new directory DST: directories
//     and file modes as they are, file contents where readable (at most N bytes, default 65536;
//     unreadable files are created empty), symbolic links as links. --skip leaves out a path
//     relative to SRC, --skip-name every entry of that name, --empty creates REL as an empty
//     directory (a mount point); --follow-top copies what the links directly in SRC point to (the
//     entries of a /sys/class directory) instead of the links.
//
//   sandbox_prep dev DIR
//     Fills the fresh tmpfs DIR as a minimal /dev: null zero full random urandom tty (and net/tun
//     when the host has it) as device nodes, or bind mounts of the current /dev's nodes where
//     device nodes cannot be made; a new devpts instance on pts with ptmx; a tmpfs on shm; the links
//     fd, stdin, stdout, stderr.
//
//   sandbox_prep standins ROOT [--tree DIR] [--real NAME]... [--record NAME|PATH]... [NAME...]
//     Inside ROOT (chrooted into it first, so no link can lead outside): makes /sandbox/bin/NAME a
//     link to the recording stand-in /sandbox/libexec/recorder for every default NAME and every
//     --record, and replaces the tool at its fixed paths (/usr/sbin, /usr/bin, /sbin, /bin) by a link
//     to the stand-in, keeping the original as /sandbox/real/NAME; a tool found at none of them gets
//     the stand-in at /usr/sbin/NAME (and /sbin/NAME). A default NAME that the installed
//     firmware tree DIR provides itself is left to the tree. --record with a path also puts the
//     stand-in at that path. --real NAME removes NAME from the list and puts back a tool that an
//     enclosing sandbox had replaced.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

int failures = 0;

void warn(const std::string& what)
{
    fprintf(stderr, "sandbox_prep: %s: %s\n", what.c_str(), strerror(errno));
    ++failures;
}

struct CopyOptions {
    std::set<std::string> skip, skip_name, empty;
    size_t max_size = 65536;
    bool follow_top = false;
};

void copy_file(const std::string& src, const std::string& dst, mode_t mode, size_t max_size)
{
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        warn("create " + dst);
        return;
    }
    fchmod(out, mode & 07777);
    // O_NONBLOCK: never wait on a file that has nothing to say yet
    int in = open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in >= 0) {
        static char buf[65536];
        size_t total = 0;
        while (total < max_size) {
            size_t want = std::min(sizeof buf, max_size - total);
            ssize_t r = read(in, buf, want);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            if (write(out, buf, static_cast<size_t>(r)) != r) {
                warn("write " + dst);
                break;
            }
            total += static_cast<size_t>(r);
        }
        close(in);
    }
    close(out);
}

void copy_tree(const std::string& src, const std::string& dst, const std::string& rel, const CopyOptions& o,
               int depth)
{
    DIR* d = opendir(src.c_str());
    if (!d) {
        warn("open " + src);
        return;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        if (o.skip.count(r) || o.skip_name.count(name))
            continue;
        std::string s = src + "/" + name, t = dst + "/" + name;
        if (o.empty.count(r)) {
            if (mkdir(t.c_str(), 0755) < 0)
                warn("mkdir " + t);
            continue;
        }
        struct stat st;
        if (lstat(s.c_str(), &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode) && depth == 0 && o.follow_top && stat(s.c_str(), &st) < 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(t.c_str(), st.st_mode & 07777) < 0) {
                warn("mkdir " + t);
                continue;
            }
            chmod(t.c_str(), st.st_mode & 07777);
            copy_tree(s, t, r, o, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            copy_file(s, t, st.st_mode, o.max_size);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(s.c_str(), target, sizeof target - 1);
            if (n < 0)
                continue;
            target[n] = 0;
            if (symlink(target, t.c_str()) < 0)
                warn("symlink " + t);
        }
    }
    closedir(d);
    for (const auto& r : o.empty) {
        // an --empty entry absent from SRC is still made, as a place to mount or write
        if (r.find('/') == std::string::npos && rel.empty()) {
            std::string t = dst + "/" + r;
            mkdir(t.c_str(), 0755);
        }
    }
}

int cmd_copy(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: sandbox_prep copy SRC DST [options]\n");
        return 2;
    }
    std::string src = argv[2], dst = argv[3];
    CopyOptions o;
    for (int i = 4; i < argc; ++i) {
        std::string_view a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--skip" && has)
            o.skip.insert(argv[++i]);
        else if (a == "--skip-name" && has)
            o.skip_name.insert(argv[++i]);
        else if (a == "--empty" && has)
            o.empty.insert(argv[++i]);
        else if (a == "--max-size" && has)
            o.max_size = strtoul(argv[++i], nullptr, 10);
        else if (a == "--follow-top")
            o.follow_top = true;
        else {
            fprintf(stderr, "sandbox_prep copy: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    struct stat st;
    if (stat(src.c_str(), &st) < 0) {
        warn("stat " + src);
        return 1;
    }
    if (mkdir(dst.c_str(), st.st_mode & 07777) < 0 && errno != EEXIST) {
        warn("mkdir " + dst);
        return 1;
    }
    copy_tree(src, dst, "", o, 0);
    return 0; // unreadable corners of /proc and /sys are expected; the copy is best effort
}

int cmd_dev(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sandbox_prep dev DIR\n");
        return 2;
    }
    std::string dev = argv[2];
    struct Node {
        const char* name;
        unsigned major, minor;
        mode_t mode;
    };
    const Node nodes[] = {{"null", 1, 3, 0666}, {"zero", 1, 5, 0666},    {"full", 1, 7, 0666},
                          {"random", 1, 8, 0666}, {"urandom", 1, 9, 0666}, {"tty", 5, 0, 0666},
                          {"net/tun", 10, 200, 0666}};
    failures = 0;
    mkdir((dev + "/net").c_str(), 0755);
    for (const auto& n : nodes) {
        std::string host = std::string("/dev/") + n.name, path = dev + "/" + n.name;
        struct stat st;
        if (stat(host.c_str(), &st) < 0 || !S_ISCHR(st.st_mode))
            continue; // not on this host (tun): leave it out
        if (mknod(path.c_str(), S_IFCHR | n.mode, makedev(n.major, n.minor)) == 0) {
            chmod(path.c_str(), n.mode);
            continue;
        }
        // no CAP_MKNOD (inside another sandbox): bind the node we can see
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
        if (mount(host.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) < 0)
            warn("bind " + host);
    }
    const std::string pts = dev + "/pts", shm = dev + "/shm";
    mkdir(pts.c_str(), 0755);
    mkdir(shm.c_str(), 01777);
    if (mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5") < 0)
        warn("mount devpts");
    if (mount("shm", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0)
        warn("mount shm");
    const std::pair<const char*, const char*> links[] = {{"ptmx", "pts/ptmx"},           {"fd", "/proc/self/fd"},
                                                         {"stdin", "/proc/self/fd/0"},   {"stdout", "/proc/self/fd/1"},
                                                         {"stderr", "/proc/self/fd/2"}};
    for (const auto& [name, target] : links)
        if (symlink(target, (dev + "/" + name).c_str()) < 0)
            warn(std::string("symlink ") + name);
    return failures ? 1 : 0;
}

const char* const bin_dirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

bool is_standin_link(const std::string& path, const std::string& name)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = 0;
    return std::string_view(target) == "/sandbox/bin/" + name;
}

// Puts the stand-in at an absolute path, keeping a real tool found there as /sandbox/real/NAME.
void place_standin(const std::string& path, const std::string& name)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (is_standin_link(path, name))
            return;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            warn("stand-in " + path);
            return;
        }
        std::string keep = "/sandbox/real/" + name;
        if (access(keep.c_str(), F_OK) == 0 || rename(path.c_str(), keep.c_str()) < 0)
            unlink(path.c_str());
    } else {
        // a tool at a path the host does not have: make its directories
        for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
            mkdir(path.substr(0, p).c_str(), 0755);
    }
    if (symlink(("/sandbox/bin/" + name).c_str(), path.c_str()) < 0)
        warn("stand-in " + path);
}

int cmd_standins(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: sandbox_prep standins ROOT [--tree DIR] [--real NAME]... [--record NAME]... [NAME...]\n");
        return 2;
    }
    std::string root = argv[2];
    int tree_fd = -1;
    std::set<std::string> real;
    std::vector<std::string> defaults, records;
    for (int i = 3; i < argc; ++i) {
        std::string_view a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--tree" && has) {
            tree_fd = open(argv[++i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (tree_fd < 0)
                warn(std::string("open ") + argv[i]);
        } else if (a == "--real" && has)
            real.insert(argv[++i]);
        else if (a == "--record" && has)
            records.push_back(argv[++i]);
        else
            defaults.push_back(argv[i]);
    }
    failures = 0;
    if (chroot(root.c_str()) < 0 || chdir("/") < 0) {
        warn("chroot " + root);
        return 1;
    }
    mkdir("/sandbox/bin", 0755);
    mkdir("/sandbox/real", 0755);

    auto tree_provides = [&](const std::string& name) {
        if (tree_fd < 0)
            return false;
        for (const char* d : bin_dirs) {
            std::string rel = std::string(d + 1) + "/" + name;
            struct stat st;
            if (fstatat(tree_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                return true;
        }
        return false;
    };

    struct Entry {
        std::string name, path;
    };
    std::vector<Entry> entries;
    for (const auto& n : defaults)
        if (!tree_provides(n))
            entries.push_back({n, ""});
    for (const auto& r : records) {
        auto slash = r.rfind('/');
        entries.push_back({slash == std::string::npos ? r : r.substr(slash + 1), slash == std::string::npos ? "" : r});
    }

    // tools an enclosing sandbox replaced and this one wants real
    for (const auto& name : real) {
        std::string keep = "/sandbox/real/" + name;
        if (access(keep.c_str(), F_OK) != 0)
            continue;
        for (const char* d : bin_dirs) {
            std::string p = std::string(d) + "/" + name;
            if (is_standin_link(p, name)) {
                if (rename(keep.c_str(), p.c_str()) < 0)
                    warn("restore " + p);
                break;
            }
        }
    }

    for (const auto& e : entries) {
        if (e.name.empty() || real.count(e.name))
            continue;
        std::string bin = "/sandbox/bin/" + e.name;
        unlink(bin.c_str());
        if (symlink("/sandbox/libexec/recorder", bin.c_str()) < 0)
            warn("symlink " + bin);
        bool placed = false;
        for (const char* d : bin_dirs) {
            std::string p = std::string(d) + "/" + e.name;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0) {
                place_standin(p, e.name);
                placed = true;
            }
        }
        if (!placed) {
            // absent here: where firmware keeps it, for callers with a fixed PATH or path
            place_standin("/usr/sbin/" + e.name, e.name);
            struct stat st;
            if (lstat("/sbin", &st) == 0 && S_ISDIR(st.st_mode))
                place_standin("/sbin/" + e.name, e.name);
        }
        if (!e.path.empty())
            place_standin(e.path, e.name);
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "copy")
        return cmd_copy(argc, argv);
    if (cmd == "dev")
        return cmd_dev(argc, argv);
    if (cmd == "standins")
        return cmd_standins(argc, argv);
    fprintf(stderr, "usage: sandbox_prep copy|dev|standins ...\n");
    return 2;
}
