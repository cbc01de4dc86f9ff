// The configuration store: values round-trip, refused keys, change records, commit and import,
// damaged files, concurrent writers and killed committers.
#include "platform/nvram.h"

#include "emulated.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

namespace {

// Exercises the configuration store through its public calls, with real files and forked
// processes. The StoreTest fixture points two environment variables at a fresh temporary root, one
// for the running store and one for the committed copy. Calling reboot switches to an empty
// running store, so whatever is read afterwards must have come from the committed copy. Children
// report through their exit status, since a failed expectation in a forked process would not reach
// the parent.
std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_all(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// lstat looks at the path itself, so a symbolic link would show its own mode and not that of its
// target.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Waits again when a signal interrupts the call. The raw status is 0 just when the child exited
// with code 0, so comparing with 0 also catches a child that was killed.
int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// Every test gets its own running store and committed copy under a fresh temporary directory.
class StoreTest : public ::testing::Test {
protected:
    // The directory of commit_file is not created here; the first commit has to make it.
    std::string root, commit_file;

    void SetUp() override {
        char tmpl[] = "/tmp/nvram_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        commit_file = root + "/etc/nvram/nvram.bin";
        // Both variables are saved before either is changed, so TearDown can put back what the
        // test run was started with.
        save("NVRAM_DIR", saved_dir_);
        save("NVRAM_COMMIT_FILE", saved_commit_);
        setenv("NVRAM_COMMIT_FILE", commit_file.c_str(), 1);
        reboot();
    }
    void TearDown() override {
        restore("NVRAM_DIR", saved_dir_);
        restore("NVRAM_COMMIT_FILE", saved_commit_);
        std::filesystem::remove_all(root);
    }
    // A new, empty running store beside the same committed copy, as after a reboot.
    void reboot() {
        // The counter gives each boot a directory name not used before in this test (run1, run2
        // and so on). The earlier ones stay until TearDown removes the root.
        run_dir_ = root + "/run" + std::to_string(++boots_);
        setenv("NVRAM_DIR", run_dir_.c_str(), 1);
    }
    const std::string &run_dir() const { return run_dir_; }

private:
    std::string run_dir_;
    int boots_ = 0;
    // An empty optional means that the variable was not set, and restore then unsets it instead of
    // leaving an empty value.
    std::optional<std::string> saved_dir_, saved_commit_;
    static void save(const char *name, std::optional<std::string> &to) {
        if (const char *v = getenv(name)) to = v;
    }
    static void restore(const char *name, const std::optional<std::string> &from) {
        if (from) setenv(name, from->c_str(), 1);
        else unsetenv(name);
    }
};

// The same seed gives the same bytes on every run, so a value can be checked later without a
// stored copy. The bytes may include NUL.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

TEST_F(StoreTest, OddValuesRoundTripThroughStoreAndCommittedCopy) {
    std::string all_bytes;
    // Masking the counter runs through all 256 byte values twice, so NUL occurs inside the value
    // and not just at its start.
    for (int i = 0; i < 512; ++i) all_bytes += static_cast<char>(i & 0xFF);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"empty", ""},
        {"newlines", "#!/bin/sh\necho one\n\necho two\n"},
        {"equals", "a=b==c="},
        {"binary", all_bytes},
        {"blanks", "  lead and trail  "},
        {"64k", pattern(64 * 1024, 1)},
        {"1m", pattern(1024 * 1024, 2)},
    };
    for (auto &[k, v] : values) ASSERT_EQ(nvram_set(k, v), 0) << k;
    auto check = [&](const char *when) {
        for (auto &[k, v] : values) {
            EXPECT_EQ(nvram_safe_get(k), v) << k << " " << when;
            EXPECT_TRUE(nvram_exists(k)) << k << " " << when;
        }
        // The count shows that nothing was added to the store besides the values set here.
        EXPECT_EQ(nvram_getall().size(), values.size()) << when;
    };
    check("in the running store");
    EXPECT_EQ(mode_of(run_dir()), 0700u);
    EXPECT_EQ(mode_of(run_dir() + "/data.mdb"), 0600u);

    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(mode_of(commit_file), 0600u);
    EXPECT_EQ(mode_of(root + "/etc/nvram"), 0700u);
    reboot();
    check("after import of the committed copy");
}

