// Config::parse / Config::load without a credential store: mapping, strict typing, exact failure texts,
// file location rules, and the migration's behaviour when no store can be reached.

#include "core/config/config.hpp"
#include "core/config/config_keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "tests/unit/config/config_test_support.hpp"

namespace kestrix {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Goes to parse beside the text and shows up only in error messages here. The table of bad
// documents spells the same path out in its expected prefix, so both must change together.
constexpr const char* kPath = "/etc/kx/config.toml";

// Only base_url is given, so every other check shows what an absent key or table yields. Gateway
// address and client id stay unset instead of being filled in, which lets callers tell "not
// configured" from a configured value.
TEST(ConfigParse, MinimalFileGetsEveryDefault) {
    auto c = Config::parse("[broker]\nbase_url = \"https://demo.example\"\n", kPath);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->broker.broker_type, BrokerType::Dxtrade);
    EXPECT_EQ(c->broker.base_url, "https://demo.example");
    EXPECT_FALSE(c->broker.gateway_address);
    EXPECT_FALSE(c->broker.client_id);
    EXPECT_FALSE(c->account.id);
    EXPECT_FALSE(c->account.allow_live);
    EXPECT_EQ(c->tui.refresh_ms, 100u);
    EXPECT_FALSE(c->tui.debug_log);
    EXPECT_EQ(c->session.idle_minutes, 30);
    EXPECT_FALSE(c->session.client_id);
    // An absent hotkeys key brings in the built-in list; an explicit empty array does not, as
    // EmptyHotkeyArrayStaysEmpty shows.
    EXPECT_EQ(c->hotkeys, default_hotkeys());
    EXPECT_FALSE(c->theme);
}

// Walks session_client_id through its sources in order of precedence by changing one parsed Config
// step by step, so each check depends on the assignments before it. With client_id = 7 and no
// session id the result is 7 + 100 = 107.
TEST(ConfigParse, SessionTableAndItsClientId) {
    auto c = Config::parse("[broker]\nbase_url = \"u\"\nclient_id = 7\n[session]\nidle_minutes = 5\n", kPath);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->session.idle_minutes, 5);
    // The session's own TWS client id: beside the one-shot commands', never equal to it.
    EXPECT_EQ(session_client_id(*c), 107);
    // Without a broker id the result is 2101, not 0 + 100, so an unset id is not treated as zero.
    c->broker.client_id.reset();
    EXPECT_EQ(session_client_id(*c), 2101);
    // 2147483647 + 100 = 2147483747, which is past the 32-bit range; less 4294967296 it becomes
    // -2147483549. The result must wrap, not saturate or fail.
    c->broker.client_id = 2147483647;  // wraps like every client id offset
    EXPECT_EQ(session_client_id(*c), -2147483549);
    // An explicit session id wins outright: 55 is returned as it stands, with no offset, although
    // the broker id is still set.
    c->session.client_id = 55;
    EXPECT_EQ(session_client_id(*c), 55);
}

// The comparison is between whole vectors, so the order of the bindings counts as well as their
// content. Each entry holds key, action, quantity and price offset in that order, and an unset
// quantity or offset differs from zero.
TEST(ConfigParse, DefaultHotkeysAreTheSixBuiltIns) {
    const std::vector<HotkeyBinding> expected = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},  {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},           {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(default_hotkeys(), expected);
}

