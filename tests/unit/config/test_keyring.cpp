// Credential store operations and the credential migration against a real gnome-keyring-daemon.
// Every test here runs under tests/with-keyring: a private session bus with an unlocked keyring and a
// fresh HOME.

#include "core/config/keyring.hpp"

#include <dbus/dbus.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "tests/support/keyring.hpp"
#include "tests/unit/config/config_test_support.hpp"

namespace kestrix {
namespace {

using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

// Drives the credential store and the migration done by Config::load against a live keyring, with
// secret-tool as an independent second client. Values written by the code are looked up with
// secret-tool and values stored from outside are read by the code, so agreement covers both
// directions. The fixture empties the store before each test. The migration tests then compare
// three things after a load: the returned Config, the store and the bytes of the file. Tests that
// lock the keyring must stay last when one process runs them all.
struct Run {
    int status;
    std::string out;
};

// Only standard output is captured; a command whose error output matters adds 2>&1 itself. The
// status is the shell's exit code, which for a pipeline is that of its last command.
Run run(const std::string& command) {
    Run r{-1, {}};
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    // A shell ended by a signal has no exit code; -1 lies outside the range 0 to 255 and so cannot
    // be taken for one.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Asking from another process shows that the value really reached the store. The check is an
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::string lookup_with_secret_tool(const std::string& user) {
    Run r = run("secret-tool lookup service kestrix username " + user);
    EXPECT_EQ(r.status, 0) << user;
    return r.out;
}

class Keyring : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use HOME without a
    // null check of their own.
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(bus != nullptr && std::getenv("HOME") != nullptr)
            << "run this test through tests/with-keyring";
        // Under ctest every test has a keyring of its own; run as one process, start each from empty.
        (void)std::system("secret-tool clear service kestrix 2>/dev/null");
    }
    TempDir dir_;
};

using KeyringLocked = Keyring;

TEST_F(Keyring, StoreReadReplaceRoundTrip) {
    auto entry = get_entry("password");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service(), "kestrix");
    EXPECT_EQ(entry->user(), "password");

    // The value with a NUL inside needs its explicit length, or the string would end at that byte.
    // The last value must stay last, because the lookup after the loop expects it.
    const std::string values[] = {
        "first",
        "p\xc3\xa4$$w\xc3\xb6rd \xe2\x9c\x93 \xe5\xaf\x86\xe7\xa0\x81 \xf0\x9f\x94\x91",  // non-ASCII
        std::string("with\0nul and \"quotes\" \\ and\nnewline", 36),
        "replaced again",
    };
    for (const std::string& v : values) {
        ASSERT_TRUE(entry->set_password(v));
        auto back = entry->get_password();
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, v);
    }
    // Replacing kept one item, visible to other clients.
    EXPECT_EQ(lookup_with_secret_tool("password"), "replaced again");
    // grep counts the lines that start with "[/", the item paths, so a replacement that added a
    // second item would give 2.
    EXPECT_EQ(run("secret-tool search --all service kestrix 2>&1 | grep -c '^\\[/'").out, "1\n");
}

TEST_F(Keyring, InteroperatesWithSecretTool) {
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "de" of "der" would become part of \xa4.
    const std::string user = "tr\xc3\xa4" "der@example.com";
    testsupport::store_secret("username", user);
    testsupport::store_secret("password", "s3cr\xc3\xa9t");
    auto creds = load_credentials();
    ASSERT_TRUE(creds) << creds.error().to_string();
    EXPECT_EQ(creds->username, user);
    EXPECT_EQ(creds->password, "s3cr\xc3\xa9t");

    // Now the other direction: both items already exist, so this also covers overwriting what
    // another client stored.
    ASSERT_TRUE(store_credentials("\xe5\xbc\xa0\xe4\xb8\x89", "new pass"));
    EXPECT_EQ(lookup_with_secret_tool("username"), "\xe5\xbc\xa0\xe4\xb8\x89");
    EXPECT_EQ(lookup_with_secret_tool("password"), "new pass");
}