TEST_F(StoreTest, KeysThatCannotRoundTripAreRefusedAndNothingIsStored) {
    // The explicit length of 3 keeps the NUL inside the key; built from the literal alone, the
    // string would end at "a".
    const std::vector<std::string> bad = {"", "a=b", "=", "a\nb", "\n", std::string("a\0b", 3),
                                          std::string(NVRAM_KEY_MAX + 1, 'k')};
    for (const auto &k : bad) {
        errno = 0;
        EXPECT_EQ(nvram_set(k, "v"), -1) << k;
        EXPECT_EQ(errno, EINVAL) << k;
        EXPECT_FALSE(nvram_valid_key(k));
        // One bad key refuses the whole batch. That "good" was not stored either is seen after the
        // loop, where the store must still be empty.
        EXPECT_EQ(nvram_set_many({{"good", "1"}, {k, "v"}}), -1);
        EXPECT_EQ(nvram_default_get(k, "def"), "def");
        EXPECT_EQ(nvram_safe_get(k), "");
    }
    EXPECT_TRUE(nvram_getall().empty());
    // The limit is inclusive: NVRAM_KEY_MAX characters are accepted, and one more was refused
    // above.
    std::string longest(NVRAM_KEY_MAX, 'k');
    EXPECT_EQ(nvram_set(longest, "v"), 0);
    EXPECT_EQ(nvram_safe_get(longest), "v");
}

