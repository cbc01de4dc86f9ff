// The FTP server: its password file and configuration under /tmp/proftpd, and one bind mount per
// user and share so that each user's home holds exactly the shares listed for that user.
#include "storage/storage.h"

#include "boot/defaults.h"
#include "core/daemon.h"
#include "core/service_deps.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "storage/shares/shares.h"

#include <unistd.h>

#include <sstream>

namespace {

// Generates a password file and a configuration, builds a home directory for each FTP user out of
// bind mounts, and then reloads or launches the server. The user and share lists come from the
// Samba settings, and only users carrying the FTP flag count. Both the configuration and the
// mounts follow these lists, so a directory section written as "~/share" meets the mount of the
// same name in each home. stop_ftpsrv() undoes this in turn: files, process, mounts.
constexpr const char *TAG = "proftpd";

std::string ftp_dir(std::string_view sub = "") { return sys_path("/tmp/proftpd" + std::string(sub)); }

// A value that goes into a configuration line as one word: printable, no blank or quote.
bool conf_word(std::string_view v) {
    // Empty is refused too: the words of a line are told apart by position, and a missing one
    // would shift those after it.
    if (v.empty() || !valid_line(v))
        return false;
    return v.find_first_of(" \t\"'\\") == std::string_view::npos;
}

}   // namespace

std::string ftpsrv_config() {
    std::string lan = nvram_safe_get("lan_ipaddr");
    std::string port = nvram_default_get("proftpd_port", "21");
    // A bad port does not keep the server from starting; it falls back to 21.
    if (!valid_port(port)) {
        kx_loginfo(TAG, "proftpd_port is no port, 21 used\n");
        port = "21";
    }
    std::string out = "ServerName      Korvex\n";
    if (valid_ipv4(lan))
        out += fmt::format("DefaultAddress  {}\n", lan);
    else
        kx_loginfo(TAG, "lan_ipaddr is no address: no DefaultAddress\n");
    // Writing is denied globally here. Only the sections of "rw" shares further down open it
    // again, so a share with any other access value stays read-only.
    out += fmt::format("ServerType      standalone\nDefaultServer   on\nScoreboardFile  {}\nPort            {}\n"
                       "Umask           022\nMaxInstances    10\nMaxLoginAttempts 3\nUser            root\n"
                       "Group           root\nUseReverseDNS   off\nRootLogin       on\nAllowOverwrite  on\n"
                       "AllowRetrieveRestart  on\nAllowStoreRestart  on\n<Limit WRITE>\n  DenyAll\n</Limit>\n"
                       "<Limit SITE_CHMOD>\n  DenyAll\n</Limit>\nDelayEngine     off\nWtmpLog         off\n"
                       "DefaultRoot     ~\n",
                       ftp_dir("/etc/proftpd.scoreboard"), port);
    std::vector<share_user> users = getsamba3users();
    for (const share &s : getsamba3shares()) {
        // A share gets a section only if at least one of its users may use FTP. A listed name
        // without a user record gives a null pointer, which the test below passes over.
        bool any = false;
        for (const std::string &name : s.users) {
            const share_user *u = find_share_user(users, name);
            any |= u && (u->flags & SHARE_USER_FTP);
        }
        if (!any)
            continue;
        out += fmt::format("<Directory      \"~/{}\">\n", s.name);
        // Write access belongs to the share, not to the user: everyone whose home holds it gets
        // the same right.
        if (s.access == "rw")
            out += "  <Limit WRITE>\n    AllowAll\n  </Limit>\n";
        out += "</Directory>\n";
    }
    if (nvram_matchi("proftpd_rad", 1)) {
        std::string ip = nvram_safe_get("proftpd_authserverip"), auth = nvram_safe_get("proftpd_authserverport"),
                    acct = nvram_safe_get("proftpd_acctserverport"), key = nvram_safe_get("proftpd_sharedkey");
        // All four values are needed, and the key must be one word because it stands between other
        // words on the server lines.
        if (valid_ipv4(ip) && valid_port(auth) && valid_port(acct) && conf_word(key))
            out += fmt::format("AuthOrder mod_radius.c\nRadiusEngine\ton\nRadiusAuthServer\t{}:{}\t{} 5\n"
                               "RadiusAcctServer\t{}:{}\t{} 5\nRadiusUserInfo 0 0 {} /bin/false\n",
                               ip, auth, key, ip, acct, key, "/mnt");
        else
            kx_loginfo(TAG, "RADIUS server, ports or shared key invalid: no RADIUS lines\n");
    } else {
        out += fmt::format("AuthUserFile\t{}\n", ftp_dir("/etc/passwd"));
    }
    if (nvram_matchi("proftpd_anon", 1)) {
        std::string dir = nvram_safe_get("proftpd_anon_dir");
        // The section logs in as "ftp", the account that start_ftpsrv() adds to the password file
        // under the same setting.
        if (valid_share_path(dir, true))
            out += fmt::format("<Anonymous      \"{}\">\nUser           ftp\nGroup          root\n"
                               "UserAlias      anonymous ftp\n</Anonymous>\n",
                               dir);
        else
            kx_loginfo(TAG, "proftpd_anon_dir is no absolute path: no anonymous access\n");
    }
    return out;
}