TEST(ConfigParse, EveryKeyReadAndUnknownKeysIgnored) {
    // The root keys have to come before the first table header, because TOML assigns any later key
    // to the table above it. Unknown keys are placed at the root, inside tables, in a hotkey entry
    // and as a nested table, and none of them may make the parse fail.
    auto c = Config::parse(R"(
theme = "dark"
colour_scheme = 3                      # unknown root key

[broker]
broker_type = "ibkr"
base_url = "https://unused.example"
gateway_address = "127.0.0.1:7497"
client_id = -2147483648
username = "u"
password = "p"
region = "eu"                          # unknown

[account]
id = "U1234567"
allow_live = true

[tui]
refresh_ms = 9223372036854775807
debug_log = "/tmp/tui.log"
colour = "red"

[[hotkeys]]
key = "F1"
action = "limit_buy"
quantity = 3
price_offset = -0.25
note = "ignored"

[[hotkeys]]
key = "F2"
action = "cancel_all"

[extra.nested]
x = 1
)",
                           kPath);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(c->broker.gateway_address, "127.0.0.1:7497");
    // The lowest 32-bit value must be accepted; the table of bad documents has -2147483649, one
    // lower, refused.
    EXPECT_EQ(c->broker.client_id, INT32_MIN);
    EXPECT_EQ(c->broker.username, "u");  // parse keeps them; only load takes them out
    EXPECT_EQ(c->broker.password, "p");
    EXPECT_FALSE(c->broker.runtime_username);
    EXPECT_EQ(c->account.id, "U1234567");
    EXPECT_TRUE(c->account.allow_live);
    // This is 2^63 - 1, the top of the signed 64-bit range. One more is refused while the number
    // itself is being read, before any check of the key.
    EXPECT_EQ(c->tui.refresh_ms, 9223372036854775807ull);
    EXPECT_EQ(c->tui.debug_log, "/tmp/tui.log");
    // The file says quantity = 3, an integer, yet it must arrive as 3.0: number keys take integers
    // and floats alike. The second entry has neither optional key, so both stay unset.
    const std::vector<HotkeyBinding> hotkeys = {{"F1", "limit_buy", 3.0, -0.25},
                                               {"F2", "cancel_all", std::nullopt, std::nullopt}};
    EXPECT_EQ(c->hotkeys, hotkeys);
    EXPECT_EQ(c->theme, "dark");
}

TEST(ConfigParse, EmptyHotkeyArrayStaysEmpty) {
    // The array stands before [broker] so that it is the root key; after the header it would be
    // read as broker.hotkeys.
    auto c = Config::parse("hotkeys = []\n[broker]\nbase_url = \"u\"\n", kPath);
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_TRUE(c->hotkeys.empty());
}

TEST(ConfigParse, Int32BoundsOfClientId) {
    auto c = Config::parse("[broker]\nbase_url = \"u\"\nclient_id = 2147483647\n", kPath);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->broker.client_id, INT32_MAX);
}

