// The configuration store on LMDB.
//
// Running store: one LMDB environment in nvram_running_dir() (files data.mdb and lock.mdb), with two
// named databases: "keys" holds the configuration, "records" holds everything that is not a key (the
// change records of nvram_states()/nvram_state_change() and the marker that says the committed copy
// was imported). LMDB serialises writers across processes and readers see every committed write at
// once, so concurrent processes lose nothing. The environment is opened once per process, the first
// time the store is used, and kept for the life of the process; a forked child opens its own.
//
// Committed copy (and backups): one file, written whole and renamed over the old one:
//   "SMNV"  magic                        4 bytes
//   version (1)                          u32
//   number of records                    u32
//   records: key length, key bytes, value length, value bytes    (u32 lengths)
//   CRC-32 of all bytes before it        u32
// Every integer is little-endian on every architecture (platform/byteorder.h), so a file committed on
// one router reads on any other. A file that does not parse to its last byte with a matching checksum
// is refused as a whole.
#include "platform/nvram.h"
#include "platform/paths.h"

#include "platform/files.h"

#include "platform/byteorder.h"

#include <lmdb.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef SM_NVRAM_DIR
#define SM_NVRAM_DIR "/tmp/nvram"
#endif
#ifndef SM_NVRAM_COMMIT_FILE
#define SM_NVRAM_COMMIT_FILE "/etc/nvram/nvram.bin"
#endif

