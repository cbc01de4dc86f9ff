// The user's hook scripts as services: the ".startup" and ".wanup" scripts of the hook directories,
// and the scripts kept in the keys rc_startup, rc_shutdown and rc_usb.
#include "boot/boot.h"

#include "core/daemon.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/runner.h"

#include <unistd.h>

int start_modules() { return run_custom_scripts(".startup"); }

int start_wanup() { return run_custom_scripts(".wanup"); }

namespace {
// Runs the script of a key when the key holds one, written anew in this run. A file left in the
// shared /tmp with the key empty (an earlier value's, or planted by anyone) is removed, never run.
void run_key_script(std::string_view key, const argv_t &args = {}) {
    std::string path = nvram_script_path(key);
    if (nvram_safe_get(key).empty()) {
        unlink(path.c_str());
        return;
    }
    write_nvram_script(key);
    if (!own_file(path))
        return;
    argv_t argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    _evalpid(argv);
}
}   // namespace

int start_run_rc_startup() {
    run_key_script("rc_startup");
    run_scripts_in_dir("/opt/etc/init.d", "S**");
    return 0;
}

int start_run_rc_shutdown() {
    led_control(1, 0);
    run_custom_scripts("K**");
    run_key_script("rc_shutdown");
    return 0;
}

int start_run_rc_usb() {
    run_key_script("rc_usb", {nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev")});
    nvram_safe_unset("usb_reason");
    nvram_safe_unset("usb_dev");
    return 0;
}
