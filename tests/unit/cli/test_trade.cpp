// The trading commands' own decisions, in process: what the command line accepts, the usage rules of the
// broker's capabilities, the guard right before sending and the fate line.
#include <gtest/gtest.h>

#include "tests/unit/trading/order_record.hpp"

#include <sstream>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/trade.hpp"
#include "core/dxtrade/capabilities.hpp"
#include "core/ibkr/capabilities.hpp"
#include "tests/unit/cli/fake_session.hpp"

namespace kestrix::cli {
namespace {

// Checks in process how trading commands are read, refused, confirmed and reported, with no real
// broker behind them. The parser tests go through parse, which hands back either the parsed
// command or an exit code, plus the error text on request. The capability, fate and confirmation
// tests call the decision functions directly with hand-built arguments. The guard test runs the
// whole order command against a handle that counts its sends, so a refusal shows as a count of
// zero as well as in the exit status and error text.
std::expected<Cli, int> parse(std::vector<std::string> args, std::string* err_text = nullptr) {
    // The program name has to go in before the pointers below are taken: a later insert could move
    // the strings and leave argv dangling.
    args.insert(args.begin(), "kestrix-cli");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto cli = parse_command_line(static_cast<int>(argv.size()), argv.data(), {out, err});
    // Copied on success as well, so a test can print the text when a case is accepted or refused
    // against expectation.
    if (err_text) *err_text = err.str();
    return cli;
}

TEST(TradeCommandLine, OrderArguments) {
    // Mixed spellings on purpose: 1e2 is read as 100.0 and Gtc matches whatever its case, while
    // the symbol stays lower case because parsing does not normalize it.
    auto cli = parse({"sell", "aapl", "2.5", "--limit", "101.25", "--stop", "1e2", "--tif", "Gtc", "--yes",
                      "--wait", "3", "--json"});
    ASSERT_TRUE(cli.has_value());
    auto order = std::get<OrderArgs>(cli->command);
    EXPECT_EQ(order.side, Side::Sell);
    EXPECT_EQ(order.symbol, "aapl");
    EXPECT_EQ(order.quantity, 2.5);
    EXPECT_EQ(order.limit, 101.25);
    EXPECT_EQ(order.stop, 100.0);
    EXPECT_EQ(order.tif, TimeInForce::Gtc);
    EXPECT_TRUE(order.yes && order.json && !order.dry_run);
    EXPECT_EQ(order.wait_seconds, 3.0);

    // With no options given, the order is a day order that waits 10 seconds, and limit and stop
    // stay empty rather than zero.
    cli = parse({"buy", "X", "1"});
    ASSERT_TRUE(cli.has_value());
    order = std::get<OrderArgs>(cli->command);
    EXPECT_EQ(order.side, Side::Buy);
    EXPECT_EQ(order.tif, TimeInForce::Day);
    EXPECT_EQ(order.wait_seconds, 10.0);
    EXPECT_FALSE(order.yes || order.limit || order.stop);

    auto close = parse({"close", "msft", "--quantity", "5"});
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(std::get<CloseArgs>(close->command).quantity, 5.0);
    auto quote = parse({"quote", "a", "b"});
    ASSERT_TRUE(quote.has_value());
    // A quote has its own default wait, half that of an order.
    EXPECT_EQ(std::get<QuoteArgs>(quote->command).wait_seconds, 5.0);
}

TEST(TradeCommandLine, UsageErrorsExitTwo) {
    // Each entry has one defect: a value that is not positive or not finite, text that is not
    // wholly a plain decimal number (hex, a leading space, trailing letters), an unknown time in
    // force, or a missing argument. 1e400 overflows a double.
    const std::vector<std::vector<std::string>> bad = {
        {"buy", "AAPL", "0"},          {"buy", "AAPL", "-1"},           {"buy", "AAPL", "nan"},
        {"buy", "AAPL", "inf"},        {"buy", "AAPL", "1e400"},        {"buy", "AAPL", "0x10"},
        {"buy", "AAPL", " 5"},         {"buy", "AAPL", "5abc"},         {"buy", "AAPL"},
        {"buy", "AAPL", "5", "--limit", "0"}, {"sell", "AAPL", "5", "--stop", "-3"},
        {"buy", "AAPL", "5", "--tif", "week"}, {"buy", "AAPL", "5", "--wait", "0"},
        {"cancel"},                    {"close", "X", "--quantity", "0"}, {"quote"},
    };
    for (const auto& args : bad) {
        std::string err;
        auto cli = parse(args, &err);
        ASSERT_FALSE(cli.has_value()) << args.back();
        // Exit status 2 marks a usage error; the guard test below expects 1 for an order that was
        // refused later.
        EXPECT_EQ(cli.error(), 2) << args.back();
        EXPECT_FALSE(err.empty());
    }
}

// Builds the smallest order the usage rules need. Limit, stop and the flags keep their defaults,
// so a test sets just the field it is about.
OrderArgs order_of(double quantity, TimeInForce tif = TimeInForce::Day) {
    OrderArgs o;
    o.side = Side::Buy;
    o.symbol = "a";
    o.quantity = quantity;
    o.tif = tif;
    return o;
}

// trading_usage_problem returns the message to show, or nothing when the broker can take the
// command, so EXPECT_FALSE here means accepted. Each refused command is also tried against the
// other broker, which shows that the refusal comes from the capabilities and not from the
// arguments.
TEST(TradeCommandLine, WhatTheBrokerCannotDoIsAUsageError) {
    const BrokerCapabilities& ib = ibkr::capabilities;
    const BrokerCapabilities& dx = dxtrade::capabilities;
    Command fractional = order_of(1.5);
    EXPECT_FALSE(trading_usage_problem(fractional, dx));
    // The message names the argument as the user typed it: QUANTITY for the positional of an
    // order, --quantity for the option of a close further down.
    EXPECT_EQ(trading_usage_problem(fractional, ib),
              "QUANTITY must be a whole number of shares for Interactive Brokers: 1.5");
    EXPECT_FALSE(trading_usage_problem(order_of(3), ib));
    CloseArgs close;
    close.symbol = "A";
    close.quantity = 0.5;
    EXPECT_EQ(trading_usage_problem(close, ib),
              "--quantity must be a whole number of shares for Interactive Brokers: 0.5");
    EXPECT_FALSE(trading_usage_problem(close, dx));
    Command fok = order_of(1, TimeInForce::Fok);
    EXPECT_EQ(trading_usage_problem(fok, ib), "--tif fok is not available for Interactive Brokers orders");
    EXPECT_FALSE(trading_usage_problem(fok, dx));
    // Together with the refused fok above, this pins which time-in-force values pass for this
    // broker.
    for (TimeInForce taken : {TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc})
        EXPECT_FALSE(trading_usage_problem(order_of(1, taken), ib)) << time_in_force_text(taken);
    // Stop and stop-limit orders: only a broker that places them.
    for (std::optional<double> limit : {std::optional<double>{}, std::optional<double>{95.0}}) {
        // The limit is empty in the first round (a stop order) and 95 in the second (a stop-limit
        // order). Both must give the same --stop message, so adding a limit does not get a stop
        // past the rule.
        OrderArgs stop = order_of(1);
        stop.stop = 90.0;
        stop.limit = limit;
        EXPECT_EQ(trading_usage_problem(stop, ib), "--stop is not available for Interactive Brokers orders");
        EXPECT_FALSE(trading_usage_problem(stop, dx));
    }
}

TEST(TradeCommandLine, NumbersAreBoundedWhereTheyAreRead) {
    // Past its bound a number is a usage error: a quantity or price would be shown as one value and sent
    // as another, a wait would overflow the clock and end at once.
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    // The bounds are inclusive: a quantity up to 1000000000, a limit price up to 1000000 and a
    // wait up to 86400 seconds pass, and the next step above each (1000000001, 1000000.01, 86401)
    // fails. The bounds hold for other commands too, which is why cancel, close and quote appear.
    const Case cases[] = {
        {{"buy", "AAPL", "1000000000"}, true},
        {{"buy", "AAPL", "1000000001"}, false},
        {{"buy", "AAPL", "1e19"}, false},
        {{"sell", "AAPL", "1", "--limit", "1000000"}, true},
        {{"sell", "AAPL", "1", "--limit", "1000000.01"}, false},
        {{"sell", "AAPL", "1", "--stop", "1e19"}, false},
        {{"buy", "AAPL", "1", "--wait", "86400"}, true},
        {{"buy", "AAPL", "1", "--wait", "1e16"}, false},
        {{"cancel", "7", "--wait", "86401"}, false},
        {{"close", "AAPL", "--wait", "1e16"}, false},
        {{"close", "AAPL", "--quantity", "1000000000"}, true},
        {{"close", "AAPL", "--quantity", "1e10"}, false},
        {{"quote", "AAPL", "--wait", "86400"}, true},
        {{"quote", "AAPL", "--wait", "1e300"}, false},
    };
    for (const Case& c : cases) {
        std::string err;
        auto cli = parse(c.args, &err);
        // The arguments joined into one line, used only to name the failing case.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(cli.has_value(), c.accepted) << line << err;
        if (!c.accepted) {
            EXPECT_EQ(cli.error(), 2) << line;
            // The text is checked as well as the status, because any other usage error would also
            // give 2 and hide a missing bound.
            EXPECT_NE(err.find("more than the largest allowed"), std::string::npos) << line << err;
        }
    }
}

// Forwards to the shared order builder. A filled quantity left out stays absent, which is not the
// same as the 0.0 of a working order.
Order record(std::string chain, std::string status, std::optional<double> filled = {}, bool final = false) {
    return ::kestrix::testing::order_record(std::move(chain), std::move(status), filled, final);
}

TEST(TradeFate, FateLines) {
    // An accepted order that has filled nothing so far; its status is printed as the broker sent
    // it.
    OrderFate working{.kind = OrderFate::Kind::Working, .order = record("9", "WORKING", 0.0), .reason = ""};
    OrderFate filled{.kind = OrderFate::Kind::Filled, .order = record("9", "COMPLETED", 10.0, true), .reason = ""};
    // Partly filled, then canceled. The expected line has the status in upper case and does not
    // mention the 4 that were filled.
    OrderFate ended{.kind = OrderFate::Kind::Ended, .order = record("9", "canceled", 4.0, true), .reason = ""};
    // The reason holds a raw escape byte, which has to come out as the four visible characters
    // \x1b so that broker text cannot drive the terminal. With no order attached, the number in
    // the line comes from the id passed to fate_line.
    OrderFate rejected{.kind = OrderFate::Kind::Rejected, .order = std::nullopt,
                       .reason = "Not enough\x1b[2J buying power"};
    OrderFate unexplained{.kind = OrderFate::Kind::Rejected, .order = std::nullopt, .reason = ""};
    const std::pair<OrderFate, std::string> cases[] = {
        {working, "Order 9 accepted: WORKING\n"},
        {filled, "Order 9 FILLED 10 @ 5.5\n"},
        {ended, "Order 9 CANCELED\n"},
        {rejected, "Order 9 REJECTED: Not enough\\x1b[2J buying power\n"},
        {unexplained, "Order 9 REJECTED: no reason given\n"},
        {OrderFate{}, "No answer for order 9 within 2.5 s; check `kestrix-cli orders` before sending it again\n"},
    };
    // The last case is a default OrderFate, meaning no answer came; only then does the waiting
    // time of 2.5 seconds show in the line.
    for (const auto& [fate, line] : cases) EXPECT_EQ(fate_line("9", fate, 2.5), line);
}

// A handle that counts what it was asked to send and sends orders to an account of its own choosing.
class SendingHandle : public testing::UnusedHandle {
public:
    explicit SendingHandle(std::string account) : account_(std::move(account)) {}
    // Counts the call and acknowledges it at once, so a count above zero means the guard let the
    // order through.
    Result<OrderAck> place_order(const OrderRequest&) const override {
        ++sent;
        return OrderAck{.order_id = "1", .chain_id = "1", .reply = R"({"orderId":1,"orderChainId":1})"};
    }
    // The account the guard has to look at, which can differ from the one selected in the state.
    std::optional<std::string> order_account() const override { return account_; }
    // Mutable because place_order is const in the handle's interface.
    mutable int sent = 0;

private:
    std::string account_;
};

// The selected account is the paper one in every round, so a guard that looked there would let all
// three orders go. Only the target decides: P1 is paper and sends once, L1 is live and sends
// nothing, and X9 is not in the account list and is treated as live.
TEST(TradeGuard, CheckedOnTheAccountTheOrderGoesTo) {
    AppState state;
    Account paper{.id = "P1", .paperMoney = true};
    Account live{.id = "L1", .paperMoney = false};
    state.apply(event::Accounts{{paper, live}, paper});
    for (auto [target, sends] : {std::pair{"P1", 1}, {"L1", 0}, {"X9", 0}}) {
        // Held here as well as in the session, so the count can be read after the command has run.
        auto handle = std::make_shared<SendingHandle>(target);
        BrokerConnection session{state, handle,
                              std::make_unique<testing::ScriptedStreamer>(std::vector<BrokerEvent>{}, true)};
        std::ostringstream out, err;
        OrderArgs args = order_of(1);
        // Answers the confirmation in advance, so that a count of zero comes from the guard and
        // not from an unanswered question.
        args.yes = true;
        // No order event will arrive from the empty stream, so a short wait keeps the test quick.
        args.wait_seconds = 0.01;
        int status = cmd_order(session, args, {out, err}, Timings::defaults());
        EXPECT_EQ(handle->sent, sends) << target;
        if (sends == 0) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(err.str().find("Not sent: "), std::string::npos) << err.str();
            // The account shown is the target, and the unknown X9 is labelled LIVE just like L1.
            EXPECT_NE(err.str().find(std::string("Account: ") + target + " (LIVE)"), std::string::npos) << err.str();
        }
    }
}

}  // namespace
}  // namespace kestrix::cli

