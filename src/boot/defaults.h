// The factory default table, the defaults pass and the migrations of keys written by older versions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The defaults pass of the boot, the factory reset and the migrations of the store (migrate.cpp).
int start_defaults();
int start_restore_defaults();
int start_nvram();

struct default_pair {
    std::string_view name;
    std::string_view value;
};

// The factory defaults, in table order (views into data compiled in).
std::vector<default_pair> load_defaults();
void free_defaults(std::vector<default_pair> &table);

// Settings of the build.
std::string_view build_revision();      // the revision number stored in `os_version`
std::string_view build_release_date();
std::string_view factory_user_hash();   // MD5-crypt of the factory user name
std::string_view factory_passwd_hash(); // MD5-crypt of the factory password

// The store's layout version this build writes.
inline constexpr int NVRAM_LAYOUT_VERSION = 10;

// Migrations, as pure functions of the old value (used by start_nvram).
// svqos_macs entries "a b c d e f |": short entries filled with "0", hostapd/pppd entries dropped.
std::string migrate_svqos_macs(std::string_view list);
// svqos_ips entries "a b c d e |": short entries filled with "0".
std::string migrate_svqos_ips(std::string_view list);
// port<n>vlans: 16..31 become n*1000 (18..21 rotated first).
std::string migrate_portvlans(std::string_view list);
// "ath<digit>..." becomes "wlan<digit>...", other words stay.
std::string ath_to_wlan(std::string_view word);
// Every blank-separated word of a value converted with ath_to_wlan.
std::string ath_to_wlan_words(std::string_view value);
// The interface field of each entry of a list converted, the list rewritten (a migration of version 4).
std::string migrate_list_ifname(std::string_view list, std::string_view key);

// true for a stored login hash of the MD5-crypt form "$1$" salt "$" hash.
bool valid_md5crypt(std::string_view hash);
// MD5-crypt of a text with a fresh random salt (the firmware's zencrypt); "" on failure.
std::string zencrypt(std::string_view text);