// Pins the complete message for each kind of failure, position included. A value of the wrong type
// gives "invalid type", while one of the right type but out of range gives "invalid value" and
// repeats the value.
TEST(ConfigParse, BadDocumentsFailWithTheParseMessage) {
    struct Case {
        const char* text;
        const char* reason;  // after "config error: Failed to parse /etc/kx/config.toml: "
    };
    // Positions count from 1 and point at the offending value: in `broker_type = "IBKR"` the name
    // and " = " fill 14 columns, so the value is at column 15. A missing key has no value, so its
    // table header is named instead, and a missing [broker] has no position. Syntax errors point
    // to where reading stopped: the 19 digits of 9223372036854775808 start at column 14 and end at
    // 32, hence column 33.
    const Case cases[] = {
        {"", "missing table [broker]"},
        {"[account]\nid = \"x\"\n", "missing table [broker]"},
        {"broker = \"x\"\n", "invalid type for `broker`: expected a table, found a string at line 1, column 10"},
        {"[broker]\nbroker_type = \"ibkr\"\ngateway_address = \"h:1\"\n",
         "missing key `base_url` in [broker] at line 1, column 1"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
         "unknown `broker.broker_type` \"IBKR\": expected \"dxtrade\" or \"ibkr\" at line 3, column 15"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"Dxtrade\"\n",
         "unknown `broker.broker_type` \"Dxtrade\": expected \"dxtrade\" or \"ibkr\" at line 3, column 15"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = 1\n",
         "invalid type for `broker.broker_type`: expected a string, found an integer at line 3, column 15"},
        {"[broker]\nbase_url = 5\n",
         "invalid type for `broker.base_url`: expected a string, found an integer at line 2, column 12"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 7.0\n",
         "invalid type for `broker.client_id`: expected a signed 32-bit integer, found a float at line 3, "
         "column 13"},
        {"[broker]\nbase_url = \"u\"\nclient_id = \"7\"\n",
         "invalid type for `broker.client_id`: expected a signed 32-bit integer, found a string at line 3, "
         "column 13"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
         "invalid value 2147483648 for `broker.client_id`: expected a signed 32-bit integer at line 3, column 13"},
        {"[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",
         "invalid value -2147483649 for `broker.client_id`: expected a signed 32-bit integer at line 3, "
         "column 13"},
        {"[broker]\nbase_url = \"u\"\npassword = 1234\n",
         "invalid type for `broker.password`: expected a string, found an integer at line 3, column 12"},
        {"account = 1\n[broker]\nbase_url = \"u\"\n",
         "invalid type for `account`: expected a table, found an integer at line 1, column 11"},
        {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = 1\n",
         "invalid type for `account.allow_live`: expected a boolean, found an integer at line 4, column 14"},
        {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"true\"\n",
         "invalid type for `account.allow_live`: expected a boolean, found a string at line 4, column 14"},
        {"[broker]\nbase_url = \"u\"\n[account]\nid = 42\n",
         "invalid type for `account.id`: expected a string, found an integer at line 4, column 6"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
         "invalid value -1 for `tui.refresh_ms`: expected a non-negative integer at line 4, column 14"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 1.5\n",
         "invalid type for `tui.refresh_ms`: expected a non-negative integer, found a float at line 4, column 14"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 9223372036854775808\n",
         "Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits at line "
         "4, column 33"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nmax_order_value = 0\n",
         "invalid value 0 for `tui.max_order_value`: expected a positive number at line 4, column 19"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nmax_price_deviation = -2.5\n",
         "invalid value -2.5 for `tui.max_price_deviation`: expected a positive number at line 4, column 23"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nesc_timeout_ms = -1\n",
         "invalid value -1 for `tui.esc_timeout_ms`: expected a non-negative integer at line 4, column 18"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nclient_id = 1.5\n",
         "invalid type for `tui.client_id`: expected a signed 32-bit integer, found a float at line 4, column 13"},
        {"[broker]\nbase_url = \"u\"\n[session]\nidle_minutes = 0\n",
         "invalid value 0 for `session.idle_minutes`: expected a positive integer at line 4, column 16"},
        {"[broker]\nbase_url = \"u\"\n[session]\nidle_minutes = 0.5\n",
         "invalid type for `session.idle_minutes`: expected a positive integer, found a float at line 4, column 16"},
        {"[broker]\nbase_url = \"u\"\n[session]\nclient_id = \"7\"\n",
         "invalid type for `session.client_id`: expected a signed 32-bit integer, found a string at line 4, "
         "column 13"},
        {"session = 1\n[broker]\nbase_url = \"u\"\n",
         "invalid type for `session`: expected a table, found an integer at line 1, column 11"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\naction = \"a\"\n",
         "missing key `key` in hotkeys[0] at line 3, column 1"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\n[[hotkeys]]\nkey = \"j\"\n",
         "missing key `action` in hotkeys[1] at line 6, column 1"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = \"1\"\n",
         "invalid type for `hotkeys[0].quantity`: expected a number, found a string at line 6, column 12"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nprice_offset = true\n",
         "invalid type for `hotkeys[0].price_offset`: expected a number, found a boolean at line 6, column 16"},
        {"hotkeys = [1]\n[broker]\nbase_url = \"u\"\n",
         "invalid type for `hotkeys[0]`: expected a table, found an integer at line 1, column 12"},
        {"[broker]\nbase_url = \"u\"\n[hotkeys]\nkey = \"k\"\n",
         "invalid type for `hotkeys`: expected an array of tables, found a table at line 3, column 1"},
        {"theme = 1\n[broker]\nbase_url = \"u\"\n",
         "invalid type for `theme`: expected a string, found an integer at line 1, column 9"},
        {"[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n",
         "Error while parsing key-value pair: cannot redefine existing string 'base_url' at line 3, column 12"},
        {"[broker\n", "Error while parsing table header: expected ']', saw '\\n' at line 1, column 8"},
    };
    for (const Case& c : cases) {
        auto r = Config::parse(c.text, kPath);
        // Ends the test at the first text that is wrongly accepted, since the next lines need an
        // error to look at. A wrong message is only recorded, so one run can list several
        // mismatches.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), Error::Kind::Config);
        EXPECT_EQ(r.error().to_string(), std::string("config error: Failed to parse /etc/kx/config.toml: ") + c.reason)
            << c.text;
    }
}

