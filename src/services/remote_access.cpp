// Remote access: dropbear with a host key kept in the configuration, telnetd and mactelnetd behind
// the factory-credential refusal, and the web interface server on its plain and TLS ports.
#include "services/remote_access.h"

#include "boot/defaults.h"
#include "core/daemon.h"
#include "core/service_deps.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/valid.h"

#include <unistd.h>

namespace {

constexpr const char *SSH_DIR = "/tmp/root/.ssh";
constexpr const char *HOST_KEY = "/tmp/root/.ssh/ssh_host_ed25519_key";
constexpr const char *AUTHORIZED_KEYS = "/tmp/root/.ssh/authorized_keys";
// The OpenSSH form of a freshly generated key, read back into the configuration. It holds a private
// key, so it is made inside the private directory, where no one else can plant a link for the
// converter to follow.
constexpr const char *TMP_HOST_KEY = "/tmp/root/.ssh/tmp_host_key";
constexpr const char *LOGIN_PROMPT = "/tmp/loginprompt";
constexpr const char *HTTPD_PID = "/var/run/httpd.pid";

// Set to something other than 0 (an unset key counts as off).
bool enabled(std::string_view key) { return !nvram_empty(key) && nvram_invmatchi(key, 0); }

// The port of a key, or "" (logged) when it holds something else than a port number.
std::string port_of(std::string_view tag, std::string_view key) {
    std::string port = nvram_safe_get(key);
    if (valid_port(port))
        return port;
    kx_logerror(tag, "{} is not a port number: \"{}\"\n", key, port);
    return {};
}

bool ssh_dir_ready() {
    std::string home = sys_path("/tmp/root");
    if (!d_exists(home) && mkdir_p(home, 0700) != 0) {
        kx_logerrno("dropbear", home);
        return false;
    }
    std::string dir = sys_path(SSH_DIR);
    if (!private_dir(dir.c_str())) {
        kx_logerrno("dropbear", dir);
        return false;
    }
    return true;
}

// A new ed25519 host key, stored in the configuration in OpenSSH form; true when it was stored.
bool generate_host_key(const std::string &key_file) {
    std::string tmp = sys_path(TMP_HOST_KEY);
    unlink(key_file.c_str());   // the generator refuses to overwrite
    unlink(tmp.c_str());
    eval_va("dropbearkey", "-t", "ed25519", "-f", key_file);
    eval_va("dropbearconvert", "dropbear", "openssh", key_file, tmp);
    std::string text;
    bool read = read_file_max(tmp, text, 4095) && !text.empty();
    unlink(tmp.c_str());
    if (!read || nvram_set("sshd_ed25519_host_key", text) != 0) {
        kx_logerror("dropbear", "no host key could be generated\n");
        return false;
    }
    return true;
}

}   // namespace

int write_key_file(std::string_view key, const std::string &path) {
    std::string value = nvram_safe_get(key);
    if (value.empty())
        return -1;
    if (value.back() != '\n')
        value += '\n';
    return write_file_excl(path, value, 0600) == 0 ? 0 : -1;
}

bool factory_credentials() {
    return nvram_match("http_username", factory_user_hash()) && nvram_match("http_passwd", factory_passwd_hash());
}

// --- sshd ----------------------------------------------------------------------------------------

argv_t dropbear_argv() {
    std::string port = port_of("dropbear", "sshd_port");
    if (port.empty())
        return {};
    argv_t argv{"dropbear"};
    // dropbear ends at once when its banner file is missing
    if (f_exists(sys_path(LOGIN_PROMPT)))
        argv.insert(argv.end(), {"-b", sys_path(LOGIN_PROMPT)});
    argv.insert(argv.end(), {"-r", sys_path(HOST_KEY), "-p", port});
    if (!nvram_matchi("sshd_passwd_auth", 1))
        argv.emplace_back("-s");
    if (nvram_matchi("sshd_forwarding", 1))
        argv.emplace_back("-a");
    return argv;
}