namespace {

// Address space is scarce on the 32-bit target: the map is reserved, not allocated, and a typical
// store is well under 1 MiB.
constexpr size_t kMapSize = size_t{32} << 20;
// Reader slots in the lock file (one per process that reads at the same time).
constexpr unsigned kMaxReaders = 510;
// The largest image file accepted (a committed copy, a backup from a USB stick).
constexpr size_t kMaxImage = kMapSize;

// Namespaces of the records database (the first byte of a record's key).
constexpr char kNsStates = 's';         // nvram_states: 's' + key list
constexpr char kNsStatesHashed = 'S';   // the same for a list too long for an LMDB key
constexpr char kNsChange = 'c';         // nvram_state_change: 'c' + key
constexpr char kNsChangeHashed = 'C';
constexpr std::string_view kImportedMarker = "m" "imported";

// A transaction function returns 0 to commit, kNothing to end without writing (not an error), or an
// errno value or LMDB code to abort.
constexpr int kNothing = INT_MAX;

// Messages are joined by hand rather than through fmt::format: the general formatter brings its
// floating-point and locale code (and libm) into the `nvram` command, which starts hundreds of times
// per boot; measured, that is a fifth of the run.
template <typename... A>
std::string join(const A &...parts) {
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

// To standard error and the system log (messages name paths and reasons, never values).
template <typename... A>
void log_error(const A &...parts) {
    std::string line = join("nvram: ", parts..., "\n");
    ssize_t r = write(2, line.data(), line.size());
    (void)r;
    syslog(LOG_ERR, "%.*s", static_cast<int>(line.size() - 1), line.c_str());
}

int to_errno(int rc) {
    if (rc > 0) return rc;
    switch (rc) {
    case MDB_MAP_FULL: return ENOSPC;
    case MDB_BAD_VALSIZE: return EINVAL;
    case MDB_NOTFOUND: return ENOENT;
    case MDB_READERS_FULL: return EAGAIN;
    default: return EIO;
    }
}

MDB_val as_val(std::string_view s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }
std::string_view as_view(const MDB_val &v) { return {static_cast<const char *>(v.mv_data), v.mv_size}; }

// NVRAM_DIR names the store itself; without it the build's default lies under the root of fixed paths
const char *running_dir_cstr() {
    const char *d = getenv("NVRAM_DIR");
    if (d && *d) return d;
    if (sys_root().empty()) return SM_NVRAM_DIR;
    static std::string under_root;
    under_root = sys_path(SM_NVRAM_DIR);
    return under_root.c_str();
}

// --- image format --------------------------------------------------------------------------------

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

uint32_t crc32(std::string_view data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

constexpr std::string_view kMagic = "SMNV";
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 12;   // magic, version, count
constexpr size_t kTrailerSize = 4;   // checksum

void put_u32(std::string &out, uint32_t v) { append_le(out, v); }
void set_u32(std::string &out, size_t at, uint32_t v) { store_le(out.data() + at, v); }
uint32_t get_u32(std::string_view in, size_t at) { return load_le<uint32_t>(in.data() + at); }
void put_bytes(std::string &out, std::string_view s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

struct ImageWriter {
    std::string out;
    uint32_t count = 0;
    ImageWriter() {
        out.append(kMagic);
        put_u32(out, kVersion);
        put_u32(out, 0);
    }
    void add(std::string_view key, std::string_view value) {
        put_bytes(out, key);
        put_bytes(out, value);
        ++count;
    }
    std::string finish() {
        set_u32(out, 8, count);
        put_u32(out, crc32(out));
        return std::move(out);
    }
};

// Parses a whole image; on failure returns false with a reason and leaves out empty.
bool decode_image(std::string_view in, std::vector<std::pair<std::string, std::string>> &out,
                  const char **why) {
    out.clear();
    if (in.size() < kHeaderSize + kTrailerSize || in.substr(0, 4) != kMagic) {
        *why = "not a store image";
        return false;
    }
    if (get_u32(in, 4) != kVersion) {
        *why = "unknown version";
        return false;
    }
    std::string_view body = in.substr(0, in.size() - kTrailerSize);
    if (crc32(body) != get_u32(in, body.size())) {
        *why = "checksum mismatch (damaged or truncated)";
        return false;
    }
    uint32_t count = get_u32(in, 8);
    size_t pos = kHeaderSize;
    auto field = [&](std::string_view &f) {
        if (body.size() - pos < 4) return false;
        uint32_t len = get_u32(body, pos);
        pos += 4;
        if (len > body.size() - pos) return false;
        f = body.substr(pos, len);
        pos += len;
        return true;
    };
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view k, v;
        if (!field(k) || !field(v)) {
            *why = "record runs past the end";
            out.clear();
            return false;
        }
        if (!nvram_valid_key(k)) {
            *why = "invalid key";
            out.clear();
            return false;
        }
        out.emplace_back(k, v);
    }
    if (pos != body.size()) {
        *why = "trailing bytes after the last record";
        out.clear();
        return false;
    }
    return true;
}

// --- the environment -----------------------------------------------------------------------------

struct Store {
    MDB_env *env;
    MDB_txn *rtxn;   // read transaction kept for reuse, reset between calls
    MDB_dbi keys, recs;
    pid_t pid;       // the process that opened env: a forked child must open its own
    char *dir;       // the directory env was opened on
    bool exit_hook;
    bool complained;
};
constinit Store g{};

// Gives the reader slot back at exit, so that short-lived processes do not fill the reader table.
void release_at_exit() {
    if (g.env && g.pid == getpid() && g.rtxn) {
        mdb_txn_abort(g.rtxn);
        g.rtxn = nullptr;
    }
}

void close_store() {
    // After a fork the handles belong to the parent: they are dropped, never used or closed.
    if (g.env && g.pid == getpid()) {
        if (g.rtxn) mdb_txn_abort(g.rtxn);
        mdb_env_close(g.env);
    }
    g.env = nullptr;
    g.rtxn = nullptr;
    free(g.dir);
    g.dir = nullptr;
}

int begin_txn(unsigned flags, MDB_txn **t) {
    int rc = mdb_txn_begin(g.env, nullptr, flags, t);
    if (rc == MDB_MAP_RESIZED) {   // another process grew the map
        mdb_env_set_mapsize(g.env, 0);
        rc = mdb_txn_begin(g.env, nullptr, flags, t);
    } else if (rc == MDB_READERS_FULL) {   // slots of killed processes
        int dead = 0;
        mdb_reader_check(g.env, &dead);
        rc = mdb_txn_begin(g.env, nullptr, flags, t);
    }
    return rc;
}

// Loads the committed copy into a store that was never loaded (inside the caller's write txn).
int import_committed(MDB_txn *t) {
    std::string path = nvram_commit_file();
    std::string data;
    if (!read_file_max(path, data, kMaxImage)) {
        if (errno != ENOENT) log_error("cannot read committed copy ", path, ": ", strerror(errno));
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> kv;
    const char *why = "";
    if (!decode_image(data, kv, &why)) {
        log_error("committed copy ", path, " ignored: ", why);
        return 0;
    }
    for (auto &[k, v] : kv) {
        MDB_val mk = as_val(k), mv = as_val(v);
        if (int rc = mdb_put(t, g.keys, &mk, &mv, 0)) return rc;
    }
    return 0;
}

// Opens the databases; the first process on a fresh store creates them and imports the committed
// copy. The check and the import run in one write transaction, so that exactly one process imports.
int attach() {
    MDB_txn *t;
    int rc = begin_txn(MDB_RDONLY, &t);
    if (rc) return rc;
    rc = mdb_dbi_open(t, "keys", 0, &g.keys);
    if (rc == 0) rc = mdb_dbi_open(t, "records", 0, &g.recs);
    if (rc == 0) {
        MDB_val k = as_val(kImportedMarker), v;
        bool loaded = mdb_get(t, g.recs, &k, &v) == 0;
        rc = mdb_txn_commit(t);   // keeps the database handles
        if (rc || loaded) return rc;
    } else {
        mdb_txn_abort(t);
        if (rc != MDB_NOTFOUND) return rc;
    }
    rc = begin_txn(0, &t);
    if (rc) return rc;
    rc = mdb_dbi_open(t, "keys", MDB_CREATE, &g.keys);
    if (rc == 0) rc = mdb_dbi_open(t, "records", MDB_CREATE, &g.recs);
    if (rc == 0) {
        MDB_val k = as_val(kImportedMarker), v;
        rc = mdb_get(t, g.recs, &k, &v);
        if (rc == MDB_NOTFOUND) {
            rc = import_committed(t);
            v = as_val("1");
            if (rc == 0) rc = mdb_put(t, g.recs, &k, &v, 0);
        }
    }
    if (rc == 0) return mdb_txn_commit(t);
    mdb_txn_abort(t);
    return rc;
}

bool open_store() {
    const char *dir = running_dir_cstr();
    if (g.env) {
        if (g.pid == getpid() && strcmp(g.dir, dir) == 0) return true;
        close_store();
    }
    int rc = 0;
    MDB_env *env = nullptr;
    if (!private_dir(dir)) {
        rc = errno;
    } else if ((rc = mdb_env_create(&env)) == 0) {
        mdb_env_set_maxdbs(env, 2);
        mdb_env_set_mapsize(env, kMapSize);
        mdb_env_set_maxreaders(env, kMaxReaders);
        // The running store is rebuilt from the committed copy at boot: no syncs needed.
        rc = mdb_env_open(env, dir, MDB_NOSYNC | MDB_NOTLS, 0600);
        if (rc) mdb_env_close(env);
    }
    if (rc == 0) {
        g.env = env;
        g.pid = getpid();
        g.dir = strdup(dir);
        if (!g.exit_hook) g.exit_hook = atexit(release_at_exit) == 0;
        rc = attach();
        if (rc) close_store();
    }
    if (rc) {
        if (!g.complained) {
            g.complained = true;
            log_error("cannot open the store in ", dir, ": ", rc > 0 ? strerror(rc) : mdb_strerror(rc));
        }
        errno = to_errno(rc);
        return false;
    }
    return true;
}

// Runs f(txn) in a read transaction; false when the store cannot be opened.
template <typename F>
bool with_read(F &&f) {
    if (!open_store()) return false;
    if (g.rtxn && mdb_txn_renew(g.rtxn) != 0) {
        mdb_txn_abort(g.rtxn);
        g.rtxn = nullptr;
    }
    if (!g.rtxn) {
        int rc = begin_txn(MDB_RDONLY, &g.rtxn);
        if (rc) {
            g.rtxn = nullptr;
            errno = to_errno(rc);
            return false;
        }
    }
    f(g.rtxn);
    mdb_txn_reset(g.rtxn);
    return true;
}

// Runs f(txn) in a write transaction (see kNothing); 0, or -1 with errno set.
template <typename F>
int with_write(F &&f) {
    if (!open_store()) return -1;
    for (int attempt = 0;; ++attempt) {
        MDB_txn *t;
        int rc = begin_txn(0, &t);
        if (rc == 0) {
            rc = f(t);
            if (rc == 0) {
                rc = mdb_txn_commit(t);
            } else {
                mdb_txn_abort(t);
                if (rc == kNothing) rc = 0;
            }
        }
        if (rc == 0) return 0;
        int dead = 0;
        // Pages pinned by readers that were killed are only freed once their slots are cleared.
        if (rc == MDB_MAP_FULL && attempt == 0 && mdb_reader_check(g.env, &dead) == 0 && dead > 0) continue;
        errno = to_errno(rc);
        return -1;
    }
}

bool lookup(std::string_view key, std::string *out) {
    bool found = false;
    if (key.empty() || key.size() > NVRAM_KEY_MAX) return false;
    with_read([&](MDB_txn *t) {
        MDB_val k = as_val(key), v;
        if (mdb_get(t, g.keys, &k, &v) == 0) {
            found = true;
            if (out) out->assign(as_view(v));
        }
    });
    return found;
}

int put_key(MDB_txn *t, std::string_view key, std::string_view value) {
    MDB_val k = as_val(key), v = as_val(value);
    return mdb_put(t, g.keys, &k, &v, 0);
}

template <typename F>
void each_key(MDB_txn *t, F &&f) {
    MDB_cursor *c;
    if (mdb_cursor_open(t, g.keys, &c) != 0) return;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
        f(as_view(k), as_view(v));
    mdb_cursor_close(c);
}

// Leading decimal integer (after blanks, with sign), clamped to int; 0 when there is none.
int parse_int(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (neg) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <typename F>
void each_word(std::string_view s, F &&f) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_blank(s[j])) ++j;
        if (j > i) f(s.substr(i, j - i));
        i = j;
    }
}

// --- change records ------------------------------------------------------------------------------

// 128-bit FNV-1a (two 64-bit lanes), for record names too long to be LMDB keys; the full name is
// kept in the record and compared, so a collision costs only a spurious "changed".
std::string name_hash(std::string_view s) {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : s) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ (c + 0x5bu)) * 0x100000001b3ull;
    }
    std::string out;
    append_le(out, a);
    append_le(out, b);
    return out;
}

