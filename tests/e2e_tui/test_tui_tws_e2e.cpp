// The real terminal (kestrix-cli tui, which hands over to kestrix-tui) under a private tmux server against
// the simulated TWS with a moving market. What was sent is read from the simulator's own record, never only
// from the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/config/config.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e_tui/tmux_session.hpp"

namespace kestrix::e2e {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Orders the simulator read (what-if checks do not count: they never enter the book).
std::vector<json> orders(const TwsSim& sim) {
    std::vector<json> out;
    for (const json& r : sim.records("placeOrder")) {
        json named = r.value("named", json::object());
        if (named.value("whatIf", "0") != "1") out.push_back(named);
    }
    return out;
}

json demo_scenario() {
    std::ifstream in(testsupport::source_path("sim/tws/demo.json"));
    return json::parse(in);
}

class TuiTwsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    }

    // The simulator on the demo scenario (with `change` applied) and a moving market; the configuration
    // pointing at it with `tables`.
    void start(const std::function<void(json&)>& change = {}, const std::string& tables = "",
               std::vector<std::string> sim_args = {}) {
        json scenario = demo_scenario();
        scenario["market"] = {{"seed", 7}, {"rate", 20}};
        if (change) change(scenario);
        sim_ = std::make_unique<TwsSim>(scenario, sim_args);
        // The same key is pressed twice within moments here (once while SAFE, once armed): a debounce of a
        // millisecond keeps the second press from being taken for the first one's bounce.
        home_.write_config(ibkr_config(sim_->address(),
                                       (tables.empty() ? "[account]\nid = \"DU1234567\"\n" : tables) +
                                           "\n[tui]\ndebounce_ms = 1\n"));
    }

    std::unique_ptr<TmuxSession> open(const std::string& symbol = "AAPL") {
        std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
        auto session = std::make_unique<TmuxSession>(
            std::vector<std::string>{cli_binary().string(), "tui", symbol}, env);
        EXPECT_TRUE(session->wait_for("SAFE")) << session->screen();
        return session;
    }

    // Arms and waits for the status line to say so.
    void arm(const TmuxSession& t) {
        t.type(":arm");
        t.key("Enter");
        ASSERT_TRUE(t.wait_for("ARMED")) << t.screen();
    }

    // Presses `C` (the built-in close of half the position) and waits for its order. (The simulated TWS
    // streams no quotes to this program yet, so the price-based hotkeys are refused here: "no quote".)
    json close_half_barrier(const TmuxSession& t, std::size_t before) {
        t.type("C");
        auto sent = sim_->await_records([](const json& r) { return r.value("name", "") == "placeOrder"; }, before + 1,
                                        std::chrono::seconds(30));
        EXPECT_EQ(orders(*sim_).size(), before + 1) << t.screen();
        return orders(*sim_).empty() ? json::object() : orders(*sim_).back();
    }

    TempHome home_;
    std::unique_ptr<TwsSim> sim_;
};

TEST_F(TuiTwsE2e, StartsSafeThenArmedSendsTheCloseItPreviewsAndCtrlCLeavesNothingBehind) {
    start();
    auto t = open();
    ASSERT_TRUE(t->wait_for("CLOSE 50 AAPL")) << t->screen();
    EXPECT_TRUE(t->alternate_on());
    // The private tmux server keeps its default escape-time (500 ms): the terminal says what to set.
    EXPECT_TRUE(t->wait_for("escape-time is 500 ms")) << t->screen();

    // SAFE: the key shows its order and sends nothing.
    t->type("C");
    ASSERT_TRUE(t->wait_for(":arm to send")) << t->screen();
    arm(*t);
    json sent = close_half_barrier(*t, 0);
    EXPECT_EQ(sent.value("action", ""), "SELL");
    EXPECT_EQ(sent.value("totalQuantity", ""), "50") << "the order the hotkey bar showed";
    EXPECT_EQ(sent.value("orderType", ""), "MKT");
    EXPECT_EQ(sent.value("tif", ""), "DAY");
    EXPECT_TRUE(t->wait_for("Filled")) << t->screen();

    // Ctrl+C quits at once, sends nothing, and the terminal is back on the normal screen.
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0) << t->screen();
    EXPECT_FALSE(t->alternate_on());
    EXPECT_EQ(orders(*sim_).size(), 1u);
}

