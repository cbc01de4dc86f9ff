// The host itself.
#include "platform/system.h"

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"

#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

// Sets the kernel's host and domain names, exports the configured time zone, and tells from NVRAM
// and files whether /jffs is mounted and whether an action is pending.
void set_host_domain_name(std::string_view host, std::string_view domain) {
    if (!host.empty() && valid_hostname(host))
        sethostname(host.data(), host.size());
    if (!domain.empty() && valid_hostname(domain))
        setdomainname(domain.data(), domain.size());
}

void update_timezone() {
    std::string tz = nvram_safe_get("time_zone");
    if (tz.empty() || !valid_line(tz))
        return;
    write_file(sys_path("/tmp/TZ"), tz + "\n");
    setenv("TZ", tz.c_str(), 1);
    tzset();
}

bool jffs_mounted() { return nvram_matchi("jffs_mounted", 1) && d_exists(sys_path("/jffs")); }

// Trailing white space is stripped first, so a file whose first line is blank counts as no action,
// just like a missing one.
bool check_action() {
    std::string action = read_line(sys_path("/tmp/action"));
    while (!action.empty() && std::isspace(static_cast<unsigned char>(action.back())))
        action.pop_back();
    return !action.empty();
}