TEST_F(Keyring, MissingEntries) {
    // Getting an entry succeeds even with an empty store; absence is reported only when the
    // password is read.
    auto entry = get_entry("username");
    ASSERT_TRUE(entry);
    auto missing = entry->get_password();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (SecretError{SecretErrorKind::NoEntry, "No matching entry found in secure storage"}));

    auto none = load_credentials();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(),
              "config error: Failed to load credentials: No matching entry found in secure storage \u2014 No "
              "credentials saved. Open Settings and enter your broker username/password.");

    // With only the username present the load gets further and fails at the password. The
    // different message tells a half-filled store from an empty one.
    ASSERT_TRUE(entry->set_password("alice"));
    auto half = load_credentials();
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().to_string(),
              "config error: Failed to load password from keyring: No matching entry found in secure storage");

    // An empty user name is refused already when the entry is requested, not at the lookup.
    EXPECT_FALSE(get_entry(""));
}

TEST_F(Keyring, UndecodableSecretIsAnotherKindOfFailure) {
    // 0xE9 is an accented e in Latin-1, but in UTF-8 it announces two more bytes, which do not
    // follow.
    testsupport::store_secret("username", "caf\xe9");
    auto read = get_entry("username")->get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (SecretError{SecretErrorKind::Other,
                                         "Platform secure storage failure: the stored secret is not valid UTF-8 text"}));
    // The advice after the dash depends on the kind of error: here it points to the keyring
    // service, not to missing credentials as for NoEntry.
    EXPECT_EQ(load_credentials().error().to_string(),
              "config error: Failed to load credentials: Platform secure storage failure: the stored secret is not "
              "valid UTF-8 text \u2014 Check that your OS keyring service is running.");
}

TEST_F(Keyring, NoSessionBusIsNoStorageAccess) {
    // libdbus reads the bus address once per process; forget it (no connection is open between calls).
    dbus_shutdown();
    test::NoSessionBus no_bus(dir_);
    // No bus is needed to make an entry, so the missing bus surfaces at the first read.
    auto entry = get_entry("username");
    ASSERT_TRUE(entry);
    auto read = entry->get_password();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, SecretErrorKind::NoStorageAccess);
    EXPECT_TRUE(read.error().message.starts_with("Couldn't access platform secure storage: ")) << read.error().message;
    auto stored = store_credentials("alice", "hunter2");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, SecretErrorKind::NoStorageAccess);
    // Error text may be shown or logged, so it must not repeat the password that was being stored.
    EXPECT_EQ(stored.error().message.find("hunter2"), std::string::npos);

    auto creds = load_credentials();
    ASSERT_FALSE(creds);
    const std::string text = creds.error().message();
    EXPECT_TRUE(text.starts_with("Failed to load credentials: Couldn't access platform secure storage: ")) << text;
    EXPECT_TRUE(text.ends_with(" \u2014 No keyring backend available. Ensure gnome-keyring-daemon is running and "
                               "that the keyring client was built with its Secret Service support enabled."))
        << text;

    // A bus address that leads nowhere is the same kind of failure.
    dbus_shutdown();
    test::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-socket"));
    auto dead = get_entry("password")->get_password();
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind, SecretErrorKind::NoStorageAccess) << dead.error().message;
    // Drops the dead address, so that a later test in the same process reads the environment
    // afresh.
    dbus_shutdown();
}

// --- The credential migration, end to end ---

constexpr const char* kUserFile = R"(# My broker settings
[broker]
base_url = "https://demo.example"   # the platform
username = "tr\u00e4der"
password = "p\"w\\d \u2713"
mystery = 1

[account]
id = "ACC-1"
)";