TEST_F(TuiTwsE2e, CloseHalfOfAnOddPositionSellsTheSmallerHalf) {
    testsupport::TempDir dir;
    const std::string positions = dir.file("positions.json");
    {
        json rows = demo_scenario()["positions"];
        rows[0]["position"] = "101";  // AAPL
        std::ofstream(positions) << rows.dump();
    }
    start({}, "", {"--positions", positions});
    auto t = open();
    ASSERT_TRUE(t->wait_for("CLOSE 50 AAPL")) << t->screen();
    arm(*t);
    json sent = close_half_barrier(*t, 0);
    EXPECT_EQ(sent.value("action", ""), "SELL");
    EXPECT_EQ(sent.value("totalQuantity", ""), "50");
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0);
}

TEST_F(TuiTwsE2e, ALiveAccountArmsOnlyWithItsIdTyped) {
    start(
        [](json& s) {
            s["managed_accounts"] = {"U1234567"};
            for (auto& p : s["positions"]) p["account"] = "U1234567";
        },
        "[account]\nid = \"U1234567\"\nallow_live = true\n");
    auto t = open();
    ASSERT_TRUE(t->wait_for("LIVE")) << t->screen();
    ASSERT_TRUE(t->wait_for("CLOSE 50 AAPL")) << t->screen();
    // A wrong id keeps it safe.
    t->type(":arm");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("type its id")) << t->screen();
    t->type("U7654321");
    t->key("Enter");
    ASSERT_TRUE(t->wait_until([](const std::string& s) { return s.find("type its id") == std::string::npos; }));
    EXPECT_THAT(t->screen(), HasSubstr("SAFE"));
    // Esc leaves the question and stays safe.
    t->type(":arm");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("type its id")) << t->screen();
    t->key("Escape");
    ASSERT_TRUE(t->wait_until([](const std::string& s) { return s.find("type its id") == std::string::npos; }));
    EXPECT_THAT(t->screen(), HasSubstr("SAFE"));
    t->type("C");
    ASSERT_TRUE(t->wait_for(":arm to send")) << t->screen();
    EXPECT_TRUE(orders(*sim_).empty());
    // The right id arms.
    t->type(":arm");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("type its id")) << t->screen();
    t->type("U1234567");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("ARMED")) << t->screen();
    json sent = close_half_barrier(*t, 0);
    EXPECT_EQ(sent.value("action", ""), "SELL");
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0);
}

