// The terminal's own lines and its start-up decisions: commands, symbols, the command line handed over by
// kestrix-cli, the client id, what to do beside a warm session, the multiplexer warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/app/commands.hpp"
#include "tui/app/connection.hpp"
#include "tui/app/options.hpp"
#include "tui/app/tmux.hpp"

namespace kestrix::tui {
namespace {

using ::testing::HasSubstr;

TEST(TuiCommands, WordsOfTheCommandLine) {
    struct Case {
        const char* line;
        std::optional<CommandWord> word;
    };
    const Case cases[] = {
        {"arm", CommandWord::Arm},        {" ARM ", CommandWord::Arm},
        {"disarm", CommandWord::Disarm},  {"cancel", CommandWord::Cancel},
        {"cancel all", CommandWord::CancelAll}, {"cancel   ALL", CommandWord::CancelAll},
        {"flatten", CommandWord::Flatten}, {"help", CommandWord::Help},
        {"quit", CommandWord::Quit},      {"q", CommandWord::Quit},
        // Anything else is refused, never read as a near word.
        {"", std::nullopt},               {"cancel all now", std::nullopt},
        {"arms", std::nullopt},           {"flat", std::nullopt},
        {"yes", std::nullopt},            {"arm\x1b[31m", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_command(c.line);
        if (c.word) {
            ASSERT_TRUE(parsed.has_value()) << c.line;
            EXPECT_EQ(*parsed, *c.word) << c.line;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.line;
            EXPECT_THAT(parsed.error(), HasSubstr("arm, disarm, cancel, cancel all, flatten, help, quit"));
            EXPECT_EQ(parsed.error().find('\x1b'), std::string::npos) << "typed escape bytes are shown escaped";
        }
    }
}

TEST(TuiCommands, SymbolsOfTheSymbolLine) {
    struct Case {
        const char* line;
        const char* symbol;  // null: refused
    };
    const Case cases[] = {
        {"aapl", "AAPL"},  {" msft ", "MSFT"}, {"BRK.B", "BRK.B"}, {"es-mini", "ES-MINI"},
        {"", nullptr},     {"   ", nullptr},    {"A APL", nullptr}, {"AAPL;rm", nullptr},
        {"\x1b[2J", nullptr}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr},
    };
    for (const Case& c : cases) {
        auto parsed = parse_symbol(c.line);
        if (c.symbol) {
            ASSERT_TRUE(parsed.has_value()) << c.line;
            EXPECT_EQ(*parsed, c.symbol);
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.line;
        }
    }
}

TEST(TuiOptions, TheCommandLineKestrixCliHandsOver) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> config, broker, symbol;
        bool ok = true;
    };
    const Case cases[] = {
        {{"tui"}, {}, {}, {}},
        {{"tui", "AAPL"}, {}, {}, "AAPL"},
        {{"-c", "/x.toml", "tui"}, "/x.toml", {}, {}},
        {{"--config=/y.toml", "-b", "ibkr", "tui", "msft"}, "/y.toml", "ibkr", "msft"},
        {{"-c/z.toml", "--broker=dxtrade", "--no-session", "tui"}, "/z.toml", "dxtrade", {}},
        {{"tui", "-c", "/late.toml"}, "/late.toml", {}, {}},
        {{}, {}, {}, {}, false},
        {{"tui", "A", "B"}, {}, {}, {}, false},
        {{"tui", "--yes"}, {}, {}, {}, false},
        {{"tui", "-c"}, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        const std::string name = ::testing::PrintToString(c.args);
        auto parsed = parse_options(c.args);
        ASSERT_EQ(parsed.has_value(), c.ok) << name;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->config, c.config) << name;
        EXPECT_EQ(parsed->broker, c.broker) << name;
        EXPECT_EQ(parsed->symbol, c.symbol) << name;
    }
}

TEST(TuiConnection, ClientIdOfItsOwnBesideTheCommandsAndTheSession) {
    Config config;
    EXPECT_EQ(terminal_client_id(config), kDefaultClientId + 200);
    config.broker.client_id = 7;
    EXPECT_EQ(terminal_client_id(config), 207);
    EXPECT_NE(terminal_client_id(config), session_client_id(config));
    config.broker.client_id = std::numeric_limits<std::int32_t>::max() - 10;
    EXPECT_EQ(terminal_client_id(config), std::numeric_limits<std::int32_t>::min() + 189);
    config.tui.client_id = 42;
    EXPECT_EQ(terminal_client_id(config), 42);
}

TEST(TuiConnection, BesideAWarmSession) {
    EXPECT_EQ(beside_session(BrokerType::Dxtrade, false), BesideSession::Host);
    EXPECT_EQ(beside_session(BrokerType::Ibkr, false), BesideSession::Host);
    // A second DXtrade login would log the session out; TWS tells clients apart by their ids.
    EXPECT_EQ(beside_session(BrokerType::Dxtrade, true), BesideSession::Refuse);
    EXPECT_EQ(beside_session(BrokerType::Ibkr, true), BesideSession::Beside);
    EXPECT_THAT(session_refusal("/home/u/.config/kestrix/config.toml"), HasSubstr("kestrix-cli session stop"));
}

TEST(TuiTmux, WarnsOnlyAboveASafeEscapeTime) {
    EXPECT_FALSE(tmux_escape_time_warning(0));
    EXPECT_FALSE(tmux_escape_time_warning(10));
    EXPECT_FALSE(tmux_escape_time_warning(largest_safe_escape_time_ms));
    auto warning = tmux_escape_time_warning(500);
    ASSERT_TRUE(warning);
    EXPECT_THAT(*warning, HasSubstr("500 ms"));
    EXPECT_THAT(*warning, HasSubstr("escape-time 10"));
}

}  // namespace
}  // namespace kestrix::tui
