// The order desk: what each hotkey means now and every refusal before a send, on a recording handle whose
// calls are written down in order; then one press against the simulated TWS, found in its record.
#include "tui/desk/desk.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ibkr/connect.hpp"
#include "tests/support/diagnostics.hpp"
#include "tests/unit/ibkr/fixture.hpp"

namespace kestrix::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr BrokerCapabilities own_close{.display_name = "own close",
                                       .close = PositionCloseMethod::ByPositionCode,
                                       .close_reread = PositionReread::StreamPicture};
constexpr BrokerCapabilities whole_shares{.display_name = "whole shares",
                                          .whole_shares_only = true,
                                          .close = PositionCloseMethod::OppositeOrder,
                                          .close_reread = PositionReread::FreshRequest,
                                          .cancel_id = CancelId::OrderId};

Position position(std::string symbol, double quantity) {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    return p;
}

Order working(std::string id, std::string symbol, std::string status = "Submitted") {
    Order o;
    o.orderId = std::move(id);
    o.instrument = std::move(symbol);
    o.status = std::move(status);
    o.quantity = 10;
    return o;
}

// Writes down every request in the order the order thread made it. The positions a close re-reads are
// `fresh` (the state's unless a test changes them). While `hold` is set, a place_order waits until the
// test lets it go: a request is then in flight.
class RecordingHandle : public ProvidedBrokerHandle {
public:
    explicit RecordingHandle(const BrokerCapabilities& capabilities = whole_shares) : capabilities_(capabilities) {}

    Result<OrderAck> place_order(const OrderRequest& order) const override {
        std::unique_lock lock(mutex_);
        calls_.push_back("place " + order_text(order));
        entered_.notify_all();
        released_.wait(lock, [&] { return !hold_; });
        if (unknown_outcome) return fail(Error::io("connection reset").with_outcome_unknown());
        return OrderAck{.order_id = std::to_string(next_id_++), .chain_id = std::nullopt, .reply = "ok"};
    }
    Result<std::string> cancel_order(const std::string&, const std::string& id) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("cancel " + id);
        return std::string("cancelled");
    }
    Result<OrderAck> close_position(const std::string& code, const std::string& symbol) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back("close_position " + code + " " + symbol);
        return OrderAck{.reply = "{}"};  // the broker's own close names no order
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) const override { return fail(unused()); }
    Result<Instrument> get_instrument_info(const std::string&) const override { return fail(unused()); }
    Status switch_account(const std::string&) const override { return fail(unused()); }
    Result<std::vector<Position>> get_positions() const override {
        std::lock_guard lock(mutex_);
        return fresh;
    }
    std::string_view broker_name() const override { return "recording"; }
    bool live_trading_allowed() const override { return allow_live; }
    const BrokerCapabilities& capabilities() const override { return capabilities_; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        released_.notify_all();
    }
    // Waits until `count` requests were made.
    bool await_calls(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return entered_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
    }
    void set_fresh(std::vector<Position> positions) {
        std::lock_guard lock(mutex_);
        fresh = std::move(positions);
    }

    bool allow_live = false;
    bool unknown_outcome = false;

private:
    static Error unused() { return Error::http("not used by this test"); }
    const BrokerCapabilities& capabilities_;
    mutable std::mutex mutex_;
    mutable std::condition_variable entered_;
    mutable std::condition_variable released_;
    mutable std::vector<std::string> calls_;
    mutable int next_id_ = 7;
    bool hold_ = false;
    std::vector<Position> fresh;
};

AppState account_state(bool paper, std::vector<Position> positions, std::vector<Order> orders = {}) {
    AppState state;
    Account account{.id = "A1", .paperMoney = paper};
    state.apply(event::Accounts{{account}, account});
    state.apply(event::Positions{"A1", std::move(positions)});
    state.apply(event::Orders{"A1", std::move(orders)});
    return state;
}

Hotkey hotkey(std::string notation, HotkeyAction action, std::optional<double> quantity = std::nullopt,
              std::optional<double> offset = std::nullopt) {
    return Hotkey{.key = Key{.code = KeyCode::Char, .ch = static_cast<char32_t>(notation.back())},
                  .notation = std::move(notation), .action = action, .quantity = quantity, .price_offset = offset};
}

// Why a preview (or an arming) would not go ahead; the text, marked, when it would.
std::string why(const std::expected<std::string, std::string>& preview) {
    return preview ? "would send " + *preview : preview.error();
}

// A desk on a recording handle, with the account, a market picture of AAPL and an audit log of its own.
struct Fixture {
    explicit Fixture(AppState picture, DeskLimits limits = {}, bool audit = true,
                     const BrokerCapabilities& capabilities = whole_shares)
        : handle(std::make_shared<RecordingHandle>(capabilities)), state(std::move(picture)),
          market({}, [this] { return quote_time; }) {
        handle->set_fresh(state.positions());
        market.track("AAPL");
        std::optional<AuditLog> log;
        if (audit) {
            auto opened = AuditLog::open(audit_path());
            if (!opened) throw std::runtime_error(opened.error().to_string());
            log.emplace(std::move(*opened));
        }
        desk = std::make_unique<Desk>(handle, state, limits, std::move(log));
    }

