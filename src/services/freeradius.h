// The RADIUS server: its configuration tree on the flash file system, its certificates, and the
// client and user lists from the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

int start_freeradius();
int stop_freeradius();
int restart_freeradius();
int start_gen_radius_cert();

// The client and user databases. Each is kept in one key, one record a line, fields separated by
// tabs: `radius_clients` "enabled<TAB>address<TAB>secret", `radius_users` "enabled<TAB>name<TAB>
// password<TAB>downstream kbit/s<TAB>upstream kbit/s<TAB>expiry (days since 1970, 0 none)<TAB>valid".
// A database loads when its key is set.
struct radius_client {
    bool enabled = false;
    std::string addr, secret;
};
struct radius_user {
    bool enabled = false;
    std::string name, passwd;
    long downstream = 0, upstream = 0, expiration = 0;
    bool usable = false;
};
std::optional<std::vector<radius_client>> loadradiusclientdb();
std::optional<std::vector<radius_user>> loadradiusdb();

// The texts of clients.conf and of the users file ("authorize"); records whose fields would break
// the file's syntax are left out (and logged).
std::string radius_clients_text(const std::vector<radius_client> &clients);
std::string radius_users_text(const std::vector<radius_user> &users);
// The OpenSSL request configuration of the server certificate (kind 1) or of the authority (kind 2).
std::string gen_cert(int kind, const std::string &common, const std::string &passphrase);
