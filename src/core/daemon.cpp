// Starting, stopping and reloading daemons, and running the user's hook scripts.
#include "core/daemon.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

// Stops, reloads and starts daemons by process name, and runs hook scripts from directories or
// from nvram values. A start goes through start_daemon, which writes the files first, then tries a
// reload if asked, and otherwise stops the old process before running the command. Nothing is
// remembered between calls: whether a daemon runs is looked up with pidof each time. Script runs
// share run_scripts_in_dir, which picks files by name and runs them one after another.
int stop_process_timeout(std::string_view name, std::string_view desc, int seconds) {
    if (nvram_match("console_debug", "1"))
        kx_loginfo(name, "{} trying to stop\n", desc);
    if (pidof(name) < 1)
        return 0;
    killall(name, SIGTERM);
    // The process is looked up before each sleep, so a quick exit ends the wait early; with 2
    // seconds the loop sleeps at most 20 times.
    for (int i = 0; i < seconds * 10 && pidof(name) > 0; i++)
        msleep(100);
    if (pidof(name) > 0) {
        kx_loginfo(name, "{} hanging, send SIGKILL\n", desc);
        killall(name, SIGKILL);
    }
    kx_loginfo(name, "{} successfully stopped\n", desc);
    return 1;
}

int stop_process(std::string_view name, std::string_view desc) { return stop_process_timeout(name, desc, 2); }

int reload_process(std::string_view name) {
    pid_t pid = pidof(name);
    if (pid < 1)
        return -1;
    kill(pid, SIGHUP);
    kx_loginfo(name, "config reloaded\n");
    return 0;
}

bool write_daemon_files(std::string_view tag, const std::vector<daemon_file> &files) {
    for (const daemon_file &f : files) {
        // Tests the group and other bits: 0600 & 077 is 0, so the file counts as secret, while
        // 0644 leaves 044 and does not.
        bool secret = (f.mode & 077) == 0;
        size_t slash = f.path.rfind('/');
        // A bare file name or a file directly under "/" has no directory to make.
        if (slash != std::string::npos && slash > 0 && !d_exists(f.path.substr(0, slash)))
            mkdir_p(f.path.substr(0, slash), secret ? 0700 : 0755);
        int rc = secret ? write_file_excl(f.path, f.text, f.mode) : write_file(f.path, f.text, f.mode);
        if (rc != 0) {
            kx_logerrno(tag, f.path);
            return false;
        }
    }
    return true;
}

int start_daemon(const daemon_start &d) {
    if (!write_daemon_files(d.name, d.files))
        return -1;
    if (d.prepare)
        d.prepare();
    // When no such process runs, reload_process gives -1 and the start goes on as a normal one.
    if (d.reload && reload_process(d.name) == 0)
        return 0;
    if (d.stop)
        d.stop();
    else
        stop_process(d.name, d.desc);
    eval_opts o;
    o.log = d.log_command;
    int status = _evalpid(d.argv, o);
    kx_logstart(d.name, status);
    return status;
}

namespace {

// K or S, two digits, then a non-digit: "K10name".
bool matches_numbered(std::string_view name, char lead) {
    if (name.size() <= 3 || name[0] != lead)
        return false;
    // The count includes the lead letter, so exactly two digits give 3: "K10name" passes, "K100x"
    // reaches 4 and "K1x" stops at 2.
    size_t run = 1;
    while (run < name.size() && name[run] >= '0' && name[run] <= '9')
        run++;
    return run == 3;
}

bool owner_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0100);
}

}   // namespace

int run_scripts_in_dir(const std::string &dir, std::string_view pattern) {
    // Opened only as a probe, so that a missing directory counts as nothing to run instead of a
    // scandir error.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    closedir(d);
    dirent **list = nullptr;
    // alphasort puts S10 before S20, so the numbers set the run order. scandir allocates each
    // entry and the list itself, hence both frees below.
    int n = scandir(dir.c_str(), &list, nullptr, alphasort);
    if (n < 0)
        return n;
    bool numbered = pattern == "K**" || pattern == "S**";
    for (int i = 0; i < n; i++) {
        std::string_view name = list[i]->d_name;
        std::string path = dir + "/" + std::string(name);
        bool run = false;
        if (numbered)
            run = matches_numbered(name, pattern[0]) && owner_executable(path);
        else
            run = name.size() >= pattern.size() && name.substr(name.size() - pattern.size()) == pattern &&
                  name != "." && name != "..";
        if (run)
            eval_va_silence(path);
        std::free(list[i]);
    }
    std::free(list);
    return 0;
}

int run_custom_scripts(std::string_view pattern) {
    int ret = 0;
    for (const char *dir : custom_script_dirs)
        ret = run_scripts_in_dir(sys_path(dir), pattern);
    return ret;
}

std::string nvram_script_path(std::string_view key) { return fmt::format("{}/tmp/.{}", sys_root(), key); }

void write_nvram_script(std::string_view key) {
    std::string value = nvram_safe_get(key);
    if (value.empty())
        return;
    std::string text;
    if (!(value.size() >= 3 && value.compare(0, 2, "#!") == 0))
        text = "#!/bin/sh\n";
    text.reserve(text.size() + value.size());
    // Carriage returns are dropped because one at the end of a "#!" line would become part of the
    // interpreter's name.
    for (char c : value)
        if (c != '\r')
            text += c;
    // created anew at mode 0700: a link planted under /tmp is removed, not followed
    std::string path = nvram_script_path(key);
    if (write_file_excl(path, text, 0700) != 0)
        kx_logerrno("service", "cannot write " + path);
}

void run_opt_rcs() {
    if (f_exists("/opt/etc/init.d/rcS"))
        eval_va("/opt/etc/init.d/rcS");
    // rcS is not run twice here, since its name starts with "r" and fails the S pattern.
    run_scripts_in_dir("/opt/etc/init.d", "S**");
}