struct RecordName {
    std::string key;      // key in the records database
    std::string prefix;   // what the stored record starts with (the full name when hashed)
};

RecordName record_name(char ns, char ns_hashed, std::string_view name) {
    RecordName r;
    if (1 + name.size() <= NVRAM_KEY_MAX) {
        r.key.reserve(1 + name.size());
        r.key += ns;
        r.key.append(name);
    } else {
        r.key = ns_hashed + name_hash(name);
        put_bytes(r.prefix, name);
    }
    return r;
}

// The current values of keys, unambiguously: per key, its length and bytes, or 0xFFFFFFFF when
// unset (so that unset and empty differ).
std::string current_values(MDB_txn *t, const std::vector<std::string_view> &keys, std::string prefix) {
    std::string rec = std::move(prefix);
    put_u32(rec, static_cast<uint32_t>(keys.size()));
    for (std::string_view key : keys) {
        MDB_val k = as_val(key), v;
        if (!key.empty() && key.size() <= NVRAM_KEY_MAX && mdb_get(t, g.keys, &k, &v) == 0) put_bytes(rec, as_view(v));
        else put_u32(rec, 0xFFFFFFFFu);
    }
    return rec;
}

bool record_matches(MDB_txn *t, const RecordName &name, const std::string &rec) {
    MDB_val k = as_val(name.key), v;
    return mdb_get(t, g.recs, &k, &v) == 0 && as_view(v) == rec;
}