    std::string audit_path() const { return dir.file("state/kestrix/tui-audit.log"); }

    void quote(std::optional<double> bid, std::optional<double> ask, Clock::time_point at) {
        quote_time = at;
        market.apply(event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = bid, .ask = ask}});
    }
    DeskContext context(Clock::time_point now, std::string symbol = "AAPL") const {
        return DeskContext{.state = state, .market = market.find(symbol), .symbol = symbol, .now = now};
    }
    // The state and the order thread both take the event.
    void apply(const BrokerEvent& event) {
        state.apply(event);
        desk->observe(event);
    }
    // Waits (polling the desk's descriptor) until a result satisfies `done`; every result taken is kept.
    bool await(const std::function<bool(const DeskResult&)>& done) {
        auto fd = desk->wait_fd();
        if (!fd) return false;
        auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            pollfd p{*fd, POLLIN, 0};
            ::poll(&p, 1, 100);
            for (DeskResult& r : desk->take_results()) {
                results.push_back(std::move(r));
                if (done(results.back())) return true;
            }
        }
        return false;
    }
    bool await_last(std::uint64_t request) {
        return await([&](const DeskResult& r) { return r.request == request && r.last; });
    }
    std::vector<std::string> audit_lines() const {
        std::ifstream in(audit_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::TempDir dir;
    std::shared_ptr<RecordingHandle> handle;
    AppState state;
    Clock::time_point quote_time = Clock::now();
    MarketState market;
    std::unique_ptr<Desk> desk;
    std::vector<DeskResult> results;
};

TEST(DeskPrice, TickRoundingAwayFromTheMarket) {
    struct Case {
        double price;
        Side side;
        double rounded;
    };
    const Case cases[] = {
        {189.36, Side::Buy, 189.36},    {189.36, Side::Sell, 189.36},  // on the grid stays
        {189.365, Side::Buy, 189.36},   {189.365, Side::Sell, 189.37},
        {0.45127, Side::Buy, 0.4512},   {0.45121, Side::Sell, 0.4513},  // below $1: 0.0001
        {1.00004, Side::Buy, 1.00},     {0.99995, Side::Sell, 1.00},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(round_to_tick(c.price, c.side), c.rounded, 1e-9) << c.price;
}

TEST(DeskPreview, TheOrderEachHotkeySendsNow) {
    Fixture f(account_state(true, {position("AAPL", 7)}, {working("12", "AAPL"), working("13", "MSFT")}));
    auto now = Clock::now();
    f.quote(189.31, 189.35, now);
    struct Case {
        Hotkey key;
        const char* text;
    };
    const Case cases[] = {
        {hotkey("Alt+1", HotkeyAction::LimitSell, 1), "SELL 1 AAPL LMT 189.31 DAY"},
        {hotkey("Alt+2", HotkeyAction::LimitBuy, 10, 0.01), "BUY 10 AAPL LMT 189.36 DAY"},
        {hotkey("Alt+3", HotkeyAction::LimitSell, 5, 0.105), "SELL 5 AAPL LMT 189.21 DAY"},
        {hotkey("Alt+4", HotkeyAction::MarketSell, 50), "SELL 50 AAPL MKT DAY"},
        {hotkey("Alt+5", HotkeyAction::MarketBuy, 2), "BUY 2 AAPL MKT DAY"},
        {hotkey("Alt+6", HotkeyAction::ClosePosition), "CLOSE 7 AAPL"},
        {hotkey("Alt+7", HotkeyAction::CloseHalf), "CLOSE 3 AAPL"},
        {hotkey("Alt+8", HotkeyAction::CancelAll), "CANCEL 1 AAPL"},
        {hotkey("Alt+9", HotkeyAction::Flatten), "FLATTEN: cancel 2 orders, close 1 positions"},
    };
    for (const Case& c : cases) {
        auto preview = f.desk->preview(c.key, f.context(now + 1s));
        ASSERT_TRUE(preview) << c.key.notation << ": " << preview.error();
        EXPECT_EQ(*preview, c.text) << c.key.notation;
    }
}

TEST(DeskPreview, WhyAHotkeyWouldNotSend) {
    DeskLimits limits;
    limits.max_order_quantity = 100;
    limits.max_order_value = 10000;
    limits.max_price_deviation = 2;
    limits.max_quote_age = 5s;
    Fixture f(account_state(true, {position("AAPL", 1)}), limits);
    auto now = Clock::now();
    struct Case {
        Hotkey key;
        const char* why;
    };
    // No quote at all yet.
    EXPECT_EQ(why(f.desk->preview(hotkey("F1", HotkeyAction::LimitBuy, 1), f.context(now))), "no quote");
    f.quote(std::nullopt, 50.0, now);
    const Case cases[] = {
        {hotkey("F2", HotkeyAction::LimitSell, 1), "no bid"},
        {hotkey("F3", HotkeyAction::LimitBuy, 101), "quantity 101 over the limit 100"},
        {hotkey("F4", HotkeyAction::LimitBuy, 1.5), "quantity 1.5: whole shares only"},
        {hotkey("F5", HotkeyAction::LimitBuy, 100, 51), "value 10100.00 over the limit 10000.00"},
        {hotkey("F6", HotkeyAction::MarketBuy, 201), "quantity 201 over the limit 100"},
        {hotkey("F7", HotkeyAction::LimitBuy, 1, 1.01), "limit 51.01 is 2.0% from the ask 50.00 (at most 2%)"},
        {hotkey("F8", HotkeyAction::CloseHalf), "half of 1 AAPL is 0 shares"},
        {hotkey("F9", HotkeyAction::CancelAll), "no working orders in AAPL"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(why(f.desk->preview(c.key, f.context(now))), c.why) << c.key.notation;
    // A market order is valued at its reference quote.
    limits.max_order_quantity = 1000;
    Fixture g(account_state(true, {}), limits);
    g.quote(49.0, 50.0, now);
    EXPECT_EQ(why(g.desk->preview(hotkey("F1", HotkeyAction::MarketBuy, 201), g.context(now))),
              "value 10050.00 over the limit 10000.00");
    EXPECT_EQ(why(g.desk->preview(hotkey("F1", HotkeyAction::ClosePosition), g.context(now))), "no position");
    // The quote's age, then the connection.
    EXPECT_EQ(why(g.desk->preview(hotkey("F1", HotkeyAction::LimitBuy, 1), g.context(now + 7200ms))),
              "quote 7.2 s old");
    EXPECT_TRUE(g.desk->preview(hotkey("F1", HotkeyAction::LimitBuy, 1), g.context(now + 5s)));
    EXPECT_EQ(why(g.desk->preview(hotkey("F1", HotkeyAction::LimitBuy, 1), g.context(now, "AA\x1b[2J"))),
              "not a symbol: AA\\x1b[2J");
    g.desk->connection_lost("socket closed");
    EXPECT_EQ(why(g.desk->preview(hotkey("F1", HotkeyAction::LimitBuy, 1), g.context(now))), "not live");
}

TEST(DeskSafety, SafeUntilArmedAndLiveArmingNeedsTheAccountId) {
    Fixture paper(account_state(true, {}));
    auto now = Clock::now();
    paper.quote(10.0, 10.01, now);
    Hotkey buy = hotkey("Alt+1", HotkeyAction::LimitBuy, 1);
    PressOutcome safe = paper.desk->press(buy, false, paper.context(now));
    EXPECT_EQ(safe.kind, PressOutcome::Kind::Refused);
    EXPECT_EQ(safe.words, "Refused: SAFE: type :arm to send");
    EXPECT_FALSE(paper.desk->arming_needs_id(paper.state));
    ASSERT_TRUE(paper.desk->arm(paper.state));
    EXPECT_EQ(paper.desk->press(buy, false, paper.context(now + 1s)).kind, PressOutcome::Kind::Dispatched);
    ASSERT_TRUE(paper.handle->await_calls(1));
    EXPECT_EQ(paper.handle->calls(), std::vector<std::string>{"place BUY 1 AAPL LMT 10.01 DAY"});

    // A live account: refused by the guard without allow_live; with it, only with the id typed.
    Fixture live(account_state(false, {}));
    EXPECT_TRUE(live.desk->arming_needs_id(live.state));
    EXPECT_THAT(why(live.desk->arm(live.state, "A1")), HasSubstr("Not armed"));
    live.handle->allow_live = true;
    EXPECT_EQ(why(live.desk->arm(live.state)), "Not armed: LIVE account A1: type its id to arm");
    EXPECT_EQ(why(live.desk->arm(live.state, "A2")), "Not armed: the id typed is not the account's");
    EXPECT_FALSE(live.desk->armed());
    auto armed = live.desk->arm(live.state, "A1");
    ASSERT_TRUE(armed) << armed.error();
    EXPECT_EQ(*armed, "ARMED: hotkeys send to LIVE account A1");
    EXPECT_TRUE(live.desk->armed());
}

TEST(DeskSafety, ALostOrRestoredConnectionDisarms) {
    Fixture f(account_state(true, {}));
    auto now = Clock::now();
    f.quote(10.0, 10.01, now);
    ASSERT_TRUE(f.desk->arm(f.state));
    EXPECT_THAT(f.desk->connection_lost("socket closed"), HasSubstr("disarmed (connection lost: socket closed)"));
    EXPECT_FALSE(f.desk->armed());
    EXPECT_EQ(why(f.desk->arm(f.state)), "Not armed: not live");
    EXPECT_THAT(f.desk->connection_restored(f.state), HasSubstr("disarmed (reconnected"));
    EXPECT_FALSE(f.desk->armed());
    EXPECT_EQ(f.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, f.context(now)).kind,
              PressOutcome::Kind::Refused);
    ASSERT_TRUE(f.desk->arm(f.state));
    EXPECT_EQ(f.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, f.context(now + 1s)).kind,
              PressOutcome::Kind::Dispatched);
}

TEST(DeskSafety, DisarmedOrDisconnectedBetweenThePressAndTheSendSendsNothing) {
    Fixture f(account_state(true, {}, {working("12", "AAPL")}));
    auto now = Clock::now();
    f.quote(10.0, 10.01, now);
    ASSERT_TRUE(f.desk->arm(f.state));
    // The first order is being sent; the second waits behind it, and the user disarms and arms again
    // meanwhile: the second was pressed under the arming that ended.
    f.handle->hold();
    f.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, f.context(now));
    ASSERT_TRUE(f.handle->await_calls(1));
    PressOutcome second = f.desk->press(hotkey("Alt+2", HotkeyAction::LimitBuy, 2), false, f.context(now));
    ASSERT_EQ(second.kind, PressOutcome::Kind::Dispatched);
    f.desk->disarm("typed :disarm");
    ASSERT_TRUE(f.desk->arm(f.state));
    f.handle->release();
    ASSERT_TRUE(f.await_last(second.request));
    EXPECT_EQ(f.results.back().words, "Not sent: disarmed");

    // A typed cancel waits behind another order, and the connection is lost meanwhile.
    f.handle->hold();
    f.desk->press(hotkey("Alt+3", HotkeyAction::LimitBuy, 3), false, f.context(now));
    ASSERT_TRUE(f.handle->await_calls(2));
    PressOutcome cancel = f.desk->cancel("12", f.context(now));
    ASSERT_EQ(cancel.kind, PressOutcome::Kind::Dispatched);
    f.desk->connection_lost("socket closed");
    f.handle->release();
    ASSERT_TRUE(f.await_last(cancel.request));
    EXPECT_EQ(f.results.back().words, "Not sent: connection lost");
    EXPECT_EQ(f.handle->calls(),
              (std::vector<std::string>{"place BUY 1 AAPL LMT 10.01 DAY", "place BUY 3 AAPL LMT 10.01 DAY"}));
}

TEST(DeskSafety, AQuitSendsNothingThatIsStillWaiting) {
    Fixture f(account_state(true, {position("AAPL", 10), position("MSFT", 5)}));
    auto now = Clock::now();
    f.quote(10.0, 10.01, now);
    ASSERT_TRUE(f.desk->arm(f.state));
    f.handle->hold();
    f.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, f.context(now));
    ASSERT_TRUE(f.handle->await_calls(1));
    f.desk->press(hotkey("Alt+2", HotkeyAction::LimitBuy, 2), false, f.context(now));
    f.desk->flatten(f.context(now));
    f.desk->stop();
    f.handle->release();
    f.desk.reset();  // waits for the order thread
    EXPECT_EQ(f.handle->calls(), std::vector<std::string>{"place BUY 1 AAPL LMT 10.01 DAY"});
}

