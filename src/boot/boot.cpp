// The boot and shutdown sequences: the last step of system initialisation (post_sysinit), the ordered
// start of the network and the core daemons (init_start), the user's start-up scripts
// (modules_wait), the ordered stop (init_stop), and the login files.
//
// Every step names itself to the crash reporter first; with debugging of category 3 on
// (SERVICE_DEBUG=3) each breadcrumb is also logged, so that the order can be followed.
#include "boot/boot.h"
#include "boot/defaults.h"
#include "boot/sysinit.h"
#include "core/daemon.h"
#include "core/service_table.h"
#include "network/dns.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

constexpr int DEBUG_BOOT = 3;

void breadcrumb(std::string_view step) {
    airbag_setpostinfo(step);
    kx_debug(DEBUG_BOOT, "boot step {}\n", step);
}

// Names the step, then calls the table's routine of that name when it is part of the build.
void step(std::string_view routine) {
    breadcrumb(routine);
    call_routine(routine);
}

bool executable(const char *path) { return access(path, X_OK) == 0; }

// Runs a script of the firmware, waited for; one that is not there is simply not run.
void run_script(const char *path) {
    if (executable(path))
        eval_va(path);
}

// Creates the file if missing and sets its times to now (what "touch" does).
void touch(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    futimens(fd, nullptr);
    close(fd);
}

void mkdir_if_missing(const char *path, mode_t mode) {
    if (!d_exists(path))
        mkdir(path, mode);
}

}   // namespace

static void run_preinit() {
    run_script(sys_path("/etc/preinit").c_str());
    start_conntrack();
    if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
        writeprocsysnet("ipv4/tcp_congestion_control", nvram_default_get("tcp_congestion_control", "westwood"));
        return;
    }
    std::string cc = nvram_default_get("tcp_congestion_control", "westwood");
    bool westwood = cc == "westwood", bic = cc == "bic";
    writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_cong_avoid", westwood || bic ? "0" : "1");
    writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_alpha", nvram_default_get("net.ipv4.vegas_alpha", "3"));
    writeprocsysnet("ipv4/tcp_vegas_beta", nvram_default_get("net.ipv4.vegas_beta", "3"));
}

int start_speedchecker_init() {
    bool set = false;
    for (const char *k : {"speedchecker_uuid", "speedchecker_uuid2"}) {
        if (nvram_exists(k))
            continue;
        nvram_set(k, getUUID());
        set = true;
    }
    if (set)
        nvram_async_commit();
    return 0;
}

int start_post_sysinit() {
    int brand = getRouterBrandId();
    nvram_set("ntp_done", "0");
    led_control(0, 0);
    for (int led : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 16, 17, 18})
        led_control(led, 1);
    breadcrumb("start_nvram");
    start_nvram();
    if (brand == 23318 || brand == 18199)
        nvram_set("vlan2hwname", "et0");
    breadcrumb("start_restore_defaults");
    start_restore_defaults();
    writeprocsysnet("ipv4/ip_forward", "1");
    run_preinit();
    writeprocsys("vm/dirty_writeback_centisecs", nvram_default_get("vm.dirty_writeback_centisecs", "1500"));
    step("start_speedchecker_init");
    step("start_mkfiles");
    step("start_hostname");
    step("stop_httpd");

    std::string board = nvram_exists("alternate_name") ? nvram_safe_get("alternate_name") : current_board().model;
    write_file(sys_path("/tmp/loginprompt"), fmt::format("Korvex v3.0-r{} std\nRelease: {}\nBoard: {}\n", build_revision(),
                                               build_release_date(), board));
    return 0;
}

int start_init_start() {
    run_preinit();
    nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds"));
    step("start_jffs2");
    step("start_syslog");
    step("start_ipv6");
    step("start_resetbutton");
    step("start_setup_vlans");
    step("start_bridging");
    step("start_ubus");
    step("start_lan");
    step("start_setup_vlans");
    step("start_ipvs");
    step("start_bonding");
    step("start_stabridge");
    step("start_vlantagging");
    step("start_bridgesif");
    step("start_usteer");
    eval_va("startservices");
    nvram_set("sysup", "1");
    step("start_wan_boot");
    step("start_ttraff");
    if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
        step("start_radio_off");
        led_control(16, 1);
        led_control(17, 1);
        led_control(18, 1);
    } else {
        step("start_radio_on");
    }
    step("start_emf");
    step("start_radio_timer");
    step("start_chilli");
    step("start_wifidog");
    if (executable(sys_path("/etc/postinit").c_str()))
        eval_bg({sys_path("/etc/postinit")});
    step("start_httpd");
    led_control(1, 1);
    step("stop_resetbutton");
    step("start_resetbutton");
    load_usb_drivers(1);
    // the user's start-up scripts run in their own process, after the core services
    pid_t pid = -1;
    eval_opts o;
    o.pid = &pid;
    return _evalpid({"startservice_f", "modules_wait"}, o);
}