// Nonzero when the values of keys differ from the record (or there is none); records them.
int check_and_record(const RecordName &name, const std::vector<std::string_view> &keys) {
    bool same = false;
    if (!with_read([&](MDB_txn *t) { same = record_matches(t, name, current_values(t, keys, name.prefix)); }))
        return 1;
    if (same) return 0;
    // Re-checked under the write lock: of several processes that see one change, one reports it.
    int changed = 1;
    with_write([&](MDB_txn *t) {
        std::string rec = current_values(t, keys, name.prefix);
        if (record_matches(t, name, rec)) {
            changed = 0;
            return kNothing;
        }
        MDB_val k = as_val(name.key), v = as_val(rec);
        return mdb_put(t, g.recs, &k, &v, 0);
    });
    return changed;
}

std::string snapshot_image() {
    ImageWriter w;
    bool ok = with_read([&](MDB_txn *t) { each_key(t, [&](std::string_view k, std::string_view v) { w.add(k, v); }); });
    return ok ? w.finish() : std::string();
}

}  // namespace

// --- locations -----------------------------------------------------------------------------------

std::string nvram_running_dir() { return running_dir_cstr(); }

std::string nvram_commit_file() {
    const char *f = getenv("NVRAM_COMMIT_FILE");
    return f && *f ? f : sys_path(SM_NVRAM_COMMIT_FILE);
}

bool nvram_valid_key(std::string_view key) {
    return !key.empty() && key.size() <= NVRAM_KEY_MAX && key.find_first_of(std::string_view("=\n\0", 3)) == std::string_view::npos;
}

