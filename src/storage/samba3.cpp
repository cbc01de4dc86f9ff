// SMB file sharing: the in-kernel server's configuration (/tmp/smb.conf), its user database and
// its user-space daemon, plus the service-discovery daemon.
#include "storage/storage.h"

#include "boot/boot.h"
#include "core/daemon.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "services/dns.h"
#include "storage/shares/shares.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <sstream>

namespace {

// Turns nvram settings and the share list into a running SMB server: accounts, smb.conf, the ksmbd
// kernel module and its helper daemons. samba3_config only builds the text; start_samba3 writes
// it, after the accounts and before ksmbd.mountd, which is pointed at both the configuration and
// the user database. start_samba3 also serves as the stop path when sharing is disabled, and
// restart_samba3 relies on that. The txworkq setting in nvram follows the enabled state.
constexpr const char *TAG = "samba3";

// A setting pasted into one line of smb.conf: nothing that could end the line or open a section.
std::string conf_value(std::string_view key, std::string_view def = "") {
    std::string v = nvram_safe_get(key);
    // An empty setting counts as unset. The default is returned unchecked when a value is refused,
    // so callers must pass one that fits on a line.
    if (v.empty())
        v = def;
    if (!valid_line(v) || v.find('[') != std::string::npos) {
        kx_loginfo(TAG, "{}: not a one-line value, not used\n", key);
        return std::string(def);
    }
    return v;
}

// Appends a line to /etc/passwd once.
void passwd_line(const std::string &line) {
    const std::string passwd = sys_path("/etc/passwd");
    std::istringstream in(read_file(passwd));
    std::string l;
    // The whole line is compared, so starting again with the same users leaves the file unchanged.
    while (std::getline(in, l))
        if (l == line)
            return;
    append_file(passwd, line + "\n");
}

// -a adds a new user and -u updates an existing one. Running both covers either case, so a changed
// password also reaches a database left by an earlier start. The callers write the passwd line
// first.
void add_smb_user(const std::string &name, const std::string &password) {
    const std::string db = sys_path("/tmp/smb.db");
    eval_va("smbpasswd", name, secret_arg{password});
    eval_va("ksmbd.adduser", "-a", name, "-p", secret_arg{password}, "-i", db);
    eval_va("ksmbd.adduser", "-u", name, "-p", secret_arg{password}, "-i", db);
}

}   // namespace

std::string samba3_config() {
    // (an empty value would make the server refuse the whole file: the defaults stand in)
    std::string max_proto = conf_value("samba3_max_proto", "SMB3");
    std::string out = fmt::format(
        "[global]\nlog level = 1\nnetbios name = {}\nserver string = {}\nsyslog = 10\nencrypt passwords = true\n"
        "preferred master = yes\nuse sendfile = yes\naio read size = 2048\naio write size = 2048\n"
        "large readwrite = yes\nsecurity = user\noplocks = no\nmangled names = no\nmax stat cache size = 64\n"
        "workgroup = {}\nbind interfaces only = yes\nguest account = nobody\nmap to guest = {}\n"
        "smb passwd file = /var/samba/smbpasswd\nprivate dir = /var/samba\npassdb backend = smbpasswd\n"
        "log file = /var/smbd.log\nmax log size = 1000\n"
        "socket options = TCP_NODELAY IPTOS_LOWDELAY SO_SNDBUF=262144 SO_RCVBUF=262144\nread raw = yes\n"
        "write raw = yes\nmax xmit = 65536\ndead time = 15\ngetwd cache = yes\nlpq cache time = 30\n"
        "server min protocol = {}\nserver max protocol = {}\nvfs objects = streams_xattr\n"
        "load printers = No\nusershare allow guests = Yes\n",
        conf_value("router_name", "router"), conf_value("samba3_srvstr"), conf_value("samba3_workgrp", "WORKGROUP"),
        conf_value("samba3_guest", "Bad User"), conf_value("samba3_min_proto", "SMB2"), max_proto);
    // A prefix test, so a longer value such as "SMB3_11" counts as well. Encryption is on unless
    // samba3_encrypt is exactly "off".
    if (max_proto.starts_with("SMB3"))
        out += fmt::format("smb3 encryption = {}\n", nvram_match("samba3_encrypt", "off") ? "no" : "yes");

    std::vector<share_user> users = getsamba3users();
    for (const share &s : getsamba3shares()) {
        // Keeps a share's user only if the user list knows the name and its SMB bit is set, since
        // only those get an account in start_samba3.
        std::vector<std::string> smb_users;
        for (const std::string &name : s.users) {
            const share_user *u = find_share_user(users, name);
            if (u && (u->flags & SHARE_USER_SMB))
                smb_users.push_back(name);
        }
        // A private share left without users must not be written: an empty "valid users" line sets
        // no limit and would open it to every account.
        if (!s.is_public && smb_users.empty())
            continue;
        // Name and path go in as they are. parse_shares has already refused control characters in
        // both and brackets in the name, so neither can start a new line or section.
        out += fmt::format("[{}]\ncomment = {}\npath = {}\nread only = {}\nguest ok = {}\n", s.name, s.name,
                           share_path(s.mountpoint, s.subdir), s.access == "ro" ? "yes" : "no",
                           s.is_public ? "yes" : "no");
        if (!s.is_public) {
            out += "valid users =";
            // The separator depends on the position: users u1 and u2 give "valid users = u1, u2".
            for (size_t i = 0; i < smb_users.size(); i++)
                out += fmt::format("{} {}", i ? "," : "", smb_users[i]);
        }
        // The leading newline ends the "valid users" line; a public share just gets a blank line.
        // Files are accessed as root whoever logs in, so "valid users" and "read only" decide
        // access, not file ownership.
        out += "\nforce user = root\n";
    }
    return out;
}