int start_modules_wait() {
    for (const char *rc : {"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS", "/mmc/etc/init.d/rcS"})
        run_script(sys_path(rc).c_str());
    start_modules();
    std::string custom = nvram_safe_get("rc_custom");
    if (!custom.empty())
        write_file_excl(sys_path("/tmp/.rc_custom"), custom, 0700);
    start_run_rc_startup();
    return 0;
}

int start_init_stop() {
    killall("udhcpc", SIGKILL);
    eval_va("stopservices");
    step("stop_radio_timer");
    step("stop_ttraff");
    step("stop_wan");
    step("stop_stabridge");
    step("stop_emf");
    step("stop_ipvs");
    step("stop_bridging");
    step("stop_bonding");
    step("stop_bridgesif");
    step("stop_vlantagging");
    step("stop_usteer");
    step("stop_ubus");
    step("stop_lan");
    step("stop_resetbutton");
    step("stop_ipv6");
    step("start_run_rc_shutdown");
    return 0;
}

int start_init_restart() {
    start_overclocking();
    nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds"));
    return 0;
}

// The password field of the login files: the stored hash when it has the hash form, else a locked
// field (a ":" or a newline in the value would add fields or accounts).
static std::string passwd_field(std::string_view stored) { return valid_md5crypt(stored) ? std::string(stored) : "!"; }

int start_mkfiles() {
    mkdir_if_missing(sys_path("/tmp/root").c_str(), 0700);
    mkdir_if_missing(sys_path("/tmp/root/.ssh").c_str(), 0700);
    mkdir_if_missing(sys_path("/tmp/etc").c_str(), 0700);

    std::string pw = passwd_field(nvram_safe_get("http_passwd"));
    if (pw == "!" && !nvram_empty("http_passwd"))
        kx_loginfo("mkfiles", "stored password is not a password hash: logins locked\n");
    std::string passwd = fmt::format("root:{0}:0:0:Root User,,,:/tmp/root:/bin/sh\n"
                                     "reboot:{0}:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
                                     "nobody:x:99:99:Nobody:/:/bin/false\n",
                                     pw);
    if (write_file(sys_path("/tmp/etc/passwd"), passwd, 0644) != 0) {
        kx_logerrno("mkfiles", "/tmp/etc/passwd");
        return 0;
    }
    if (write_file(sys_path("/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n", 0644) != 0) {
        kx_logerrno("mkfiles", "/tmp/etc/group");
        return 0;
    }
    for (const char *d : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys", "/var/spool/cron/crontabs"})
        mkdir_if_missing(sys_path(d).c_str(), 0700);
    touch(sys_path("/var/spool/cron/crontabs/root").c_str());
    for (const char *d : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"})
        mkdir_if_missing(sys_path(d).c_str(), 0700);
    touch(sys_path("/var/log/messages").c_str());

    // sticky: nobody can remove or replace another user's files in /tmp
    chmod(sys_path("/tmp").c_str(), 01777);
    dns_to_resolv();
    if (nvram_matchi("unblock", 1)) {
        nvram_unset("unblock");
        kx_loginfo("mkfiles", "remote logins unblocked: starting telnetd and sshd\n");
        call_routine("start_telnetd");
        call_routine("start_sshd");
    }
    return 0;
}

int start_hostname() {
    std::string name = nvram_safe_get("router_name");
    if (name.empty())
        name = "korvex";
    if (!valid_hostname(name))
        kx_loginfo("hostname", "router name is not a valid host name; host name left unchanged\n");
    set_host_domain_name(name, nvram_safe_get("wan_domain"));
    return 0;
}

int setpasswd_main(int argc, char **argv) {
    start_mkfiles();
    return 0;
}

int setuserpasswd_main(int argc, char **argv) {
    if (argc < 3 || !argv[1] || !argv[2]) {
        std::fputs("usage: setuserpasswd [username] [password]\n", stderr);
        return 22;
    }
    // A change while the stored password is the factory user-name hash unblocks the remote-login
    // daemons (started by the mkfiles run below).
    bool factory = nvram_match("http_passwd", factory_user_hash());
    std::string user = zencrypt(argv[1]);
    std::string pass = zencrypt(argv[2]);
    if (user.empty() || pass.empty()) {
        kx_logerror("setuserpasswd", "cannot hash the password\n");
        return 1;
    }
    if (factory)
        nvram_set("unblock", "1");
    nvram_set("http_username", user);
    nvram_set("http_passwd", pass);
    nvram_async_commit();
    start_mkfiles();
    return 0;
}