TEST_F(StoreTest, ReadersOfUnsetDefaultedAndNumericKeys) {
    EXPECT_EQ(nvram_safe_get("nokey"), "");
    EXPECT_FALSE(nvram_get("nokey").has_value());
    EXPECT_TRUE(nvram_empty("nokey"));
    EXPECT_FALSE(nvram_matchi("nokey", 0));   // an unset key equals no integer
    EXPECT_TRUE(nvram_invmatchi("nokey", 0));
    EXPECT_EQ(nvram_geti("nokey"), 0);

    // Leading blanks and a sign are accepted, reading stops at the first character that is not a
    // digit, and numbers beyond the range of int are held at its ends.
    const std::vector<std::pair<std::string, int>> ints = {
        {"42", 42}, {"-7", -7}, {"+3", 3}, {" 5", 5}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
    for (auto &[v, n] : ints) {
        nvram_set("n", v);
        EXPECT_EQ(nvram_geti("n"), n) << v;
        // Text without a number matches 0 once the key is set, unlike an unset key, which matches
        // no integer.
        EXPECT_TRUE(nvram_matchi("n", n)) << v;
    }

    // a default is stored for an unset key only
    EXPECT_EQ(nvram_default_get("d", "dflt"), "dflt");
    EXPECT_EQ(nvram_safe_get("d"), "dflt");
    // An empty value counts as set, so the default is neither returned nor stored.
    nvram_set("e", "");
    EXPECT_EQ(nvram_default_get("e", "dflt"), "");
    EXPECT_EQ(nvram_default_geti("di", 7), 7);
    EXPECT_EQ(nvram_safe_get("di"), "7");
    EXPECT_TRUE(nvram_default_matchi("dm", 3, 3));
    EXPECT_TRUE(nvram_default_match("dn", "x", "x"));

    nvram_set("wlan0_mode", "ap");
    EXPECT_EQ(nvram_prefix_get("mode", "wlan0"), "ap");
    EXPECT_EQ(nvram_nget("{}_mode", "wlan0"), "ap");
    EXPECT_TRUE(nvram_nmatch("ap", "wlan{}_mode", 0));
    // Runs of blanks and tabs both separate words, and a word has to match whole: "wlan" is not
    // found although three entries begin with it.
    nvram_set("list", "wlan0  wlan0.1\twlan1");
    EXPECT_TRUE(nvhas("list", "wlan0.1"));
    EXPECT_FALSE(nvhas("list", "wlan"));
    EXPECT_FALSE(nvhas("list", ""));
}

TEST_F(StoreTest, UnsetClearAndWholeStoreImage) {
    errno = 0;
    EXPECT_EQ(nvram_unset("missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nvram_safe_unset("missing"), 0);

    nvram_set("b", "2");
    nvram_set("a", "1");
    auto all = nvram_getall();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"a", "1"}));   // sorted by key
    // Each pair ends with a NUL and one more closes the image: 4 + 4 + 1 = 9 bytes. The length is
    // given because the text contains NULs.
    const std::string image("a=1\0b=2\0\0", 9);
    ASSERT_EQ(nvram_size(), image.size());
    std::string buf(image.size(), 'x');
    EXPECT_EQ(nvram_getall_buf(buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, image);
    // A buffer one byte too short is refused, so callers need the full nvram_size().
    EXPECT_EQ(nvram_getall_buf(buf.data(), buf.size() - 1), -1);

    EXPECT_EQ(nvram_unset("a"), 0);
    EXPECT_FALSE(nvram_exists("a"));
    EXPECT_EQ(nvram_clear(), 0);
    EXPECT_TRUE(nvram_getall().empty());
}

TEST_F(StoreTest, StatesReportChangesOfAListOnce) {
    nvram_set("a", "1");
    nvram_set("b", "2");
    // A call compares the listed keys with the record of the previous call and then renews the
    // record, so every change is followed by a zero on the next call.
    EXPECT_NE(nvram_states("a b"), 0);   // nothing recorded yet
    EXPECT_EQ(nvram_states("a b"), 0);
    nvram_set("c", "unrelated");
    EXPECT_EQ(nvram_states("a b"), 0);
    nvram_set("b", "3");
    EXPECT_NE(nvram_states("a b"), 0);
    EXPECT_EQ(nvram_states("a b"), 0);
    nvram_set("b", "3");   // same value written again
    EXPECT_EQ(nvram_states("a b"), 0);
    nvram_unset("a");
    EXPECT_NE(nvram_states("a b"), 0);
    nvram_set("a", "");    // unset and empty differ
    EXPECT_NE(nvram_states("a b"), 0);
    nvram_delstates("a b");
    EXPECT_NE(nvram_states("a b"), 0);
    EXPECT_EQ(nvram_states("a b"), 0);

    // the record belongs to the list: another process with the same list shares it
    pid_t child = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test process.
    if (child == 0) _exit(nvram_states("a b") == 0 ? 0 : 1);
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_NE(nvram_states("b a"), 0);   // another list has its own record

    // change records are not keys, and nvram_state_change keeps its own
    EXPECT_NE(nvram_state_change("a"), 0);
    EXPECT_EQ(nvram_state_change("a"), 0);
    nvram_set("a", "9");
    EXPECT_NE(nvram_state_change("a"), 0);
    EXPECT_EQ(nvram_state_change("a"), 0);
    // The list "a" has had no nvram_states call yet, so it reports a change although
    // nvram_state_change has just seen the same value.
    EXPECT_NE(nvram_states("a"), 0);
    std::set<std::string> keys;
    for (auto &kv : nvram_getall()) keys.insert(kv.first);
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b", "c"}));

    // a list longer than a database key
    std::string list;
    // The list comes to 2890 bytes: ten names of 28 characters and ninety of 29, each with its
    // blank.
    for (int i = 0; i < 100; ++i) list += "some_rather_long_key_name_" + std::to_string(i) + " ";
    EXPECT_NE(nvram_states(list), 0);
    EXPECT_EQ(nvram_states(list), 0);
    // This name stands more than 1600 bytes into the list, so a record that covered just the
    // beginning would miss the change.
    nvram_set("some_rather_long_key_name_57", "x");
    EXPECT_NE(nvram_states(list), 0);
    EXPECT_EQ(nvram_states(list), 0);
    nvram_delstates(list);
    EXPECT_NE(nvram_states(list), 0);
}

TEST_F(StoreTest, CommittedCopyIsImportedOnceIntoAFreshStore) {
    nvram_set("k", "committed");
    ASSERT_EQ(nvram_commit(), 0);
    nvram_set("k", "not committed");
    reboot();
    EXPECT_EQ(nvram_safe_get("k"), "committed");
    // The committed copy still holds the key, so a second import would bring it back and the child
    // would find it.
    nvram_unset("k");
    // a later process on the same running store does not import again
    pid_t child = fork();
    if (child == 0) _exit(nvram_exists("k") ? 1 : 0);
    EXPECT_EQ(wait_status(child), 0);
}

TEST_F(StoreTest, DamagedCommittedCopyIsIgnoredWhole) {
    for (int i = 0; i < 50; ++i) nvram_set("key" + std::to_string(i), "value" + std::to_string(i));
    ASSERT_EQ(nvram_commit(), 0);
    const std::string good = read_all(commit_file);
    std::string flipped = good;
    // Flips a single bit in the middle of the file and leaves the length as it was, so the size
    // alone cannot reveal the damage.
    flipped[flipped.size() / 2] ^= 0x20;
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    const std::vector<std::pair<const char *, std::string>> damaged = {
        {"truncated to half", good.substr(0, good.size() / 2)},
        {"last byte missing", good.substr(0, good.size() - 1)},
        {"one byte flipped", flipped},
        {"byte appended", good + "x"},
        {"wrong magic", bad_magic},
        {"empty", ""},
    };
    // The sentinel makes 51 keys with the 50 above. It is set after the commit, so a restore that
    // cleared or replaced the store would lose it.
    nvram_set("sentinel", "kept");
    const std::string copy = root + "/damaged.bin";
    for (auto &[what, data] : damaged) {
        write_all(copy, data);
        EXPECT_EQ(nvram_restore(copy), -1) << what;
        EXPECT_EQ(nvram_safe_get("sentinel"), "kept") << what;
        EXPECT_EQ(nvram_getall().size(), 51u) << what;
    }
    // The same damage is now met by the automatic import: the fresh store stays empty, with no
    // partial set of keys, and a message on standard error says that the file was ignored.
    for (auto &[what, data] : damaged) {
        write_all(commit_file, data);
        reboot();
        testing::internal::CaptureStderr();
        auto all = nvram_getall();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(all.empty()) << what;
        EXPECT_NE(err.find("ignored"), std::string::npos) << what << ": " << err;
    }
}

// The committed file has one byte order on every architecture: the same store gives the bytes of
// the fixture (written by a little-endian build) on a big-endian one too, and the fixture imports.
// The values make every length field and the count differ from their byte-swapped selves, and hold
// bytes above 0x7F (a checksum over signed chars would differ).
TEST_F(StoreTest, CommittedFileIsTheSameOnEveryArchitecture) {
    std::string all_bytes;
    // Gives 511 bytes: 1 to 255, one NUL, then 1 to 255 again.
    for (int i = 1; i <= 0x1FF; ++i) all_bytes += static_cast<char>(i & 0xFF);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"empty", ""},
        {"lan_ipaddr", "192.168.1.1"},
        {"script", all_bytes},
        {"wl0_ssid", "caf\xc3\xa9 \xff"},
    };
    const std::string fixture = read_all(SM_TEST_SOURCE "/fixtures/committed_store.bin");
    for (auto &[k, v] : values) ASSERT_EQ(nvram_set(k, v), 0) << k;
    ASSERT_EQ(nvram_commit(), 0);
    const std::string written = read_all(commit_file);
    size_t at = 0;
    while (at < written.size() && at < fixture.size() && written[at] == fixture[at]) ++at;
    EXPECT_EQ(written.size(), fixture.size());
    EXPECT_EQ(at, fixture.size()) << "first differing byte at offset " << at;

    write_all(commit_file, fixture);
    reboot();
    // The values are listed in key order above, which is the order nvram_getall returns, so they
    // can be compared directly.
    EXPECT_EQ(nvram_getall(), values);
}