TEST(DeskSafety, AKeyFiresOnceWithinItsDebounceAndNeverOnARepeat) {
    DeskLimits limits;
    limits.debounce = 300ms;
    Fixture f(account_state(true, {}), limits);
    auto t0 = Clock::now();
    f.quote(10.0, 10.01, t0);
    ASSERT_TRUE(f.desk->arm(f.state));
    Hotkey one = hotkey("Alt+1", HotkeyAction::LimitBuy, 1);
    Hotkey two = hotkey("Alt+2", HotkeyAction::LimitSell, 1);
    struct Step {
        const Hotkey* key;
        std::chrono::milliseconds at;
        bool repeat;
        PressOutcome::Kind outcome;
    };
    const Step steps[] = {
        {&one, 0ms, false, PressOutcome::Kind::Dispatched},
        {&one, 100ms, false, PressOutcome::Kind::Ignored},
        {&two, 150ms, false, PressOutcome::Kind::Dispatched},  // another key has its own window
        {&one, 350ms, false, PressOutcome::Kind::Ignored},     // the window restarted at 100 ms
        {&one, 600ms, true, PressOutcome::Kind::Ignored},      // a repeat never fires
        {&one, 800ms, true, PressOutcome::Kind::Ignored},
        {&one, 1200ms, false, PressOutcome::Kind::Dispatched},
    };
    for (const Step& s : steps)
        EXPECT_EQ(f.desk->press(*s.key, s.repeat, f.context(t0 + s.at)).kind, s.outcome) << s.at.count();
    ASSERT_TRUE(f.handle->await_calls(3));
    EXPECT_EQ(f.handle->calls().size(), 3u);
}

