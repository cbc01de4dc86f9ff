// Files: reading, writing through files of our own (the fixed paths live in world-writable
// directories), directories we can trust, links put in place in one step, files replaced whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

bool f_exists(const std::string &path);
bool d_exists(const std::string &path);
// Whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// A whole regular file of at most limit bytes into out; false (errno set: EINVAL for no regular
// file, EFBIG for a larger one) and out empty otherwise.
bool read_file_max(const std::string &path, std::string &out, size_t limit);
// First line of a file without its newline.
std::string read_line(const std::string &path);
// Writes all of data to the descriptor (retrying short writes); false on an error.
bool write_all(int fd, std::string_view data);
// Writes a file anew (O_NOFOLLOW: a planted link is not followed; a file of another user or with a
// second name is replaced, not written into). Returns 0 or -1.
int write_file(const std::string &path, std::string_view data, mode_t mode = 0644);
int append_file(const std::string &path, std::string_view data, mode_t mode = 0644);
// Writes a file safely under a world-writable directory: unlinks what is there, creates it with
// O_EXCL|O_NOFOLLOW at the given mode (so a secret file is never readable, a script never
// redirected) and writes the data.
int write_file_excl(const std::string &path, std::string_view data, mode_t mode);
// Replaces path with data so that a crash at any moment leaves the old or the new file complete
// (a private temporary file beside it, synced and renamed over it; the directory is created 0700
// when missing). With unchanged_ok, a file that already holds data is left alone.
bool replace_file(const std::string &path, std::string_view data, bool unchanged_ok);
// Creates the directory and its parents; every component must be a directory of ours or root's,
// sticky where others may write; another user's directory where ours belongs is moved aside.
int mkdir_p(const std::string &path, mode_t mode = 0755);
// A directory only we (or root) may change: created 0700 when missing; false (EPERM) when it is
// a link, another user's, or others may write in it.
bool private_dir(const char *dir);
// A regular file (not a link) of this user that nobody else may write: one we may run or trust.
bool own_file(const std::string &path);
// Puts a symbolic link to target at path in one step (replacing what was there); 0 or -1 (errno).
int link_into_place(const char *target, const std::string &path);
// The configuration file to hand to a daemon: "/jffs/etc/<service>/<name>" when the user keeps
// one there, else "/tmp/<service>/<name>".
std::string getdefaultconfig(std::string_view service, std::string_view name);
