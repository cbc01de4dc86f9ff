// The configuration store: a flat store of string keys and byte-string values shared by every
// process of the firmware.
//
// The running store lives in a directory under /tmp (NVRAM_DIR, default "/tmp/nvram"); the copy that
// survives a reboot is one file (NVRAM_COMMIT_FILE, default set at build time) replaced atomically by
// nvram_commit(). The first process that opens an empty running store imports the committed copy.
// Change records (nvram_states) are kept beside the keys but are never keys.
//
// Readers never fail: an unset key reads as "". Writers return 0 on success and -1 on failure (with
// errno set: EINVAL for a key that cannot round-trip: empty, longer than NVRAM_KEY_MAX, or
// containing '=', a newline or a NUL).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The longest key the store holds, in bytes.
inline constexpr size_t NVRAM_KEY_MAX = 511;

// --- reading -------------------------------------------------------------------------------------
std::string nvram_safe_get(std::string_view key);
// the value, or nothing when the key is unset (for callers that must tell unset from empty)
std::optional<std::string> nvram_get(std::string_view key);
// default for an unset key, which is then stored
std::string nvram_default_get(std::string_view key, std::string_view def);
// key <prefix>_<suffix>
std::string nvram_prefix_get(std::string_view suffix, std::string_view prefix);
template <typename... A>
std::string nvram_nget(fmt::format_string<A...> f, A &&...a) {
    return nvram_safe_get(fmt::format(f, std::forward<A>(a)...));
}

// decimal integer value; an unset or non-numeric value reads as 0 (leading digits are used)
int nvram_geti(std::string_view key);
int nvram_default_geti(std::string_view key, int def);
template <typename... A>
int nvram_ngeti(fmt::format_string<A...> f, A &&...a) {
    return nvram_geti(fmt::format(f, std::forward<A>(a)...));
}

bool nvram_match(std::string_view key, std::string_view value);
bool nvram_invmatch(std::string_view key, std::string_view value);
bool nvram_default_match(std::string_view key, std::string_view value, std::string_view def);
bool nvram_matchi(std::string_view key, int value);   // an unset key equals nothing
bool nvram_invmatchi(std::string_view key, int value);
bool nvram_default_matchi(std::string_view key, int value, int def);
template <typename... A>
bool nvram_nmatch(std::string_view value, fmt::format_string<A...> f, A &&...a) {
    return nvram_match(fmt::format(f, std::forward<A>(a)...), value);
}

bool nvram_exists(std::string_view key);
bool nvram_empty(std::string_view key);
// word is one of the value's blank-separated words
bool nvhas(std::string_view key, std::string_view word);

// The whole store, sorted by key.
std::vector<std::pair<std::string, std::string>> nvram_getall();
// Size in bytes of the nvram_getall_buf() image: "key=value\0" ... "\0".
size_t nvram_size();
// The whole store as consecutive "key=value\0" strings ended by an empty string; returns 0, or -1
// when it does not fit in size bytes.
int nvram_getall_buf(char *buf, size_t size);
// Room left for keys and values in the running store, in bytes (an estimate: unused map pages).
size_t nvram_space_left();

// --- writing -------------------------------------------------------------------------------------
int nvram_set(std::string_view key, std::string_view value);
int nvram_seti(std::string_view key, int value);
template <typename... A>
int nvram_nset(std::string_view value, fmt::format_string<A...> f, A &&...a) {
    return nvram_set(fmt::format(f, std::forward<A>(a)...), value);
}
template <typename... A>
int nvram_nseti(int value, fmt::format_string<A...> f, A &&...a) {
    return nvram_seti(fmt::format(f, std::forward<A>(a)...), value);
}
int nvram_unset(std::string_view key);        // -1 (ENOENT) when the key was not set
int nvram_safe_unset(std::string_view key);   // a missing key is no error
int nvram_clear();                            // empties the store (not the change records)
// Several writes in one transaction; all or nothing.
int nvram_set_many(const std::vector<std::pair<std::string, std::string>> &kv);

// Makes the running store survive a reboot before returning: the committed file is replaced
// atomically (written beside it, synced, renamed, directory synced).
int nvram_commit();
// The same, in a detached child, without making the caller wait.
int nvram_async_commit();
// Replaces the store's contents with those of a backup file written by nvram_backup().
int nvram_restore(const std::string &path, int flags = 0);
// Writes the store to path in the committed-file format (a backup), mode 0600.
int nvram_backup(const std::string &path);

// true when the key can be stored and read back: not empty, at most NVRAM_KEY_MAX bytes, no '=',
// newline or NUL
bool nvram_valid_key(std::string_view key);

// --- values to files -----------------------------------------------------------------------------
// write the value of key to a file (created with mode 0644; a caller that writes a secret makes the
// file itself); 0, or -1 when the file cannot be written
int writenvram(std::string_view key, const std::string &path);
int nvram2file(std::string_view key, const std::string &path);
int write_nvram(const std::string &path, std::string_view key);   // note the order
int fwritenvram(std::string_view key, FILE *stream);

// --- change tracking -----------------------------------------------------------------------------
// nonzero when a listed key's value differs from the one recorded by the previous call with the
// same list, or none is recorded; records the current values in every case.
int nvram_states(std::string_view keylist);
// forgets the record of that list, so that the next nvram_states() of it is nonzero
void nvram_delstates(std::string_view keylist);
// nonzero when the key changed since the previous call for that key (or this is the first call);
// kept apart from the nvram_states() records
int nvram_state_change(std::string_view key);

// Where the store lives (environment overrides, else the built-in defaults).
std::string nvram_running_dir();
std::string nvram_commit_file();