// The two functions are not inverses. broker_type_name gives the capitalised form, which
// parse_broker_type refuses; it takes just the lower-case spelling used in the file and does not
// trim spaces.
TEST(ConfigParse, BrokerTypeNames) {
    EXPECT_EQ(broker_type_name(BrokerType::Dxtrade), "Dxtrade");
    EXPECT_EQ(broker_type_name(BrokerType::Ibkr), "Ibkr");
    EXPECT_EQ(parse_broker_type("ibkr"), BrokerType::Ibkr);
    EXPECT_EQ(parse_broker_type("dxtrade"), BrokerType::Dxtrade);
    EXPECT_EQ(parse_broker_type(" ibkr"), std::nullopt);
    EXPECT_EQ(parse_broker_type("Ibkr"), std::nullopt);
}

// The example must equal a default Config with only base_url filled in, so any setting made active
// in it with another value fails here.
TEST(ConfigParse, ShippedExampleLoadsWithSafeDefaults) {
    auto c = Config::load(std::string(KX_SOURCE_DIR) + "/config.example.toml");
    ASSERT_TRUE(c) << c.error().to_string();
    Config expected;
    expected.broker.base_url = "https://trade.example.com";
    EXPECT_EQ(*c, expected);
    // Checked on its own because the expected Config takes its value from the same defaults: if
    // allow_live began to default to true, the equality above would still hold.
    EXPECT_FALSE(c->account.allow_live);
}

// The example file and the README state the defaults the program applies, as the program states them.
TEST(ConfigParse, ShippedExampleAndReadmeStateTheProgramsDefaults) {
    // Both documents are read as plain text and searched for phrases built from the program's
    // constants. Changing a constant therefore means editing the example and the README too, and
    // so does rewording these phrases.
    const std::string example = read_file(std::string(KX_SOURCE_DIR) + "/config.example.toml");
    const std::string readme = read_file(std::string(KX_SOURCE_DIR) + "/README.md");
    const std::string address(kDefaultGatewayAddress);
    const std::string id = std::to_string(kDefaultClientId);
    // The line break after the client id stops a longer number from matching: without it an id of
    // 12 would be found in "# client_id = 123". The closing " |" does the same for the README row.
    for (const std::string& expected : {"Default: \"" + address + "\".", "# gateway_address = \"" + address + "\"",
                                        "Default: " + id + ".", "# client_id = " + id + "\n"})
        EXPECT_NE(example.find(expected), std::string::npos) << "config.example.toml lacks: " << expected;
    for (const std::string& expected : {"| `[broker] gateway_address` | `" + address + "` |",
                                        "| `[broker] client_id` | " + id + " |"})
        EXPECT_NE(readme.find(expected), std::string::npos) << "README.md lacks: " << expected;
}

// --- unknown keys: named with the known key a slip meant ---

