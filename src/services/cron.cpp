// The scheduler. Every start writes the job directory /tmp/cron.d afresh: fixed jobs (process check,
// monthly file-system check), jobs the configuration switches on (WAN redial, scheduled reboot,
// backup of the PPP peer databases, the hotspot check-in), the administrator's own lines, and the
// administrator's job files from /tmp, /jffs and /mmc. Each file is a system crontab: five time
// fields, the user, the command.
#include "services/cron.h"

#include "boot/build_settings.h"
#include "core/daemon.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr const char *CRON_DIR = "/tmp/cron.d";
// Job files of the administrator, copied in this order (a later file replaces one of the same name).
constexpr const char *USER_DIRS[] = {"/tmp/mycron.d", "/jffs/mycron.d", "/mmc/mycron.d"};
constexpr size_t USER_FILE_MAX = 64 * 1024;

// "<minute> <hour> * * <weekday>" from keys, or nothing (logged) when one of them is no time field.
std::optional<std::string> time_fields(std::string_view job, std::string_view minutes, std::string_view hours,
                                       std::string_view weekdays = {}) {
    std::string m = nvram_safe_get(minutes), h = nvram_safe_get(hours);
    std::string w = weekdays.empty() ? "*" : nvram_safe_get(weekdays);
    for (auto [key, value] : {std::pair{minutes, &m}, std::pair{hours, &h}, std::pair{weekdays, &w}}) {
        if (!key.empty() && !valid_cron_field(*value)) {
            kx_logerror("cron", "{}: {} is not a time field: \"{}\"; job left out\n", job, key, *value);
            return std::nullopt;
        }
    }
    return fmt::format("{} {} * * {}", m, h, w);
}

// An identifier pasted into a job's command line: letters, digits, '-' and '_' only.
bool plain_word(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}

// The hotspot provider's check-in, three minutes from now and then hourly. The parts of the query
// that change are shell substitutions, evaluated each time the job runs; '%' is escaped, since cron
// turns a bare one into a line break.
std::optional<std::string> hotspot_checkin() {
    std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
    if (!plain_word(op) || !plain_word(loc)) {
        kx_logerror("cron", "hotspot check-in: operator or location id is not a plain word; job left out\n");
        return std::nullopt;
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return fmt::format("{} * * * * root /usr/bin/wget -q -O /tmp/lastup.html "
                       "http://{}/up.php?mac=$(nvram get wl0_hwaddr | sed s/:/-/g)"
                       "\\&nasid={}_{}"
                       "\\&os_date=$(nvram get os_date | sed 's/ /-/g')"
                       "\\&install=2"
                       "\\&uptime=$(uptime | sed 's/ /\\%20/g;s/:/\\%3A/g;s/,/\\%2C/g')\n",
                       (local.tm_min + 3) % 60, SM_HOTSPOT_CHECKIN_HOST, op, loc);
}

// The administrator's job files of one directory, as a glob "*" would find them: regular files whose
// names do not begin with a dot. A link is not copied: cron would follow it wherever it points.
void copy_user_jobs(const std::string &from, const std::string &to) {
    DIR *d = opendir(from.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string src = from + "/" + name;
        struct stat st;
        if (lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            kx_loginfo("cron", "{}: not a regular file, not copied\n", src);
            continue;
        }
        std::string text;
        if (!read_file_max(src, text, USER_FILE_MAX) || write_file(to + "/" + name, text, 0644) != 0)
            kx_logerrno("cron", src);
    }
    closedir(d);
}

// The scheduler runs its jobs as users of /etc/passwd; cron tables are kept by "crontabs".
void add_crontabs_user() {
    std::string passwd = sys_path("/etc/passwd");
    if (read_file(passwd).find("crontabs") != std::string::npos)
        return;
    if (FILE *f = std::fopen(passwd.c_str(), "a")) {
        std::fputs("crontabs:*:0:0:Contab User,,,:/var:/bin/false\n", f);
        std::fclose(f);
    }
}

}   // namespace