TEST_F(TuiTwsE2e, OtherShellsCommandsGoThroughTheTerminalsOwnConnection) {
    start();
    auto t = open();
    ASSERT_TRUE(t->wait_for("CLOSE 50 AAPL")) << t->screen();
    RunResult r = home_.run({"positions"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("AAPL"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Connecting to"))) << "answered without a connect of its own";
    // One connection in all: the terminal's, with its own client id.
    auto connects = sim_->records("startApi");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["named"].value("clientId", ""), std::to_string(kDefaultClientId + 200));
    // `session stop` does not end the terminal's connection.
    RunResult stop = home_.run({"session", "stop"});
    EXPECT_NE(stop.status, 0);
    EXPECT_THAT(stop.err + stop.out, HasSubstr("trading terminal"));
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0);
    // Gone with the terminal: the next command connects by itself.
    RunResult after = home_.run({"positions"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_THAT(after.err, HasSubstr("Connecting to"));
}

TEST_F(TuiTwsE2e, TerminateAndHangUpGiveTheTerminalBackAndSendNothing) {
    start();
    for (int sig : {SIGTERM, SIGHUP}) {
        auto t = open();
        arm(*t);
        std::optional<int> pid = t->program_pid("kestrix-tui");
        ASSERT_TRUE(pid) << t->screen();
        ASSERT_EQ(::kill(*pid, sig), 0);  // the terminal program this test started
        EXPECT_EQ(t->wait_exit(), 0) << sig << "\n" << t->screen();
        EXPECT_FALSE(t->alternate_on()) << sig;
    }
    EXPECT_TRUE(orders(*sim_).empty());
}

// Every position is valued at its own live quote, not only the active symbol's: TWS sends quotes only for
// what was asked, so the terminal asks for each held symbol's.
TEST_F(TuiTwsE2e, EveryPositionIsValuedAtItsLiveQuote) {
    start();
    auto t = open("AAPL");
    // MSFT: -50 at 410.10, with a last around the scenario's 423.85 and the P&L of a short above its cost.
    static const std::regex msft(R"((^|\n)MSFT +-50 +410\.10 +4[12]\d\.\d\d +-\d?,?\d+\.\d\d)");
    EXPECT_TRUE(t->wait_until([](const std::string& s) { return std::regex_search(s, msft); })) << t->screen();
    const std::vector<json> asked = sim_->records("reqMktData");
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                            [](const json& r) { return r["named"].value("symbol", "") == "MSFT"; }));
    t->key("C-c");
    EXPECT_EQ(t->wait_exit(), 0);
    EXPECT_TRUE(orders(*sim_).empty());
}

// What a program leaves of the pane's modes: the screen, the cursor, the keypad.
std::string pane_modes(const TmuxSession& t) {
    return t.format("alternate #{alternate_on} cursor #{cursor_flag} keypad #{keypad_flag} "
                    "cursor keys #{keypad_cursor_flag}");
}

// Ctrl+Z gives the shell its terminal back as it was before the terminal started (the normal screen, the
// cursor, cooked input with echo, no bracketed paste, no modified keys), nothing is sent while it is
// stopped, and `fg` redraws the screen with its keys working again.
TEST_F(TuiTwsE2e, CtrlZGivesTheShellItsTerminalBackAndFgRedrawsIt) {
    start();
    auto t = TmuxSession::with_shell({{"HOME", home_.path().string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    // Keys such as Ctrl+1 reach a program in their modified form only while it asks for it.
    t->server_option("extended-keys", "on");
    ASSERT_TRUE(t->wait_for("kx$")) << t->screen();  // the pane drops the prompt's trailing space
    const std::string shell_modes = pane_modes(*t);
    t->command({cli_binary().string(), "tui", "AAPL"});
    ASSERT_TRUE(t->wait_for("CLOSE 50 AAPL")) << t->screen();
    arm(*t);
    ASSERT_TRUE(t->alternate_on());

    t->key("C-z");
    ASSERT_TRUE(t->wait_until([&](const std::string& s) {
        return !t->alternate_on() && s.find("Stopped") != std::string::npos;
    })) << t->screen();
    EXPECT_EQ(pane_modes(*t), shell_modes);
    // Cooked input with echo, modified keys off: Ctrl+1 gives the shell nothing, and the line shows as typed.
    t->key("C-1");
    t->type("echo typed-$((6 * 7))");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("\ntyped-42")) << t->screen();
    EXPECT_THAT(t->screen(), HasSubstr(std::string(TmuxSession::prompt) + "echo typed-$((6 * 7))\n"));
    // Bracketed paste off: a paste reaches the shell as plain text.
    t->paste("echo pasted-$((1 + 1))");
    t->key("Enter");
    ASSERT_TRUE(t->wait_for("\npasted-2")) << t->screen();
    EXPECT_THAT(t->screen(), HasSubstr(std::string(TmuxSession::prompt) + "echo pasted-$((1 + 1))\n"));
    EXPECT_TRUE(orders(*sim_).empty()) << "nothing sent while stopped";

    t->type("fg");
    t->key("Enter");
    ASSERT_TRUE(t->wait_until([&](const std::string& s) {
        return t->alternate_on() && s.find("ARMED") != std::string::npos && s.find("CLOSE 50 AAPL") != std::string::npos;
    })) << t->screen();
    EXPECT_TRUE(orders(*sim_).empty());
    // The keys work again: the close it shows is the one sent.
    json sent = close_half_barrier(*t, 0);
    EXPECT_EQ(sent.value("action", ""), "SELL");
    EXPECT_EQ(sent.value("totalQuantity", ""), "50");
    t->key("C-c");
    EXPECT_EQ(t->shell_exit(), 0) << t->screen();
    EXPECT_EQ(pane_modes(*t), shell_modes);
    EXPECT_EQ(orders(*sim_).size(), 1u);
}

TEST_F(TuiTwsE2e, ABadHotkeyBindingStopsTheStartWithItsMessage) {
    start({}, "[account]\nid = \"DU1234567\"\n\n[[hotkeys]]\nkey = \"Alt+1\"\naction = \"sell_everything\"\n"
              "quantity = 1\n");
    // Refused before the terminal is taken: the message on a normal screen, exit 1.
    RunResult r = home_.run({"tui", "AAPL"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("hotkeys[0] (Alt+1)"));
    EXPECT_THAT(r.err, HasSubstr("sell_everything"));
    EXPECT_TRUE(orders(*sim_).empty());
    EXPECT_TRUE(sim_->records("startApi").empty()) << "nothing connected";
}

}  // namespace
}  // namespace kestrix::e2e
