// The share list: JSON arrays in the store, checked entry by entry.
#include "storage/shares/shares.h"

#include "platform/log.h"
#include "platform/nvram.h"

#include <json-c/json.h>

#include <memory>

namespace {

// Turns three JSON lists from nvram into vectors of users, shares and media shares that callers
// can paste into configuration text. parse_array judges the list as a whole, each_object walks it,
// member_text and member_int fetch typed values, and the valid_* functions decide on each entry. A
// bad entry costs only itself, while a bad list gives an empty vector. The results own their
// strings, since the JSON tree is freed when the parser returns.
constexpr const char *TAG = "shares";

// Dropping the root's reference frees the whole tree. Pointers obtained from it are borrowed and
// must not outlive the json_ptr.
struct json_free {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_free>;

// The top-level array of a stored list; null (logged) when the text is no JSON array.
json_ptr parse_array(std::string_view json, std::string_view what) {
    // A blank list is the ordinary unset case, so it gives null without a log line.
    if (json.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return nullptr;
    json_tokener *tok = json_tokener_new();
    // The length is passed because a string_view need not end in a zero byte.
    json_ptr root(json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size())));
    // Must be read before the tokener is freed. Cut-off text such as "[1," leaves the parser
    // waiting for more, which is not success, so a truncated list is refused.
    bool complete = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    if (!root || !complete || !json_object_is_type(root.get(), json_type_array)) {
        kx_loginfo(TAG, "{}: not a JSON array, ignored\n", what);
        return nullptr;
    }
    return root;
}

// A missing key and a value of another type both give an empty string; the name checks then refuse
// it.
std::string member_text(json_object *entry, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(entry, key, &v) || !json_object_is_type(v, json_type_string))
        return {};
    // Copies by length, so an embedded zero byte stays in the string, where printable() can refuse
    // it, instead of silently cutting the text short.
    return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

// true and 1 both give 1, so flags may be stored either way. A string such as "1" gives 0, as does
// a missing key.
int member_int(json_object *entry, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(entry, key, &v))
        return 0;
    if (json_object_is_type(v, json_type_boolean))
        return json_object_get_boolean(v) ? 1 : 0;
    if (json_object_is_type(v, json_type_int))
        return json_object_get_int(v);
    return 0;
}

bool printable(std::string_view s) {
    // unsigned char is needed for UTF-8 text: byte 0xC3 is -61 as a signed char and would count as
    // a control character.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Elements that are not objects are skipped but still counted, so the index passed to f, and shown
// in the logs, is the position in the stored list, from 0.
template <typename F>
void each_object(json_object *array, F f) {
    size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(array, i);
        if (json_object_is_type(e, json_type_object))
            f(e, i);
    }
}

}   // namespace

// Names end up in colon-separated passwd lines and as tool arguments, so the colon and a leading
// '-' have to be refused.
bool valid_share_user_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// Inner spaces and non-ASCII letters are allowed, but no space at either end. The limit of 64
// counts bytes, not characters. Brackets are refused because the name becomes a [section] header.
bool valid_share_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '.' || name[0] == ' ' || name.back() == ' ' ||
        !printable(name))
        return false;
    return name.find_first_of("/\\[]\":;,=<>~*?|%#'") == std::string_view::npos;
}