int start_sshd() {
    nvram_safe_unset("sshd_rsa_host_key");
    stop_sshd();
    if (!enabled("sshd_enable"))
        return 0;
    if (factory_credentials()) {
        kx_loginfo("dropbear", "factory credentials unchanged: ssh daemon not started\n");
        return 0;
    }
    if (!ssh_dir_ready())
        return 0;
    if (!nvram_matchi("sshd_keyready", 1))
        unlink(sys_path("/tmp/id_ed25519_ssh").c_str());

    std::string key_file = sys_path(HOST_KEY);
    bool generated = false;
    if (write_key_file("sshd_ed25519_host_key", key_file) != 0) {
        if (!generate_host_key(key_file) || write_key_file("sshd_ed25519_host_key", key_file) != 0)
            return 0;
        generated = true;
    }
    // the configuration keeps the OpenSSH form; dropbear reads its own
    eval_va("dropbearconvert", "openssh", "dropbear", key_file, key_file);
    nvram_safe_unset("sshd_dss_host_key");
    if (generated)
        nvram_commit();   // the host key must survive a reboot

    std::string keys = sys_path(AUTHORIZED_KEYS);
    if (write_key_file("sshd_authorized_keys", keys) != 0)
        unlink(keys.c_str());   // no key: no file, not the keys of an earlier start

    argv_t argv = dropbear_argv();
    if (argv.empty())
        return 0;
    start_daemon({.name = "dropbear", .desc = "ssh daemon", .argv = argv, .stop = stop_sshd});
    return 0;
}

int stop_sshd() {
    stop_process("dropbear", "ssh daemon");
    nvram_delstates(sshd_deps());
    return 0;
}

// --- telnetd, mactelnetd -------------------------------------------------------------------------

int start_telnetd() {
    stop_telnetd();
    if (!enabled("telnetd_enable"))
        return 0;
    if (factory_credentials()) {
        kx_loginfo("telnetd", "factory credentials unchanged: telnet daemon not started\n");
        return 0;
    }
    start_daemon({.name = "telnetd", .argv = {"telnetd"}, .stop = stop_telnetd});
    return 0;
}

int stop_telnetd() {
    stop_process("telnetd", "daemon");
    nvram_delstates(telnetd_deps());
    return 0;
}

int start_mactelnetd() {
    stop_mactelnetd();
    if (!enabled("mactelnetd_enable"))
        return 0;
    std::string passwd = nvram_safe_get("mactelnetd_passwd");
    if (passwd.empty())
        return 0;
    // one "user:password" per line: a newline in the password would add a user
    if (!valid_line(passwd)) {
        kx_logerror("mactelnetd", "mactelnetd_passwd holds a line break: daemon not started\n");
        return 0;
    }
    start_daemon({.name = "mactelnetd",
                  .files = {{sys_path("/tmp/mactelnetd.users"), "root:" + passwd + "\n", 0600}},
                  .argv = {"mactelnetd", "-n"},
                  .stop = stop_mactelnetd});
    return 0;
}

int stop_mactelnetd() {
    stop_process("mactelnetd", "daemon");
    nvram_delstates(mactelnetd_deps());
    return 0;
}

// --- httpd ---------------------------------------------------------------------------------------

argv_t httpd_argv() {
    bool plain = nvram_invmatchi("http_enable", 0);
    bool tls = nvram_invmatchi("https_enable", 0);
    argv_t argv{"httpd"};
    if (plain)
        argv.emplace_back("-n");
    if (tls)
        argv.emplace_back("-S");
    if (argv.size() == 1)
        return {};
    for (auto [on, key, flag] : {std::tuple{plain, "http_lanport", "-p"}, std::tuple{tls, "https_lanport", "-m"}}) {
        if (!on || nvram_empty(key))
            continue;
        std::string port = port_of("httpd", key);
        if (port.empty())
            return {};
        argv.insert(argv.end(), {flag, port});
    }
    return argv;
}

int start_httpd() {
    stop_httpd();
    update_timezone();
    if (f_exists(sys_path(HTTPD_PID)))
        return 0;
    argv_t argv = httpd_argv();
    if (argv.empty())
        return 0;
    // the server serves its working directory
    if (chdir("/www") != 0)
        kx_logerrno("httpd", "/www");
    start_daemon({.name = "httpd", .argv = argv, .stop = stop_httpd});
    if (chdir("/") != 0)
        kx_logerrno("httpd", "/");
    return 0;
}

int stop_httpd() {
    stop_process("httpd", "daemon");
    unlink(sys_path(HTTPD_PID).c_str());
    return 0;
}