// Expected result of migrating kUserFile: comments, the unknown key mystery and both credentials
// are gone, while defaults are spelled out. The input names no hotkeys, so the built-in ones are
// written.
constexpr const char* kRewritten =
    "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://demo.example\"\n\n"
    "[account]\nid = \"ACC-1\"\nallow_live = false\n\n"
    "[tui]\nrefresh_ms = 100\n\n"
    "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n\n"
    "[[hotkeys]]\nkey = \"Shift+@\"\naction = \"limit_buy\"\nquantity = 2.0\n\n"
    "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n\n"
    "[[hotkeys]]\nkey = \"Alt+2\"\naction = \"limit_sell\"\nquantity = 2.0\nprice_offset = 0.05\n\n"
    "[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n\n"
    "[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n";

TEST_F(Keyring, MigrationMovesCredentialsIntoTheStoreAndRewritesTheFile) {
    const std::string p = dir_.file("config.toml");
    write_file(p, kUserFile);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);

    auto c = Config::load(p);
    ASSERT_TRUE(c) << c.error().to_string();
    // The loaded Config no longer carries the credentials; callers get them from the store.
    EXPECT_FALSE(c->broker.username);
    EXPECT_FALSE(c->broker.password);
    EXPECT_EQ(c->account.id, "ACC-1");

    EXPECT_EQ(lookup_with_secret_tool("username"), "tr\xc3\xa4" "der");
    EXPECT_EQ(lookup_with_secret_tool("password"), "p\"w\\d \xe2\x9c\x93");
    EXPECT_EQ(read_file(p), kRewritten);
    EXPECT_EQ(mode_of(p), 0640u);

    // Loading the rewritten file changes nothing more.
    auto again = Config::load(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *c);
    EXPECT_EQ(read_file(p), kRewritten);
}

TEST_F(Keyring, MigrationOfTheDefaultFileUnderHome) {
    // The path that Config::load uses when called without an argument.
    const std::string p = std::string(std::getenv("HOME")) + "/.config/kestrix/config.toml";
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The hotkeys line stands before the first table header because it is a top-level key. Its
    // explicit empty list must survive the rewrite and not be filled with the built-in hotkeys.
    write_file(p, "hotkeys = []\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\nclient_id = 3\n"
                  "username = \"a\"\npassword = \"b\"\n");
    auto c = Config::load();
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(read_file(p), "hotkeys = []\n\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\nclient_id = 3\n\n"
                            "[account]\nallow_live = false\n\n[tui]\nrefresh_ms = 100\n");
    auto creds = load_credentials();
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->username, "a");
    EXPECT_EQ(creds->password, "b");
}

TEST_F(Keyring, NoMigrationWithoutBothCredentials) {
    const std::string p = dir_.file("config.toml");
    // An empty password counts as none, so there is no complete pair to move.
    const std::string text = "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n";
    write_file(p, text);
    auto c = Config::load(p);
    ASSERT_TRUE(c);
    // The username is cleared from the Config even though the file keeps it and nothing is stored.
    EXPECT_FALSE(c->broker.username);
    EXPECT_EQ(read_file(p), text);
    EXPECT_EQ(get_entry("username")->get_password().error().kind, SecretErrorKind::NoEntry);
}

// Makes a file or directory refuse writing, also for root: a mode without write bits for another user, the
// immutable attribute for root (who ignores the mode). Undone on scope exit so the directory can go.
class WriteProtected {
public:
    // mode_ is computed from path_, not from the moved-from parameter, which works because members
    // are initialised in declaration order. Keep path_ declared before mode_.
    explicit WriteProtected(std::string path) : path_(std::move(path)), mode_(mode_of(path_)) {
        if (::geteuid() != 0) {
            // Clears all three write bits, for example 0755 to 0555 or 0666 to 0444.
            active_ = ::chmod(path_.c_str(), mode_ & ~0222u) == 0;
        } else {
            // chattr can fail, for instance on a file system without this attribute; active_ is
            // then false and the destructor has nothing to undo.
            active_ = run("chattr +i '" + path_ + "' 2>&1").status == 0;
        }
    }
    ~WriteProtected() {
        if (!active_) return;
        if (::geteuid() != 0) (void)::chmod(path_.c_str(), mode_);
        else (void)run("chattr -i '" + path_ + "'");
    }
    // A copy would lift the protection when it is destroyed, while the first object still counts
    // on it.
    WriteProtected(const WriteProtected&) = delete;
    WriteProtected& operator=(const WriteProtected&) = delete;
    // The constructor reports failure only through this, so check it before relying on the
    // protection.
    bool active() const { return active_; }

private:
    std::string path_;
    unsigned mode_;
    bool active_ = false;
};