// --- reading -------------------------------------------------------------------------------------

std::optional<std::string> nvram_get(std::string_view key) {
    std::string v;
    if (!lookup(key, &v)) return std::nullopt;
    return v;
}

std::string nvram_safe_get(std::string_view key) {
    std::string v;
    lookup(key, &v);
    return v;
}

std::string nvram_default_get(std::string_view key, std::string_view def) {
    std::string v;
    if (lookup(key, &v)) return v;
    v.assign(def);
    if (!nvram_valid_key(key)) return v;
    // Stored only when still unset: a value another process set meanwhile wins and is returned.
    with_write([&](MDB_txn *t) {
        MDB_val k = as_val(key), d = as_val(def);
        int rc = mdb_put(t, g.keys, &k, &d, MDB_NOOVERWRITE);
        if (rc == MDB_KEYEXIST) {
            v.assign(as_view(d));
            return kNothing;
        }
        return rc;
    });
    return v;
}

std::string nvram_prefix_get(std::string_view suffix, std::string_view prefix) {
    std::string key;
    key.reserve(prefix.size() + 1 + suffix.size());
    key.append(prefix).append("_").append(suffix);
    return nvram_safe_get(key);
}

int nvram_geti(std::string_view key) { return parse_int(nvram_safe_get(key)); }

int nvram_default_geti(std::string_view key, int def) {
    return parse_int(nvram_default_get(key, fmt::format_int(def).str()));
}

bool nvram_match(std::string_view key, std::string_view value) { return nvram_safe_get(key) == value; }
bool nvram_invmatch(std::string_view key, std::string_view value) { return !nvram_match(key, value); }
bool nvram_default_match(std::string_view key, std::string_view value, std::string_view def) {
    return nvram_default_get(key, def) == value;
}

bool nvram_matchi(std::string_view key, int value) {
    std::string v;
    return lookup(key, &v) && parse_int(v) == value;
}
bool nvram_invmatchi(std::string_view key, int value) { return !nvram_matchi(key, value); }
bool nvram_default_matchi(std::string_view key, int value, int def) { return nvram_default_geti(key, def) == value; }

bool nvram_exists(std::string_view key) { return lookup(key, nullptr); }
bool nvram_empty(std::string_view key) { return nvram_safe_get(key).empty(); }

bool nvhas(std::string_view key, std::string_view word) {
    std::string v = nvram_safe_get(key);
    bool found = false;
    each_word(v, [&](std::string_view w) { found = found || w == word; });
    return found;
}

std::vector<std::pair<std::string, std::string>> nvram_getall() {
    std::vector<std::pair<std::string, std::string>> all;
    with_read([&](MDB_txn *t) { each_key(t, [&](std::string_view k, std::string_view v) { all.emplace_back(k, v); }); });
    return all;
}

size_t nvram_size() {
    size_t n = 1;
    with_read([&](MDB_txn *t) { each_key(t, [&](std::string_view k, std::string_view v) { n += k.size() + v.size() + 2; }); });
    return n;
}

int nvram_getall_buf(char *buf, size_t size) {
    size_t pos = 0;
    bool fits = buf && size > 0;
    with_read([&](MDB_txn *t) {
        each_key(t, [&](std::string_view k, std::string_view v) {
            if (!fits || size - pos < k.size() + v.size() + 3) {
                fits = false;
                return;
            }
            memcpy(buf + pos, k.data(), k.size());
            pos += k.size();
            buf[pos++] = '=';
            memcpy(buf + pos, v.data(), v.size());
            pos += v.size();
            buf[pos++] = '\0';
        });
    });
    if (!fits) {
        errno = ENOSPC;
        return -1;
    }
    buf[pos] = '\0';
    return 0;
}

size_t nvram_space_left() {
    size_t left = 0;
    with_read([&](MDB_txn *) {
        MDB_envinfo info;
        MDB_stat st;
        if (mdb_env_info(g.env, &info) != 0 || mdb_env_stat(g.env, &st) != 0) return;
        size_t used = (static_cast<size_t>(info.me_last_pgno) + 1) * st.ms_psize;
        left = info.me_mapsize > used ? info.me_mapsize - used : 0;
    });
    return left;
}

// --- writing -------------------------------------------------------------------------------------