TEST(DeskCloses, HalfOfOddAndShortPositionsAndNothingForOneShare) {
    struct Case {
        double held;
        const char* sent;  // nullptr: refused
    };
    const Case cases[] = {{7, "place SELL 3 AAPL MKT DAY"}, {-9, "place BUY 4 AAPL MKT DAY"}, {1, nullptr}};
    for (const Case& c : cases) {
        Fixture f(account_state(true, {position("AAPL", c.held)}));
        ASSERT_TRUE(f.desk->arm(f.state));
        PressOutcome out = f.desk->press(hotkey("Alt+h", HotkeyAction::CloseHalf), false, f.context(Clock::now()));
        if (!c.sent) {
            EXPECT_EQ(out.words, "Refused: half of 1 AAPL is 0 shares");
            continue;
        }
        ASSERT_TRUE(f.handle->await_calls(1));
        EXPECT_EQ(f.handle->calls(), std::vector<std::string>{c.sent}) << c.held;
    }
}

TEST(DeskCloses, AnotherCloseIsRefusedWhileOneIsInFlight) {
    Fixture f(account_state(true, {position("AAPL", 100)}));
    auto now = Clock::now();
    ASSERT_TRUE(f.desk->arm(f.state));
    f.handle->hold();
    PressOutcome first = f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now));
    ASSERT_EQ(first.kind, PressOutcome::Kind::Dispatched);
    PressOutcome again = f.desk->press(hotkey("Alt+h", HotkeyAction::CloseHalf), false, f.context(now));
    EXPECT_EQ(again.words, "Refused: a close of AAPL is in flight");
    f.handle->release();
    ASSERT_TRUE(f.await([&](const DeskResult& r) { return r.kind == DeskResult::Kind::Sent; }));
    // Acknowledged but not yet filled: still in flight.
    EXPECT_EQ(f.desk->press(hotkey("Alt+h", HotkeyAction::CloseHalf), false, f.context(now + 1s)).words,
              "Refused: a close of AAPL is in flight");
    Order filled = working("7", "AAPL", "Filled");
    filled.filledQuantity = 100;
    f.apply(event::Orders{"A1", {filled}});
    ASSERT_TRUE(f.await_last(first.request));
    EXPECT_EQ(f.results.back().words, "Filled: CLOSE 100 AAPL");
    f.apply(event::Positions{"A1", {position("AAPL", 40)}});
    f.handle->set_fresh({position("AAPL", 40)});
    EXPECT_EQ(f.desk->press(hotkey("Alt+h", HotkeyAction::CloseHalf), false, f.context(now + 2s)).kind,
              PressOutcome::Kind::Dispatched);
    ASSERT_TRUE(f.handle->await_calls(2));
    EXPECT_EQ(f.handle->calls().back(), "place SELL 20 AAPL MKT DAY");
}

