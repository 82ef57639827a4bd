/*
 * Exercises how failures and diagnostic lines are made, passed on and shown, and which byte
 * strings count as UTF-8. Errors come from one factory per kind, may carry extra fields, and
 * travel up through KX_TRY or inside a broker error that takes over the fields of its cause. Lines
 * go to the sink in force, which is asked by level before a debug line's text is built. The log
 * path and the current sink outlive a single call, so tests that set the path reset it to nullopt
 * before reading the file, and sinks are installed by scope objects that restore the previous one.
 */
#include "core/util/debug.hpp"
#include "core/util/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace kestrix {
namespace {

// The text is a prefix chosen by kind, then the message. The guard's optional flag prints as None
// when unknown and as Some(false) when known to be false, so the two cases can be told apart.
TEST(Error, DisplayTexts) {
    struct Case { Error e; const char* text; };
    const Case cases[] = {
        {Error::config("missing [broker]"), "config error: missing [broker]"},
        {Error::login("bad"), "login failed: bad"},
        {Error::http("HTTP 500 from U: oops"), "HTTP error: HTTP 500 from U: oops"},
        {Error::websocket("closed"), "WebSocket error: closed"},
        {Error::json("syntax"), "JSON error: syntax"},
        {Error::io("No such file"), "IO error: No such file"},
        {Error::live_account_guard("A", std::nullopt),
         "live account guard: account A is not a paper account (paperMoney=None). Set allow_live = true to "
         "trade on live accounts."},
        {Error::live_account_guard("U1", false),
         "live account guard: account U1 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
        // A broker's runtime failure keeps the line its users have always seen.
        {Error::broker("Failed to place order: TWS error 201: Order rejected"),
         "config error: Failed to place order: TWS error 201: Order rejected"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

// A failure reported in a broker's words keeps what happened underneath; a configuration problem underneath
// stays one, whatever the words around it.
TEST(Error, ABrokerFailureKeepsTheFieldsOfItsCause) {
    // The optional members hold the values expected on the wrapping error, where nullopt means
    // that the cause did not carry the field and none may appear.
    struct Case {
        const char* what;
        Error cause;
        Error::Kind kind;
        std::optional<int> status;
        std::optional<int> code;
        std::optional<TransportKind> transport;
    };
    const Case cases[] = {
        {"refused connection", Error::io("connect to 127.0.0.1:1 failed").with_transport(TransportKind::Refused),
         Error::Kind::Broker, std::nullopt, std::nullopt, TransportKind::Refused},
        {"TWS refusal", Error::io("TWS error 201: Order rejected").with_broker_code(201), Error::Kind::Broker,
         std::nullopt, 201, std::nullopt},
        {"client id in use",
         Error::io("TWS error 326: in use").with_broker_code(326).with_transport(TransportKind::Reset),
         Error::Kind::Broker, std::nullopt, 326, TransportKind::Reset},
        {"answer with a status", Error::http("HTTP 502 from u: down").with_http_status(502), Error::Kind::Broker, 502,
         std::nullopt, std::nullopt},
        {"bad address", Error::config("Invalid TWS address (expected host:port): x"), Error::Kind::Config,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cause is passed twice on purpose: its message goes into the new text, while the
        // object itself supplies the kind, status, code and transport.
        Error e = Error::broker("Failed: " + c.cause.message(), c.cause);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.http_status(), c.status);
        EXPECT_EQ(e.broker_code(), c.code);
        EXPECT_EQ(e.transport(), c.transport);
        // Broker and Config errors print the same prefix, so the text cannot tell them apart; code
        // that needs the difference has to use kind().
        EXPECT_EQ(e.to_string(), "config error: Failed: " + c.cause.message());
    }
    // Whether an order may have gone out is the caller's to say, never inherited unnoticed.
    EXPECT_FALSE(Error::broker("x", Error::io("y").with_outcome_unknown()).outcome_unknown());
}

Result<int> half(int x) {
    if (x % 2) return fail(Error::config("odd"));
    return x / 2;
}
// KX_TRY yields the value of the inner call or returns its error from quarter at once. For 8 the
// steps are 4, then 2. For 6 the inner half gives 3 and the outer one fails; for 3 the inner one
// fails and the outer is not called.
Result<int> quarter(int x) { return half(KX_TRY(half(x))); }

TEST(Error, TryPropagatesTheFirstFailure) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().to_string(), "config error: odd");
    EXPECT_EQ(quarter(3).error().to_string(), "config error: odd");
}

TEST(LogAlways, AppendsToTheLogFileAndSurvivesAMissingDirectory) {
    testsupport::TempDir dir;  // removed with the log in it, whatever the test's outcome
    const std::string path = dir.file("kx_log_test.log");
    // The path is set before the first line is written. The two lines that follow must both end up
    // in the file, so the second write may not truncate it.
    set_log_path(path);
    log_always("[test] one");
    log_always("[test] two");
    set_log_path(std::string("/nonexistent-dir/x/y.log"));
    log_always("[test] lost");  // must not fail
    // Resetting the path keeps later tests from writing to a file in a directory that is about to
    // be removed.
    set_log_path(std::nullopt);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // "[YYYY-MM-DD HH:MM:SS.mmm] [test] one\n"
    ASSERT_EQ(text.size(), 2 * (26 + 11));
    EXPECT_EQ(text.substr(0, 1), "[");
    // Offset 24 is the bracket that closes the timestamp: one opening bracket, 10 characters of
    // date, a space and 12 of time come before it. The 14 characters reach into the second line,
    // whose opening bracket shows that the first ended with a single newline.
    EXPECT_EQ(text.substr(24, 14), "] [test] one\n[");
    EXPECT_EQ(text[11], ' ');
    EXPECT_EQ(text[20], '.');
}

// A line from the core may carry a server's text: the default sink shows its control characters escaped, in
// the log file as on standard error, and keeps the line breaks.
TEST(LogAlways, ControlCharactersOfALineAreEscaped) {
    testsupport::TempDir dir;
    const std::string path = dir.file("kx_log_test.log");
    set_log_path(path);
    // Printed raw, these sequences would set a terminal's window title and text colour. The
    // closing carriage return could move the cursor back over the line.
    log_always("[test] \x1b]0;owned\x07 \x1b[31mred\r");
    set_log_path(std::nullopt);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ASSERT_GT(text.size(), 26u);
    // The first 26 characters are the timestamp, its brackets and a space, which change from run
    // to run. The newline at the end is the one the logger adds, and it stays a real one.
    EXPECT_EQ(text.substr(26), "[test] \\x1b]0;owned\\x07 \\x1b[31mred\\x0d\n");
}

// A sink that keeps the lines of the levels it is told to keep.
class RecordingSink final : public DiagnosticSink {
public:
    explicit RecordingSink(bool progress, bool debug) : progress_(progress), debug_(debug) {}
    bool enabled(DiagLevel level) const override { return level == DiagLevel::Progress ? progress_ : debug_; }
    // The prefix records the flag, L for a log line and P for progress output, so a test can check
    // the route as well as the text. The text is copied because a string_view does not own its
    // characters.
    void line(std::string_view text, bool logged) override { lines.push_back((logged ? "L " : "P ") + std::string(text)); }
    std::vector<std::string> lines;

private:
    bool progress_;
    bool debug_;
};

TEST(Diagnostics, NothingIsFormattedForADroppedLineAndScopesNest) {
    RecordingSink outer(true, false);
    int made = 0;
    // The counter shows whether a line's text was built at all, which the recorded lines alone
    // could not prove.
    auto counted = [&] {
        ++made;
        return std::string("x");
    };
    {
        ScopedDiagnostics outer_scope(outer);
        // The macro must test the level before it evaluates its arguments, since a plain function
        // call would run counted() first. log_line gets the same effect by taking the callable
        // itself.
        KX_DIAG(DiagLevel::Debug, "[state] {}\n", counted());
        log_line(DiagLevel::Debug, counted);
        EXPECT_EQ(made, 0);
        KX_DIAG(DiagLevel::Progress, "[ibkr] {}\n", counted());
        {
            RecordingSink inner(true, true);
            // The sink is declared before its scope, so the scope is destroyed first and the outer
            // sink is back in force before this one is gone.
            ScopedDiagnostics inner_scope(inner);
            log_line(DiagLevel::Debug, [] { return std::string("[tws] dropped"); });
            diag_progress("[order] POST\n");
            ASSERT_EQ(inner.lines.size(), 2u);
            // log_line puts the timestamp in front and the newline at the end, whereas
            // diag_progress passes its text on as it is. Only the tail is compared, 16 characters
            // here, because the time varies.
            EXPECT_EQ(inner.lines[0].substr(0, 3), "L [");
            EXPECT_EQ(inner.lines[0].substr(inner.lines[0].size() - 16), "] [tws] dropped\n");
            EXPECT_EQ(inner.lines[1], "P [order] POST\n");
        }
        log_always("[sls] back");  // the outer sink is in force again
        EXPECT_EQ(&diagnostics(), &outer);
    }
    EXPECT_EQ(&diagnostics(), &default_diagnostics());
    // Of the three uses of counted, only the progress line was enabled.
    EXPECT_EQ(made, 1);
    ASSERT_EQ(outer.lines.size(), 2u);
    EXPECT_EQ(outer.lines[0], "P [ibkr] x\n");
    EXPECT_EQ(outer.lines[1].substr(outer.lines[1].size() - 13), "] [sls] back\n");
}

// The accepted string mixes sequences of one to four bytes. Among the refused, 0xff occurs nowhere
// in UTF-8, 0xc3 lacks its second byte, c0 af is a two-byte form of "/", which must be the single
// byte 0x2f, and ed a0 80 would be U+D800.
TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
}

}  // namespace
}  // namespace kestrix