int nvram_set(std::string_view key, std::string_view value) {
    if (!nvram_valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    return with_write([&](MDB_txn *t) { return put_key(t, key, value); });
}

int nvram_seti(std::string_view key, int value) { return nvram_set(key, fmt::format_int(value).c_str()); }

int nvram_set_many(const std::vector<std::pair<std::string, std::string>> &kv) {
    for (auto &[k, v] : kv) {
        if (!nvram_valid_key(k)) {
            errno = EINVAL;
            return -1;
        }
    }
    return with_write([&](MDB_txn *t) {
        for (auto &[k, v] : kv)
            if (int rc = put_key(t, k, v)) return rc;
        return 0;
    });
}

int nvram_unset(std::string_view key) {
    if (!nvram_valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    return with_write([&](MDB_txn *t) {
        MDB_val k = as_val(key);
        return mdb_del(t, g.keys, &k, nullptr);
    });
}

int nvram_safe_unset(std::string_view key) {
    if (nvram_unset(key) == 0) return 0;
    return errno == ENOENT ? 0 : -1;
}

int nvram_clear() {
    return with_write([&](MDB_txn *t) { return mdb_drop(t, g.keys, 0); });
}

int nvram_commit() {
    // Committers take turns (a lock on the running store's directory), so that a commit that took
    // an older snapshot can never rename its file over a newer one.
    if (!open_store()) return -1;
    int lock = open(g.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return -1;
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string image = snapshot_image();
    std::string path = nvram_commit_file();
    bool ok = !image.empty() && replace_file(path, image, true);
    int e = errno;
    close(lock);
    if (!ok) {
        log_error("commit to ", path, " failed: ", strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

int nvram_async_commit() {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Double fork: the committer is adopted by init and never becomes the caller's zombie. It
        // holds none of the caller's descriptors, so a caller read through a pipe ends at once.
        setsid();
        pid_t committer = fork();
        if (committer != 0) _exit(committer < 0 ? 1 : 0);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) close(fd);   // the caller's store handles are dropped too
        _exit(nvram_commit() == 0 ? 0 : 1);
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int nvram_restore(const std::string &path, int) {
    std::string data;
    if (!read_file_max(path, data, kMaxImage)) {
        int e = errno;
        log_error("cannot read ", path, ": ", strerror(e));
        errno = e;
        return -1;
    }
    std::vector<std::pair<std::string, std::string>> kv;
    const char *why = "";
    if (!decode_image(data, kv, &why)) {
        log_error(path, " not restored: ", why);
        errno = EINVAL;
        return -1;
    }
    return with_write([&](MDB_txn *t) {
        if (int rc = mdb_drop(t, g.keys, 0)) return rc;
        for (auto &[k, v] : kv)
            if (int rc = put_key(t, k, v)) return rc;
        return 0;
    });
}

int nvram_backup(const std::string &path) {
    std::string image = snapshot_image();
    if (image.empty()) return -1;
    return replace_file(path, image, false) ? 0 : -1;
}

// --- values to files -----------------------------------------------------------------------------

int writenvram(std::string_view key, const std::string &path) {
    // through a file of our own: a planted link is not followed, and a file of another user (or a
    // second name of some other file) is replaced rather than written into
    return write_file(path, nvram_safe_get(key));
}

int nvram2file(std::string_view key, const std::string &path) { return writenvram(key, path); }
int write_nvram(const std::string &path, std::string_view key) { return writenvram(key, path); }

int fwritenvram(std::string_view key, FILE *stream) {
    if (!stream) return -1;
    std::string v = nvram_safe_get(key);
    if (!v.empty() && fwrite(v.data(), 1, v.size(), stream) != v.size()) return -1;
    return ferror(stream) ? -1 : 0;
}

// --- change tracking -----------------------------------------------------------------------------

int nvram_states(std::string_view keylist) {
    std::vector<std::string_view> keys;
    each_word(keylist, [&](std::string_view w) { keys.push_back(w); });
    return check_and_record(record_name(kNsStates, kNsStatesHashed, keylist), keys);
}

void nvram_delstates(std::string_view keylist) {
    RecordName name = record_name(kNsStates, kNsStatesHashed, keylist);
    with_write([&](MDB_txn *t) {
        MDB_val k = as_val(name.key);
        int rc = mdb_del(t, g.recs, &k, nullptr);
        return rc == MDB_NOTFOUND ? kNothing : rc;
    });
}

int nvram_state_change(std::string_view key) {
    return check_and_record(record_name(kNsChange, kNsChangeHashed, key), {key});
}