TEST(DeskCloses, AfterAReconnectACloseInFlightWaitsOnlyForThePositionToMove) {
    Fixture f(account_state(true, {position("AAPL", 100)}));
    ASSERT_TRUE(f.desk->arm(f.state));
    auto now = Clock::now();
    PressOutcome first = f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now));
    ASSERT_TRUE(f.await([&](const DeskResult& r) { return r.kind == DeskResult::Kind::Sent; }));
    f.desk->connection_lost("socket closed");
    // The fresh picture: the close filled while the connection was down, and the position is gone.
    Order filled = working("7", "AAPL", "Filled");
    filled.filledQuantity = 100;
    AppState fresh = account_state(true, {position("AAPL", 100)}, {filled});
    f.state = fresh;
    f.desk->connection_restored(fresh);
    ASSERT_TRUE(f.await_last(first.request));
    EXPECT_EQ(f.results.back().words, "Filled: CLOSE 100 AAPL");
    ASSERT_TRUE(f.desk->arm(f.state));
    // Still 100 in this picture: the fill is known, so the symbol is free again.
    EXPECT_EQ(f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now + 1s)).kind,
              PressOutcome::Kind::Dispatched);
}

TEST(DeskCloses, ACloseNeverFlipsThePosition) {
    // The screen saw 100; by the send the account holds 40 (a fill elsewhere): nothing goes out.
    Fixture f(account_state(true, {position("AAPL", 100)}));
    ASSERT_TRUE(f.desk->arm(f.state));
    f.handle->set_fresh({position("AAPL", 40)});
    PressOutcome out = f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(Clock::now()));
    ASSERT_TRUE(f.await_last(out.request));
    EXPECT_EQ(f.results.back().words, "Not sent: the position in AAPL is now 40");
    EXPECT_TRUE(f.handle->calls().empty());
}