// Can be called while the server is running: accounts are updated, smb.conf is rewritten, wsdd2 is
// replaced and ksmbd.mountd is reloaded.
int start_samba3() {
    if (!nvram_matchi("samba3_enable", 1)) {
        // The commit runs only when txworkq really changes, here and in the enabled path below.
        if (nvram_matchi("txworkq", 1)) {
            nvram_unset("txworkq");
            nvram_async_commit();
        }
        stop_samba3();
        return 0;
    }
    update_timezone();
    if (!nvram_matchi("txworkq", 1)) {
        nvram_set("txworkq", "1");
        nvram_async_commit();
    }
    start_mkfiles();
    passwd_line("nobody:*:65534:65534:nobody:/var:/bin/false");
    for (const char *d : {"/var/samba", "/var/run", "/var/run/samba", "/var/cache", "/var/cache/samba"})
        mkdir_p(sys_path(d), 0700);
    const std::string smbpasswd = sys_path("/var/samba/smbpasswd");
    // An existing file is kept, so its entries survive a restart. Mode 0600 because it holds
    // password hashes.
    if (!f_exists(smbpasswd))
        write_file(smbpasswd, "", 0600);
    // smb.conf names nobody as the guest account, so it must exist even when no user is defined.
    add_smb_user("nobody", "nobody");

    const std::string conf = sys_path("/tmp/smb.conf");
    // In advanced mode the stored text is used word for word, and the user loop is skipped, so
    // nobody is the only account registered here.
    if (nvram_matchi("samba3_advanced", 1)) {
        write_file(conf, nvram_safe_get("samba3_conf"));
    } else {
        // Numbers go by position among the SMB users: the first gets 1000, the second 1001. Users
        // without the SMB bit do not use one up.
        int uid = 1000;
        for (const share_user &u : getsamba3users()) {
            if (!(u.flags & SHARE_USER_SMB))
                continue;
            passwd_line(fmt::format("{}:*:{}:1000:{}:/var:/bin/false", u.name, uid++, u.name));
            add_smb_user(u.name, u.password);
        }
        write_file(conf, samba3_config());
    }

    chmod(sys_path("/jffs").c_str(), 0777);
    // These must be loaded before ksmbd, which relies on them. The list spans ARM and x86
    // variants, so no single machine can use all of it.
    insmod("oid_registry nls_base nls_utf8 crypto_hash crypto_null aead aead2 sha256_generic sha512_generic seqiv "
           "arc4 ecb hmac cmac md4 md5 gf128mul ctr ghash-generic gcm ccm libdes des_generic aes_generic aes-arm "
           "aes-arm-ce aes-arm-bs sha256-arm sha512-arm ghash-ce aes-ce-cipher aes-ce-ccm aes-ce-blk aes-neon-blk "
           "aes-i586 aes-x86_64 aesni-intel ghash-clmulni-intel sha256-ssse3 sha512-ssse3 sha256-mb sha512-mb "
           "libcrc32c asn1_decoder");
    // A module parameter given to insmod counts only at load time, so a new limit needs the module
    // removed first, as stop_samba3 does.
    int connlimit = nvram_default_geti("samba3_connlimit", 16);
    eval_va("insmod", nvram_matchi("module_testing", 1) ? "/jffs/modules_debug/ksmbd.ko" : "ksmbd",
            fmt::format("connlimit={}", connlimit));

    struct utsname un {};
    if (uname(&un) == 0 && un.nodename[0]) {
        // The old daemon goes first because its host name and group are fixed on the command line.
        // The group comes from the same setting and default as in samba3_config, so both announce
        // the same workgroup.
        stop_process("wsdd2", "windows service discovery daemon");
        std::string group = conf_value("samba3_workgrp", "WORKGROUP");
        log_eval_va("wsdd2", "-d", "-N", un.nodename, "-G", group, "-b",
                    fmt::format("vendor:korvex,model:{},sku:{}", current_board().model, conf_value("os_version")));
    }
    // A successful reload ends here, so no second daemon is started; a nonzero result leads to a
    // fresh start.
    if (reload_process("ksmbd.mountd") != 0)
        log_eval_va("ksmbd.mountd", "-c", daemon_config_path("smb", "smb.conf", conf), "-u", sys_path("/tmp/smb.db"));
    return 0;
}

// The order matters: the daemon ends first, kill_server then makes the kernel side let go, and
// only after that can rmmod remove the module. The lock file goes last, so that a leftover one
// cannot hold up the next start.
int stop_samba3() {
    stop_process("wsdd2", "windows service discovery daemon");
    stop_process("ksmbd.mountd", "samba daemon");
    writeproc("/sys/class/ksmbd-control/kill_server", "hard");
    rmmod("ksmbd");
    unlink(sys_path("/tmp/ksmbd.lock").c_str());
    return 0;
}

// No stop is needed first: start_samba3 refreshes what is running, or stops it if sharing has been
// disabled.
int restart_samba3() { return start_samba3(); }