TEST_F(StoreTest, BackupAndRestoreReplaceTheWholeStore) {
    nvram_set("a", "1");
    nvram_set("b", "line\nline");
    // The usb directory does not exist yet, so the backup has to create it.
    const std::string backup = root + "/usb/nvrambak.bin";
    ASSERT_EQ(nvram_backup(backup), 0);
    EXPECT_EQ(mode_of(backup), 0600u);
    nvram_set("a", "changed");
    // A restore that merely wrote the saved keys over the present ones would leave this key
    // behind.
    nvram_set("c", "added");
    ASSERT_EQ(nvram_restore(backup), 0);
    EXPECT_EQ(nvram_getall(), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "line\nline"}}));
    EXPECT_EQ(nvram_restore(root + "/missing.bin"), -1);
    EXPECT_EQ(nvram_getall().size(), 2u);
}

TEST_F(StoreTest, SixteenConcurrentWritersLoseNothing) {
    constexpr int kProcs = 16, kKeys = 500;
    // The pipe is a starting gate: read returns when the last write end is closed, and no byte is
    // ever written.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // A child that kept its inherited write end would hold the gate shut for itself and
            // the others.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);   // all start together when the gate closes
            for (int i = 0; i < kKeys; ++i)
                if (nvram_set("w" + std::to_string(p) + "_" + std::to_string(i), std::to_string(p * kKeys + i)) != 0)
                    _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t k : kids) EXPECT_EQ(wait_status(k), 0);
    auto all = nvram_getall();
    ASSERT_EQ(all.size(), size_t{kProcs * kKeys});
    // The count above covers all 8000 keys; the values are sampled, six for each writer.
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kKeys; i += 97)
            EXPECT_EQ(nvram_safe_get("w" + std::to_string(p) + "_" + std::to_string(i)), std::to_string(p * kKeys + i));
}