TEST(DeskCloses, ACloseWithoutAnAnswerKeepsTheNextOneBack) {
    Fixture f(account_state(true, {position("AAPL", 100)}));
    ASSERT_TRUE(f.desk->arm(f.state));
    f.handle->unknown_outcome = true;
    auto now = Clock::now();
    PressOutcome out = f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now));
    ASSERT_TRUE(f.await_last(out.request));
    EXPECT_EQ(f.results.back().kind, DeskResult::Kind::NoAnswer);
    EXPECT_EQ(f.results.back().words,
              "No answer for CLOSE 100 AAPL: connection reset; check orders before sending again");
    EXPECT_EQ(f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now + 1s)).words,
              "Refused: a close of AAPL may still be working: check orders");
    EXPECT_EQ(f.handle->calls().size(), 1u);  // never a retry
}

TEST(DeskCloses, TheBrokersOwnCloseThatNamesNoOrderHoldsTheSymbolUntilThePositionMoves) {
    Position held = position("AAPL", 100);
    held.positionKey = PositionKey{.positionCode = "PC-1"};
    Fixture f(account_state(true, {held}), {}, true, own_close);
    ASSERT_TRUE(f.desk->arm(f.state));
    auto now = Clock::now();
    PressOutcome out = f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now));
    ASSERT_TRUE(f.await_last(out.request));
    EXPECT_EQ(f.results.back().words, "Sent: CLOSE 100 AAPL (the broker's close names no order)");
    EXPECT_EQ(f.handle->calls(), std::vector<std::string>{"close_position PC-1 AAPL"});
    EXPECT_EQ(f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now + 1s)).words,
              "Refused: a close of AAPL may still be working: check orders");
    held.quantity = 30;
    f.apply(event::Positions{"A1", {held}});
    EXPECT_EQ(f.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, f.context(now + 2s)).words,
              "Sending CLOSE 30 AAPL");
}

TEST(DeskCancels, CancelAllOnlyTheActiveSymbolAndFlattenCancelsBeforeClosing) {
    std::vector<Order> orders = {working("12", "AAPL"), working("13", "MSFT"), working("14", "AAPL", "Filled"),
                                 working("15", "aapl", "PreSubmitted")};
    Fixture f(account_state(true, {position("AAPL", 10), position("MSFT", -5)}, orders));
    // A position's symbol is the broker's: the words show it escaped.
    f.apply(event::Positions{"A1", {position("AAPL", 10), position("MSFT", -5), position("X\x07", 1)}});
    f.handle->set_fresh(f.state.positions());
    ASSERT_TRUE(f.desk->arm(f.state));
    auto now = Clock::now();
    PressOutcome cancel = f.desk->press(hotkey("Alt+x", HotkeyAction::CancelAll), false, f.context(now));
    ASSERT_TRUE(f.await_last(cancel.request));
    EXPECT_EQ(f.handle->calls(), (std::vector<std::string>{"cancel 12", "cancel 15"}));

    // The flatten hotkey only asks; the confirmed flatten cancels every working order, then closes.
    PressOutcome ask = f.desk->press(hotkey("Alt+f", HotkeyAction::Flatten), false, f.context(now));
    EXPECT_EQ(ask.kind, PressOutcome::Kind::Confirm);
    EXPECT_EQ(f.handle->calls().size(), 2u);
    PressOutcome flat = f.desk->flatten(f.context(now));
    EXPECT_EQ(flat.words, "Sending FLATTEN: cancel 3 orders, close 3 positions");
    ASSERT_TRUE(f.handle->await_calls(8));
    std::vector<std::string> calls = f.handle->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
              (std::vector<std::string>{"cancel 12", "cancel 13", "cancel 15", "place SELL 10 AAPL MKT DAY",
                                        "place BUY 5 MSFT MKT DAY", "place SELL 1 X\x07 MKT DAY"}));
    ASSERT_TRUE(f.await([](const DeskResult& r) { return r.words.starts_with("Sent: CLOSE 1 X"); }));
    EXPECT_EQ(f.results.back().words, "Sent: CLOSE 1 X\\x07 (order 9)");
}