namespace kestrix::cli {
namespace {

// Answers from a list; records the questions.
class ScriptedAsker : public Asker {
public:
    ScriptedAsker(bool terminal, std::vector<std::optional<std::string>> answers)
        : terminal_(terminal), answers_(std::move(answers)) {}
    bool can_ask() const override { return terminal_; }
    // Takes the answers in order. An exhausted list gives nullopt, the same result as a scripted
    // nullopt, which stands for an asking side that has gone.
    std::optional<std::string> ask(std::string_view question) override {
        questions.emplace_back(question);
        if (answers_.empty()) return std::nullopt;
        auto a = answers_.front();
        answers_.erase(answers_.begin());
        return a;
    }
    std::optional<std::string> gone() const override { return std::nullopt; }
    std::vector<std::string> questions;

private:
    bool terminal_;
    std::vector<std::optional<std::string>> answers_;
};

// Only a full yes confirms, after trimming and ignoring case: " YES\r" passes, while "yy" and an
// empty line decline. A missing answer declines too, so losing the asker never sends an order.
TEST(TradeConfirm, AnAskerTakesTheQuestionInsteadOfThisTerminal) {
    struct Case {
        std::optional<std::string> answer;
        Confirmation expected;
    };
    for (const Case& c : std::vector<Case>{{"y", Confirmation::Confirmed},
                                           {" YES\r", Confirmation::Confirmed},
                                           {"", Confirmation::Declined},
                                           {"yy", Confirmation::Declined},
                                           {"n", Confirmation::Declined},
                                           {std::nullopt, Confirmation::Declined}}) {  // the asking side went away
        // A new asker for each case, so its list of questions must hold exactly the one asked
        // here.
        ScriptedAsker asker(true, {c.answer});
        std::ostringstream out, err;
        EXPECT_EQ(confirm({out, err, &asker}, false), c.expected) << c.answer.value_or("(none)");
        EXPECT_EQ(asker.questions, std::vector<std::string>{"Send this order? [y/N] "});
        EXPECT_EQ(err.str(), "");  // the question is the asker's to show
    }
    // No terminal on the asking side: nothing is asked. --yes asks nobody.
    ScriptedAsker no_terminal(false, {"y"});
    std::ostringstream out, err;
    // The scripted "y" is a trap: had the question been asked, the result would be Confirmed
    // instead of NoTerminal.
    EXPECT_EQ(confirm({out, err, &no_terminal}, false), Confirmation::NoTerminal);
    // The second argument is the --yes flag, which confirms even where nobody can be asked.
    EXPECT_EQ(confirm({out, err, &no_terminal}, true), Confirmation::Confirmed);
    EXPECT_TRUE(no_terminal.questions.empty());
}

}  // namespace
}  // namespace kestrix::cli