TEST(ConfigKeys, UnknownKeysAreNamedWithTheNearestKnownKey) {
    // Each expected pair is the full path of the unknown key and the suggested one. An unset
    // suggestion means the key is still reported but nothing known is close enough.
    struct Case {
        const char* toml;
        std::vector<std::pair<std::string, std::optional<std::string>>> expected;
    };
    // A misspelt table is reported once by its own name, and the keys inside it are not listed:
    // [sesion] yields no entry for idle_minutes. Inside hotkeys the index counts from 0 and is
    // carried into the suggestion, so a slip in the second entry reads hotkeys[1]. Text that is
    // not TOML gives an empty list here; reporting the syntax error is left to parse.
    const Case cases[] = {
        {"[broker]\nbroker_type = \"ibkr\"\nbase_url = \"x\"\nclient_id = 3\n", {}},
        {"[broker]\nbrokr_type = \"ibkr\"\nbase_url = \"x\"\n", {{"broker.brokr_type", "broker.broker_type"}}},
        {"[broker]\nbase_url = \"x\"\ngateway = \"h:1\"\n", {{"broker.gateway", std::nullopt}}},
        {"[broker]\nbase_url = \"x\"\n[sesion]\nidle_minutes = 3\n", {{"sesion", "session"}}},
        {"[broker]\nbase_url = \"x\"\n[session]\nclinet_id = 3\n", {{"session.clinet_id", "session.client_id"}}},
        {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\n[[hotkeys]]\nkey = \"c\"\n"
         "action = \"d\"\nquantty = 1\n",
         {{"hotkeys[1].quantty", "hotkeys[1].quantity"}}},
        {"[broker]\nbase_url = \"x\"\n[tui]\ncolour = \"red\"\n", {{"tui.colour", std::nullopt}}},
        {"not toml at all [", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::optional<std::string>>> found;
        // Copied into plain pairs so the whole list can be compared at once, which also fixes the
        // order and catches extra reports.
        for (const auto& u : unknown_config_keys(c.toml)) found.emplace_back(u.key, u.suggestion);
        EXPECT_EQ(found, c.expected) << c.toml;
    }
}

// --- Config::load: location and reading ---

TEST(ConfigLoad, DefaultPathComesFromHome) {
    TempDir dir;
    {
        // The inner block limits the changed HOME to these checks; it is put back before the loop
        // below sets its own values.
        ScopedEnv home("HOME", dir.path().string());
        auto p = default_config_path();
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, dir.file(".config/kestrix/config.toml"));

        // write_file opens the file but creates no directories, so the parents must exist first.
        std::filesystem::create_directories(dir.path() / ".config/kestrix");
        write_file(*p, "[broker]\nbase_url = \"from-home\"\n");
        auto c = Config::load();
        ASSERT_TRUE(c) << c.error().to_string();
        EXPECT_EQ(c->broker.base_url, "from-home");
    }
    // The two bad cases are HOME not set at all and HOME holding bytes that cannot occur in UTF-8.
    // Both must end in the same error; no other source for the home directory is used instead.
    for (std::optional<std::string> bad : {std::optional<std::string>{}, std::optional<std::string>{"\xff\xfe"}}) {
        ScopedEnv home("HOME", bad);
        auto c = Config::load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), Error::config("Cannot determine home directory"));
        EXPECT_FALSE(default_config_path());
    }
}

// Not even the parent directory exists. A missing file gets its own message naming the path twice,
// once as not found and once as the target of the copy, unlike the "Failed to read" text for files
// that exist but cannot be used.
TEST(ConfigLoad, MissingFileTellsWhereToCopyTheExample) {
    TempDir dir;
    const std::string p = dir.file("nope/config.toml");
    auto c = Config::load(p);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(),
              "config error: Config file not found: " + p + ". Copy config.example.toml to " + p);
}