TEST(DeskAudit, EveryStepInOrderAndNoNewOrderWithoutTheLog) {
    Fixture f(account_state(true, {}));
    auto now = Clock::now();
    f.quote(10.0, 10.01, now);
    f.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, f.context(now));
    ASSERT_TRUE(f.desk->arm(f.state));
    PressOutcome out = f.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, f.context(now + 1s));
    ASSERT_TRUE(f.await([](const DeskResult& r) { return r.kind == DeskResult::Kind::Sent; }));
    f.apply(event::Orders{"A1", {working("7", "AAPL", "Submitted")}});
    ASSERT_TRUE(f.await([](const DeskResult& r) { return r.kind == DeskResult::Kind::Fate; }));

    struct stat st {};
    ASSERT_EQ(::stat(f.audit_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const char* expected[] = {
        "desk started SAFE",
        "key Alt+1 meant BUY 1 AAPL LMT 10.01 DAY: refused: SAFE: type :arm to send",
        "ARMED: hotkeys send to A1",
        "key Alt+1 meant BUY 1 AAPL LMT 10.01 DAY: dispatched as request 1",
        "key Alt+1 request 1: sending BUY 1 AAPL LMT 10.01 DAY",
        "key Alt+1 request 1: Sent: BUY 1 AAPL LMT 10.01 DAY (order 7)",
        "key Alt+1 request 1: Working: BUY 1 AAPL LMT 10.01 DAY",
    };
    std::vector<std::string> lines = f.audit_lines();
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // "<monotonic ms> <local time> <step>"
        EXPECT_THAT(lines[i], ::testing::MatchesRegex("[0-9]+ [0-9T:-]+ .*")) << lines[i];
        EXPECT_THAT(lines[i], ::testing::EndsWith(expected[i]));
    }
    EXPECT_EQ(out.request, 1u);

    // Without an audit log, no new order goes out; a close still does.
    Fixture blind(account_state(true, {position("AAPL", 10)}), {}, false);
    blind.quote(10.0, 10.01, now);
    ASSERT_TRUE(blind.desk->arm(blind.state));
    EXPECT_EQ(blind.desk->press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, blind.context(now)).words,
              "Refused: the audit log cannot be written; no new orders");
    PressOutcome close = blind.desk->press(hotkey("Alt+c", HotkeyAction::ClosePosition), false, blind.context(now));
    EXPECT_EQ(close.words, "Sending CLOSE 10 AAPL (audit log not written)");
    ASSERT_TRUE(blind.handle->await_calls(1));
    EXPECT_EQ(blind.handle->calls(), std::vector<std::string>{"place SELL 10 AAPL MKT DAY"});
}

TEST(DeskAudit, TheDefaultPlaceIsTheUsersStateDirectory) {
    testsupport::TempDir dir;
    {
        testsupport::ScopedEnv env({{"XDG_STATE_HOME", dir.path().string()}, {"HOME", "/nonexistent"}});
        EXPECT_EQ(*AuditLog::default_path(std::nullopt), dir.file("kestrix/tui-audit.log"));
        EXPECT_EQ(*AuditLog::default_path(std::string("/tmp/x.log")), "/tmp/x.log");
    }
    {
        testsupport::ScopedEnv env({{"XDG_STATE_HOME", std::nullopt}, {"HOME", dir.path().string()}});
        EXPECT_EQ(*AuditLog::default_path(std::nullopt), dir.file(".local/state/kestrix/tui-audit.log"));
    }
}

// One hotkey against the simulated TWS: exactly that order in its record, and its fate from the stream.
// A broker whose place only writes the request, and whose cancels wait until the test lets them go.
constexpr BrokerCapabilities answered_on_stream{.display_name = "answered on the stream",
                                                .whole_shares_only = true,
                                                .close = PositionCloseMethod::OppositeOrder,
                                                .close_reread = PositionReread::FreshRequest,
                                                .cancel_id = CancelId::OrderId,
                                                .place_answered_on_stream = true};

class SlowCancels final : public RecordingHandle {
public:
    SlowCancels() : RecordingHandle(answered_on_stream) {}
    Result<std::string> cancel_order(const std::string& account, const std::string& id) const override {
        auto answer = RecordingHandle::cancel_order(account, id);
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return free_; });
        return answer;
    }
    void let_cancels_go() {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        released_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    bool free_ = false;
};