// A directory that accepts no new entry and no rename while the file in it stays writable: the file is
// rewritten in place, so the credentials do not stay in it. When the file refuses writing too, a warning
// names the file and the lines to remove.
TEST_F(Keyring, MigrationInADirectoryThatRefusesTheRename) {
    const std::string sub = dir_.file("locked");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string p = sub + "/config.toml";
    write_file(p, kUserFile);
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);  // writable by the non-root user the directory refuses
    {
        WriteProtected dir(sub);
        if (!dir.active()) GTEST_SKIP() << "cannot write-protect a directory here (no chattr +i as root)";
        ::testing::internal::CaptureStderr();
        auto c = Config::load(p);
        // Capturing ends before the first ASSERT, whose early return would otherwise leave stderr
        // redirected.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(c) << c.error().to_string();
        EXPECT_EQ(err, "");
        EXPECT_EQ(read_file(p), kRewritten);
        EXPECT_EQ(std::filesystem::directory_iterator(sub)->path().filename(), "config.toml");
    }
    EXPECT_EQ(lookup_with_secret_tool("password"), "p\"w\\d \xe2\x9c\x93");

    // Puts the credentials back for the second half; this has to happen before the file itself is
    // protected.
    write_file(p, kUserFile);
    WriteProtected dir(sub);
    // Both guards are locals, so they are undone before the fixture's dir_ is destroyed.
    WriteProtected file(p);
    ASSERT_TRUE(dir.active() && file.active());
    ::testing::internal::CaptureStderr();
    auto c = Config::load(p);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(read_file(p), kUserFile);
    // The reason differs by user: the immutable attribute gives root EPERM, while missing write
    // bits give others EACCES. The load itself still succeeds.
    EXPECT_EQ(err, "Warning: the credentials were moved to the keyring but " + p +
                       " could not be rewritten (" + (::geteuid() == 0 ? "Operation not permitted" : "Permission denied") +
                       "); remove its username and password lines by hand.\n");
}

// --- A locked store. These lock the collection for good (unlocking needs a prompt), so they come last
// for runs of the whole program in one keyring. ---

TEST_F(KeyringLocked, LockedStoreIsAnotherKindOfFailure) {
    // Stored before locking, so the failures below come from the lock and not from a missing
    // entry.
    ASSERT_TRUE(store_credentials("alice", "hunter2"));
    testsupport::lock_keyring();

    auto read = get_entry("username")->get_password();
    ASSERT_FALSE(read);
    // The service is reachable but will not hand out the secret, hence neither NoStorageAccess nor
    // NoEntry.
    EXPECT_EQ(read.error().kind, SecretErrorKind::Other);
    auto creds = load_credentials();
    ASSERT_FALSE(creds);
    EXPECT_TRUE(creds.error().message().ends_with(" \u2014 Check that your OS keyring service is running."))
        << creds.error().message();

    auto stored = get_entry("password")->set_password("hunter3");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, SecretErrorKind::Other);
    EXPECT_EQ(stored.error().message.find("hunter3"), std::string::npos);
}

// While the store refuses the credentials, the file may hold their only copy, so it must not be
// rewritten. The load still succeeds, with both fields cleared from the Config.
TEST_F(KeyringLocked, StoreFailureLeavesTheFileAsItWas) {
    testsupport::lock_keyring();
    const std::string p = dir_.file("config.toml");
    write_file(p, kUserFile);
    auto c = Config::load(p);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_FALSE(c->broker.username);
    EXPECT_FALSE(c->broker.password);
    EXPECT_EQ(read_file(p), kUserFile);
}

}  // namespace
}  // namespace kestrix