TEST_F(StoreTest, KilledCommitterNeverLeavesATornCommittedCopy) {
    if (under_emulator()) GTEST_SKIP() << "qemu-user has no robust mutexes: a killed committer's lock stays held";
    constexpr int kBulk = 2000;
    std::vector<std::pair<std::string, std::string>> bulk;
    for (int i = 0; i < kBulk; ++i) bulk.emplace_back("bulk" + std::to_string(i), pattern(200, i));
    ASSERT_EQ(nvram_set_many(bulk), 0);
    nvram_set("gen", "0");
    ASSERT_EQ(nvram_commit(), 0);

    std::mt19937 rng(7);
    std::set<std::string> gens;
    int temp_seen = 0;
    const std::string dir = root + "/etc/nvram";
    for (int round = 0; round < 60; ++round) {
        // the committer reports its first commit, so that every round (however loaded the machine)
        // kills it while it goes on committing, at a random moment after that
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(progress[0]);
            for (int i = 0;; ++i) {
                // The value names the round and the commit, as in "12.3", so the copy found after
                // a kill tells how far that committer came.
                nvram_set("gen", std::to_string(round) + "." + std::to_string(i));
                nvram_commit();
                if (i == 0 && write(progress[1], "c", 1) != 1) _exit(1);
            }
        }
        // With the parent's write end closed, a child that dies before reporting gives an end of
        // file here and fails the test, instead of blocking it.
        close(progress[1]);
        char c;
        ASSERT_EQ(read(progress[0], &c, 1), 1);
        close(progress[0]);
        usleep(std::uniform_int_distribution<unsigned>(0, 15000)(rng));
        kill(pid, SIGKILL);
        // The child is gone once it has been reaped, so the directory and the committed copy no
        // longer change while they are examined.
        wait_status(pid);
        for (auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().filename() != "nvram.bin") ++temp_seen;

        // the committed copy is always complete: it restores whole, with every bulk value intact
        ASSERT_EQ(nvram_restore(commit_file), 0) << "round " << round;
        auto all = nvram_getall();
        // The 2000 bulk keys and "gen" must all be there; the loop then compares every 199th bulk
        // value, eleven in all.
        ASSERT_EQ(all.size(), size_t{kBulk + 1});
        for (int i = 0; i < kBulk; i += 199) EXPECT_EQ(nvram_safe_get(bulk[i].first), bulk[i].second);
        gens.insert(nvram_safe_get("gen"));
    }
    EXPECT_GT(gens.size(), 10u);   // the commits really went on while being killed
    // Whether a kill lands during a write is a matter of chance, so the number of other files seen
    // is reported and not required.
    RecordProperty("kills_during_a_write", temp_seen);
    // the next commit clears what killed committers left behind
    nvram_set("gen", "final");
    ASSERT_EQ(nvram_commit(), 0);
    std::vector<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"nvram.bin"});
}

