// The share list: the users and shares of the file-sharing services, kept in the store as JSON
// (`samba3_users`, `samba3_shares`, `dlna_shares`; the format is in the README).
//
// Every entry is checked as it is read: an entry whose name, path or password could break a
// password file, a daemon's configuration or a path is skipped and logged, so the services that
// use these lists only ever see names of safe characters and absolute paths without "..".
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum share_user_flags { SHARE_USER_SMB = 1, SHARE_USER_FTP = 2 };
enum media_flags { MEDIA_AUDIO = 1, MEDIA_VIDEO = 2, MEDIA_PICTURES = 4 };

struct share_user {
    std::string name;
    std::string password;   // plain text; never a control character
    int flags = 0;          // share_user_flags
};

struct share {
    std::string mountpoint;   // absolute, no ".." component
    std::string subdir;       // relative or with a leading "/", no ".." component; may be empty
    std::string name;         // the share's name (a section name, a directory name)
    std::string access;       // "ro" or "rw"
    bool is_public = false;
    std::vector<std::string> users;
};

struct media_share {
    std::string mountpoint;
    std::string subdir;
    int flags = 0;   // media_flags
};

// The lists as stored (parsed from the JSON text given, or from the key).
std::vector<share_user> parse_share_users(std::string_view json);
std::vector<share> parse_shares(std::string_view json);
std::vector<media_share> parse_media_shares(std::string_view json);
std::vector<share_user> getsamba3users();
std::vector<share> getsamba3shares();
std::vector<media_share> getdlnashares();

// The checks the lists apply: a user name ([A-Za-z0-9._-], at most 32, not beginning with '-' or
// '.'); a share name (printable, at most 64, none of / \ [ ] " : ; , = < > ~ and no leading '-'
// or '.'); a path (absolute or relative as asked, no "." or ".." component, no control
// character, no '"').
bool valid_share_user_name(std::string_view name);
bool valid_share_name(std::string_view name);
bool valid_share_path(std::string_view path, bool absolute);

// "<mount point>" + "/" + the sub-directory without its leading "/" (nothing when that is empty).
std::string share_path(const std::string &mountpoint, const std::string &subdir);
// The user of that name in the list, or nullptr.
const share_user *find_share_user(const std::vector<share_user> &users, std::string_view name);