// Only whole components "." and ".." are refused: "a..b" passes and "a/../b" does not. An empty
// path is accepted unless absolute is set.
bool valid_share_path(std::string_view path, bool absolute) {
    if (path.size() > 255 || !printable(path) || path.find('"') != std::string_view::npos)
        return false;
    if (absolute && (path.empty() || path[0] != '/'))
        return false;
    size_t pos = 0;
    // For "/mnt/a" the parts are "", "mnt" and "a"; pos then becomes 7, past the size of 6, and
    // the loop ends. pos equal to the size is still a legal start for substr and gives an empty
    // part.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// Leading slashes of subdir are dropped so that the join has just one: "/mnt/a" with "//docs"
// gives "/mnt/a/docs", and with "/" just "/mnt/a".
std::string share_path(const std::string &mountpoint, const std::string &subdir) {
    std::string_view sub = subdir;
    while (!sub.empty() && sub[0] == '/')
        sub.remove_prefix(1);
    if (sub.empty())
        return mountpoint;
    return mountpoint + "/" + std::string(sub);
}

// Returns a pointer into the caller's vector, good only until that vector changes, or null when no
// name matches exactly.
const share_user *find_share_user(const std::vector<share_user> &users, std::string_view name) {
    for (const share_user &u : users)
        if (u.name == name)
            return &u;
    return nullptr;
}

std::vector<share_user> parse_share_users(std::string_view json) {
    std::vector<share_user> out;
    json_ptr root = parse_array(json, "samba3_users");
    if (!root)
        return out;
    each_object(root.get(), [&](json_object *e, size_t i) {
        share_user u{member_text(e, "user"), member_text(e, "pass"), member_int(e, "type")};
        // The first accepted entry with a name wins, and later duplicates are logged and skipped.
        // An entry dropped for its password does not block a later one of the same name.
        if (!valid_share_user_name(u.name) || find_share_user(out, u.name)) {
            kx_loginfo(TAG, "samba3_users entry {}: no valid user name, skipped\n", i);
            return;
        }
        if (!printable(u.password)) {
            kx_loginfo(TAG, "samba3_users entry {} ({}): the password holds a control character, skipped\n", i, u.name);
            return;
        }
        out.push_back(std::move(u));
    });
    return out;
}

std::vector<share> parse_shares(std::string_view json) {
    std::vector<share> out;
    json_ptr root = parse_array(json, "samba3_shares");
    if (!root)
        return out;
    each_object(root.get(), [&](json_object *e, size_t i) {
        share s;
        s.mountpoint = member_text(e, "mp");
        s.subdir = member_text(e, "subdir");
        s.name = member_text(e, "label");
        // Writing needs exactly "rw"; a missing or unknown value falls back to read-only.
        s.access = member_text(e, "perms") == "rw" ? "rw" : "ro";
        s.is_public = member_int(e, "public") == 1;
        if (!valid_share_name(s.name) || !valid_share_path(s.mountpoint, true) || !valid_share_path(s.subdir, false)) {
            kx_loginfo(TAG, "samba3_shares entry {}: invalid name or path, skipped\n", i);
            return;
        }
        json_object *users = nullptr;
        if (json_object_object_get_ex(e, "users", &users) && json_object_is_type(users, json_type_array)) {
            for (size_t k = 0; k < json_object_array_length(users); k++) {
                json_object *u = json_object_array_get_idx(users, k);
                // An element that is no string becomes an empty name, which fails the check below.
                // Such a user is dropped while the share stays; whether the names exist in the
                // user list is checked in samba3_config.
                std::string name = json_object_is_type(u, json_type_string) ? json_object_get_string(u) : "";
                if (valid_share_user_name(name))
                    s.users.push_back(name);
                else
                    kx_loginfo(TAG, "share {}: invalid user name skipped\n", s.name);
            }
        }
        out.push_back(std::move(s));
    });
    return out;
}

std::vector<media_share> parse_media_shares(std::string_view json) {
    std::vector<media_share> out;
    json_ptr root = parse_array(json, "dlna_shares");
    if (!root)
        return out;
    each_object(root.get(), [&](json_object *e, size_t i) {
        // The mask keeps the three lowest bits, so 9 becomes 1 and 8 becomes 0.
        media_share m{member_text(e, "mp"), member_text(e, "subdir"), member_int(e, "types") & 7};
        // Commas are refused for media paths only; the SMB shares may contain them.
        if (!valid_share_path(m.mountpoint, true) || !valid_share_path(m.subdir, false) ||
            m.mountpoint.find(',') != std::string::npos || m.subdir.find(',') != std::string::npos) {
            kx_loginfo(TAG, "dlna_shares entry {}: invalid path, skipped\n", i);
            return;
        }
        out.push_back(std::move(m));
    });
    return out;
}

// Nothing is cached: each call parses the stored text again, so a changed setting shows at the
// next call and a result already fetched stays as it was.
std::vector<share_user> getsamba3users() { return parse_share_users(nvram_safe_get("samba3_users")); }
std::vector<share> getsamba3shares() { return parse_shares(nvram_safe_get("samba3_shares")); }
std::vector<media_share> getdlnashares() { return parse_media_shares(nvram_safe_get("dlna_shares")); }