TEST(ConfigLoad, UnreadableContentIsAReadFailure) {
    TempDir dir;
    const std::string bad_utf8 = dir.file("latin1.toml");
    // The byte e9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote
    // after it cannot continue one.
    write_file(bad_utf8, "[broker]\nbase_url = \"caf\xe9\"\n");
    // A FIFO nobody writes to: opening it to read would wait for a writer for ever.
    const std::string fifo = dir.file("fifo.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // The last two must be refused for their file type before any reading: the FIFO would block on
    // opening, and /dev/zero never reaches an end. If that check were lost, this test would hang
    // or use up memory instead of failing neatly.
    const Case cases[] = {
        {dir.path().string(), "Is a directory"},
        {bad_utf8, "stream did not contain valid UTF-8"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const Case& c : cases) {
        auto r = Config::load(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), Error::config("Failed to read " + c.path + ": " + c.reason));
    }
}

TEST(ConfigLoad, PermissionDeniedIsAReadFailure) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const std::string p = dir.file("config.toml");
    // The content is valid and is written before the mode is cleared, because mode 0 would keep
    // this process from opening the file for writing too. Permission is then the sole reason for
    // load to fail.
    write_file(p, "[broker]\nbase_url = \"u\"\n");
    ::chmod(p.c_str(), 0);
    auto r = Config::load(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::config("Failed to read " + p + ": Permission denied"));
}

// A leading "~" is an ordinary directory name to load, not a shorthand for HOME.
TEST(ConfigLoad, PathsAreTakenLiterally) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "~" / "sub");
    write_file(dir.file("~/sub/config.toml"), "[broker]\nbase_url = \"tilde-dir\"\n");
    // HOME points to a directory that is never created, so a load that expanded "~" would find no
    // file and fail the test.
    ScopedEnv home("HOME", dir.file("elsewhere"));
    // The working directory belongs to the whole process. It is restored before the first ASSERT,
    // since a failing ASSERT leaves the function at once and later tests would start in a
    // temporary directory that has been removed.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto tilde = Config::load(std::string("~/sub/config.toml"));
    auto relative = Config::load(std::string("./~/sub/config.toml"));
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(tilde) << tilde.error().to_string();
    EXPECT_EQ(tilde->broker.base_url, "tilde-dir");
    ASSERT_TRUE(relative) << relative.error().to_string();
}

// Same failure as in the parse table, but through load: the message must carry the path the caller
// gave. base_url is required even when the broker type is ibkr.
TEST(ConfigLoad, ParseFailureNamesTheGivenPath) {
    TempDir dir;
    const std::string p = dir.file("c.toml");
    write_file(p, "[broker]\nbroker_type = \"ibkr\"\n");
    auto r = Config::load(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::config("Failed to parse " + p + ": missing key `base_url` in [broker] at line 1, column 1"));
}

// --- Credentials in the file, without a reachable credential store ---

TEST(ConfigLoad, CredentialsAreNeverReturnedAndTheFileIsKeptWhenNotMigrated) {
    TempDir dir;
    // Declared after the directory it points into, so it is destroyed first and the environment is
    // restored while the directory still exists.
    test::NoSessionBus no_bus(dir);
    const std::string cases[] = {
        // Only one of the two: nothing to migrate.
        "# mine\n[broker]\nbase_url = \"u\"\nusername = \"alice\"\n",
        "# mine\n[broker]\nbase_url = \"u\"\npassword = \"secret\"\n",
        // An empty one: nothing to migrate.
        "# mine\n[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n",
        "# mine\n[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"secret\"\n",
        // Both, but no store reachable: the migration stops before touching the file.
        "# mine\n[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"secret\"\n",
    };
    // Each round overwrites the same file, so every case starts from its own text and the
    // directory should hold a single entry at the end.
    for (const std::string& text : cases) {
        const std::string p = dir.file("config.toml");
        write_file(p, text);
        auto c = Config::load(p);
        // Load must succeed in all five cases: being unable to migrate the credentials does not
        // make the configuration unusable.
        ASSERT_TRUE(c) << c.error().to_string();
        EXPECT_FALSE(c->broker.username) << text;
        EXPECT_FALSE(c->broker.password) << text;
        // Compares the entire text, so a rewrite that kept the values but lost the "# mine"
        // comment or changed the layout would fail too.
        EXPECT_EQ(read_file(p), text);
    }
    // Nothing was left behind beside the file either.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The one entry is config.toml itself; a leftover temporary or backup copy would make it two.
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kestrix