// There a hotkey's order goes out within the press, even while the order thread waits for a cancel's
// answer: behind it, the order priced from the quote of the press would go out whenever the cancel is
// done. Its checks, its reports and the following of its fate are those of every order.
TEST(DeskDispatch, AHotkeysOrderGoesOutWithinThePressWhateverTheOrderThreadIsDoing) {
    auto handle = std::make_shared<SlowCancels>();
    AppState state = account_state(true, {}, {working("12", "AAPL")});
    MarketState market;
    market.track("AAPL");
    market.apply(event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 10.0, .ask = 10.01}});
    testsupport::TempDir dir;
    auto audit = AuditLog::open(dir.file("audit.log"));
    ASSERT_TRUE(audit);
    Desk desk(handle, state, DeskLimits{}, std::move(*audit));
    struct LetGo {  // however the test ends, the order thread is let go before the desk waits for it
        SlowCancels& handle;
        ~LetGo() { handle.let_cancels_go(); }
    } let_go{*handle};
    const auto context = [&] {
        return DeskContext{.state = state, .market = market.find("AAPL"), .symbol = "AAPL", .now = Clock::now()};
    };

    // SAFE first: nothing goes out, on this path either.
    EXPECT_EQ(desk.press(hotkey("Alt+1", HotkeyAction::LimitBuy, 1), false, context()).words,
              "Refused: SAFE: type :arm to send");
    ASSERT_TRUE(desk.arm(state));
    ASSERT_EQ(desk.cancel("12", context()).kind, PressOutcome::Kind::Dispatched);
    // The order thread now waits for the cancel's answer (the recording handle signals places only).
    for (auto until = Clock::now() + 10s; handle->calls().empty() && Clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(handle->calls(), std::vector<std::string>{"cancel 12"});
    PressOutcome buy = desk.press(hotkey("Alt+2", HotkeyAction::LimitBuy, 1), false, context());
    ASSERT_EQ(buy.kind, PressOutcome::Kind::Dispatched) << buy.words;
    EXPECT_EQ(handle->calls(), (std::vector<std::string>{"cancel 12", "place BUY 1 AAPL LMT 10.01 DAY"}));

    // Disarmed, the next press sends nothing.
    desk.disarm("typed :disarm");
    EXPECT_EQ(desk.press(hotkey("Alt+3", HotkeyAction::LimitBuy, 1), false, context()).kind,
              PressOutcome::Kind::Refused);
    handle->let_cancels_go();

    // The buy's answer, then its fate from the stream, as the order thread follows it.
    std::vector<DeskResult> results;
    auto fd = desk.wait_fd();
    ASSERT_TRUE(fd);
    Order placed = working("7", "AAPL", "Submitted");
    desk.observe(event::Orders{"A1", {working("12", "AAPL"), placed}});
    auto until = Clock::now() + 10s;
    auto seen = [&](DeskResult::Kind kind) {
        return std::any_of(results.begin(), results.end(),
                           [&](const DeskResult& r) { return r.request == buy.request && r.kind == kind; });
    };
    while (!(seen(DeskResult::Kind::Sent) && seen(DeskResult::Kind::Fate)) && Clock::now() < until) {
        pollfd p{*fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        for (DeskResult& r : desk.take_results()) results.push_back(std::move(r));
    }
    ASSERT_TRUE(seen(DeskResult::Kind::Sent));
    ASSERT_TRUE(seen(DeskResult::Kind::Fate));
    for (const DeskResult& r : results) {
        if (r.request == buy.request && r.kind == DeskResult::Kind::Fate) {
            EXPECT_EQ(r.words, "Working: BUY 1 AAPL LMT 10.01 DAY");
        }
    }
    EXPECT_EQ(handle->calls(), (std::vector<std::string>{"cancel 12", "place BUY 1 AAPL LMT 10.01 DAY"}));
}

TEST(DeskTws, AHotkeySendsExactlyItsOrder) {
    namespace it = kestrix::ibkr::testing;
    it::TwsSim sim(it::base_scenario());
    testsupport::CapturedDiagnostics diagnostics(false);
    auto connection = ibkr::connect(sim.config(), it::short_timings());
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto stream = start_streamer(std::move(connection->streamer));
    ASSERT_TRUE(stream);
    testsupport::TempDir dir;
    auto audit = AuditLog::open(dir.file("audit.log"));
    ASSERT_TRUE(audit);
    AppState state = connection->state;
    MarketState market;
    market.track("AAPL");
    market.apply(event::PriceUpdate{PriceQuote{.symbol = "AAPL", .bid = 189.30, .ask = 189.34}});
    {
        Desk desk(connection->handle, state, DeskLimits{}, std::move(*audit));
        ASSERT_TRUE(desk.arm(state));
        DeskContext context{.state = state, .market = market.find("AAPL"), .symbol = "AAPL", .now = Clock::now()};
        PressOutcome out = desk.press(hotkey("Alt+1", HotkeyAction::LimitBuy, 3, 0.02), false, context);
        ASSERT_EQ(out.kind, PressOutcome::Kind::Dispatched) << out.words;
        EXPECT_EQ(out.words, "Sending BUY 3 AAPL LMT 189.36 DAY");

        auto sent = sim.await_records("placeOrder");
        ASSERT_EQ(sent.size(), 1u);
        const auto& f = sent[0]["named"];
        EXPECT_EQ(f["action"], "BUY");
        EXPECT_EQ(f["symbol"], "AAPL");
        EXPECT_EQ(f["totalQuantity"], "3");
        EXPECT_EQ(f["orderType"], "LMT");
        EXPECT_EQ(std::stod(f["lmtPrice"].get<std::string>()), 189.36);
        EXPECT_EQ(f["tif"], "DAY");

        // The stream's events go to the desk as the app hands them over; the order's fate comes back.
        bool fate = false;
        auto until = Clock::now() + 10s;
        while (!fate && Clock::now() < until) {
            if (auto event = stream->events.recv_for(100ms)) {
                state.apply(*event);
                desk.observe(*event);
            }
            for (const DeskResult& r : desk.take_results()) fate = fate || r.kind == DeskResult::Kind::Fate;
        }
        EXPECT_TRUE(fate);
    }
    EXPECT_EQ(sim.records("placeOrder").size(), 1u);
    connection->handle->disconnect();
}

}  // namespace
}  // namespace kestrix::tui