int start_ftpsrv() {
    if (!nvram_matchi("proftpd_enable", 1)) {
        stop_ftpsrv();
        return 0;
    }
    for (const char *d : {"", "/etc", "/var", "/users"})
        mkdir_p(ftp_dir(d), 0700);
    // Read once and used for both the password file and the mounts below.
    std::vector<share_user> users = getsamba3users();
    std::string passwd;
    for (const share_user &u : users) {
        if (!(u.flags & SHARE_USER_FTP))
            continue;
        std::string hash = zencrypt(u.password);
        // An empty hash field would make an account without a password, so the user is left out.
        if (hash.empty())
            continue;
        mkdir_p(ftp_dir("/users/" + u.name), 0700);
        // Each user gets uid 0 and gid 0, so file permissions on the disks do not separate them.
        // What a user can reach and change is decided by the mounts in the home, DefaultRoot and
        // the Limit sections.
        passwd += fmt::format("{}:{}:0:0:Ftp User,,,:{}:/bin/sh\n", u.name, hash, ftp_dir("/users/" + u.name));
    }
    if (nvram_matchi("proftpd_anon", 1))
        passwd += "ftp:x:0:0:Ftp Anon,,,:/tmp/root:/bin/sh\n";
    // the password hashes are readable by the owner only, from their creation on
    if (write_file_excl(ftp_dir("/etc/passwd"), passwd, 0600) != 0) {
        kx_loginfo(TAG, "cannot write the password file\n");
        return 0;
    }
    const std::string conf = ftp_dir("/etc/proftpd.conf");
    // The configuration can hold the RADIUS key, hence the same owner-only mode as the password
    // file.
    if (write_file_excl(conf, ftpsrv_config(), 0600) != 0) {
        kx_loginfo(TAG, "cannot write the configuration\n");
        return 0;
    }
    // each user's home shows the shares listed for that user, bound in from the disks
    for (const share &s : getsamba3shares())
        for (const std::string &name : s.users) {
            const share_user *u = find_share_user(users, name);
            if (!u || !(u->flags & SHARE_USER_FTP))
                continue;
            // User "u1" with share "media" gets /tmp/proftpd/users/u1/media. The directory must
            // exist before the mount.
            std::string target = ftp_dir("/users/" + name + "/" + s.name);
            mkdir_p(target);
            eval_va("mount", "--bind", share_path(s.mountpoint, s.subdir), target);
        }
    // A running server is only told to reread its files; a new one is launched when that fails.
    if (reload_process("proftpd") != 0) {
        // The mask 0x2 pins the server to the second processor. If that command fails, the server
        // is started without pinning.
        if (eval_va("/usr/bin/taskset", "0x2", "proftpd", "-c", conf) != 0)
            eval_va("proftpd", "-c", conf);
        kx_loginfo(TAG, "server successfully started\n");
    }
    nvram_set("usb_reason", "proftp_start");
    eval_va("service", "run_rc_usb", "start");
    return 0;
}

int stop_ftpsrv() {
    for (const char *f : {"/etc/passwd", "/etc/proftpd.conf", "/etc/proftpd.scoreboard"})
        unlink(ftp_dir(f).c_str());
    // The server is stopped before the unmounting, since files it holds open would keep the mounts
    // busy.
    stop_process("proftpd", "FTP Server");
    // the per-user bind mounts, deepest first
    const std::string users = ftp_dir("/users/");
    std::vector<std::string> targets;
    for (auto &[src, target] : proc_mounts())
        if (target.starts_with(users))
            targets.push_back(target);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        eval_va("umount", *it);
    nvram_delstates(ftpsrv_deps());
    return 0;
}

// No stop is needed: start_ftpsrv() rewrites the files and reloads a running server, and stops it
// when the service is disabled.
int restart_ftpsrv() { return start_ftpsrv(); }
