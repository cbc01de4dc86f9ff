// The host itself: its names, time zone, the flash file system and a pending upgrade.
#pragma once

#include <string_view>

// Writes the host and domain name to the kernel (sethostname/setdomainname); a name that is not
// a valid host name is left out.
void set_host_domain_name(std::string_view host, std::string_view domain);
// The time zone of `time_zone` into /tmp/TZ and this process's TZ.
void update_timezone();
// true when the flash file system is mounted at /jffs (`jffs_mounted` 1 and the directory there).
bool jffs_mounted();
// true while a firmware upgrade or a restore of the settings is in progress (the file "/tmp/action"
// holds its name): lease and link events are then dropped, so that nothing reconfigures the router
// under the upgrade.
bool check_action();