bool valid_cron_field(std::string_view field) {
    if (field.empty())
        return false;
    for (char c : field)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '*' || c == ',' || c == '-' || c == '/'))
            return false;
    return true;
}

std::vector<cron_fragment> cron_fragments() {
    std::vector<cron_fragment> out;
    out.push_back({"check_ps", "*/2 * * * * root /sbin/check_ps\n"});

    cron_fragment redial{"pppoe_reconnect", std::nullopt};
    if (nvram_matchi("reconnect_enable", 1))
        if (auto t = time_fields("WAN redial", "reconnect_minutes", "reconnect_hours"))
            redial.text = *t + " root /sbin/service wan_redial start\n";
    out.push_back(redial);

    cron_fragment reboot{"check_schedules", std::nullopt};
    if (nvram_matchi("schedule_enable", 1) && nvram_matchi("schedule_hour_time", 2))
        if (auto t = time_fields("scheduled reboot", "schedule_minutes", "schedule_hours", "schedule_weekdays"))
            reboot.text = *t + " root /sbin/service run_rc_shutdown start; /sbin/reboot\n";
    out.push_back(reboot);

    cron_fragment backup{"ppp_peer_backup", std::nullopt};
    if (nvram_default_matchi("enable_jffs2", 1, 0)) {
        std::string text;
        if (nvram_matchi("pppoeserver_enabled", 1))
            text += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n";
        if (nvram_matchi("pptpd_enable", 1))
            text += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n";
        backup.text = text;
    }
    out.push_back(backup);

    // the administrator's lines are the feature: they go in as they are (line ends of a web form's
    // CR LF made plain)
    cron_fragment jobs{"cron_jobs", std::nullopt};
    if (std::string v = nvram_safe_get("cron_jobs"); !v.empty()) {
        std::erase(v, '\r');
        jobs.text = v + "\n";
    }
    out.push_back(jobs);

    cron_fragment checkin{"hotss_checkalive", std::nullopt};
    if (nvram_matchi("hotss_enable", 1))
        checkin.text = hotspot_checkin();
    out.push_back(checkin);

    // the access restrictions' schedule, as the last firewall start wrote it (the firewall also
    // puts it into a running scheduler's directory)
    cron_fragment schedules{"filter", std::nullopt};
    if (std::string v = read_file(sys_path("/tmp/crontab")); !v.empty())
        schedules.text = v;
    out.push_back(schedules);

    out.push_back({"fscheck", "0 3 1 * * root /sbin/service fscheck main\n"});
    return out;
}

int start_cron() {
    if (nvram_matchi("cron_enable", 0))
        return 0;
    add_crontabs_user();
    stop_cron();
    update_timezone();
    if (!d_exists(sys_path("/var/spool"))) {
        mkdir_p(sys_path("/var/spool"), 0700);
        mkdir_p(sys_path("/var/spool/cron"), 0700);
    }
    std::string dir = sys_path(CRON_DIR);
    // the administrator's jobs may hold passwords: nobody else lists or reads them
    if (!private_dir(dir.c_str()) || chmod(dir.c_str(), 0700) != 0) {
        kx_logerrno("cron", dir);
        return 0;
    }
    std::vector<daemon_file> files;
    for (cron_fragment &f : cron_fragments()) {
        std::string path = dir + "/" + f.name;
        if (f.text)
            files.push_back({path, std::move(*f.text)});
        else
            unlink(path.c_str());
    }
    start_daemon({.name = "cron", .files = std::move(files), .argv = {"cron"}, .stop = stop_cron, .prepare = [&dir] {
                      for (const char *from : USER_DIRS)
                          copy_user_jobs(sys_path(from), dir);
                  }});
    return 0;
}

int stop_cron() {
    stop_process("cron", "daemon");
    return 0;
}