TEST_F(StoreTest, KilledWriterNeitherBlocksNorDamagesTheStore) {
    if (under_emulator()) GTEST_SKIP() << "qemu-user has no robust mutexes: a killed writer's lock stays held";
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        pid_t writer = fork();
        // The writer loops until it is killed. Taking the number modulo 50 reuses the same keys,
        // which keeps the store from growing with each write.
        if (writer == 0)
            for (int i = 0;; ++i) nvram_set("busy" + std::to_string(i % 50), pattern(3000, i));
        usleep(std::uniform_int_distribution<unsigned>(100, 5000)(rng));
        kill(writer, SIGKILL);
        wait_status(writer);
        // another process can still write at once (a dead writer's lock is recovered)
        pid_t checker = fork();
        if (checker == 0) _exit(nvram_set("after", std::to_string(round)) == 0 ? 0 : 1);
        // While the checker is still running, waitpid returns 0 and leaves st at -1. After 500
        // waits of 10 ms, about five seconds, that value means the checker is stuck.
        int st = -1;
        for (int i = 0; i < 500 && waitpid(checker, &st, WNOHANG) == 0; ++i) usleep(10000);
        if (st == -1) {
            kill(checker, SIGKILL);
            wait_status(checker);
            FAIL() << "store blocked after a writer was killed (round " << round << ")";
        }
        EXPECT_EQ(st, 0);
        EXPECT_EQ(nvram_safe_get("after"), std::to_string(round));
    }
}

TEST_F(StoreTest, AsyncCommitReturnsAtOnceAndLeavesNoChild) {
    nvram_set("k", "async");
    ASSERT_EQ(nvram_async_commit(), 0);
    errno = 0;
    // Asks for any child at all, which works because the tests in this process reap every child
    // they fork.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);   // the committer is not our child
    EXPECT_EQ(errno, ECHILD);
    // The commit runs in another process, so the test waits up to about five seconds for the file
    // to appear before it switches to a new store.
    for (int i = 0; i < 500 && access(commit_file.c_str(), F_OK) != 0; ++i) usleep(10000);
    reboot();
    EXPECT_EQ(nvram_safe_get("k"), "async");
}

TEST_F(StoreTest, RunningStoreMustBeAPrivateDirectory) {
    const std::string target = root + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // The target itself is private, so a refusal here is due to the link and not to the
    // directory's mode.
    const std::string link = root + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string open_dir = root + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so 0777 has to be set separately.
    chmod(open_dir.c_str(), 0777);
    testing::internal::CaptureStderr();
    for (const auto &dir : {link, open_dir}) {
        setenv("NVRAM_DIR", dir.c_str(), 1);
        EXPECT_EQ(nvram_set("k", "v"), -1) << dir;
        EXPECT_EQ(nvram_safe_get("k"), "") << dir;
    }
    testing::internal::GetCapturedStderr();
    // Both directories must still be empty: the refusal comes before any database file is created.
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_TRUE(std::filesystem::is_empty(open_dir));
}

TEST_F(StoreTest, ValuesWrittenToFiles) {
    nvram_set("script", "#!/bin/sh\necho hi\n");
    const std::string f = root + "/out";
    EXPECT_EQ(writenvram("script", f), 0);
    EXPECT_EQ(read_all(f), "#!/bin/sh\necho hi\n");
    // An unset key still succeeds and leaves an empty file, which replaces the script written just
    // before.
    EXPECT_EQ(write_nvram(f, "nokey"), 0);   // (path, key)
    EXPECT_EQ(read_all(f), "");
    // a planted link is not followed
    const std::string victim = root + "/victim", link = root + "/planted";
    write_all(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(nvram2file("script", link), -1);
    EXPECT_EQ(read_all(victim), "precious");
    // nor a second name of another file: the path gets a file of its own
    const std::string hard = root + "/hard";
    // Opening and truncating this path would change the victim too, as both names share one file;
    // the write has to put a new file in its place.
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
    EXPECT_EQ(writenvram("script", hard), 0);
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_EQ(read_all(hard), "#!/bin/sh\necho hi\n");

    FILE *fp = fopen(f.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fwritenvram("script", fp), 0);
    fclose(fp);
    EXPECT_EQ(read_all(f), "#!/bin/sh\necho hi\n");
}

}  // namespace
