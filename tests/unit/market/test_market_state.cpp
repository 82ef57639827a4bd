/*
 * Checks the in-memory market picture on one thread: the order book, the tape of prints and the
 * per-symbol state that holds both beside the quote. The book and tape tests work on a bare Book
 * or Tape, while the state tests feed broker events through apply and read the result through the
 * pointer from find. An event for a tracked symbol changes its picture, raises version counters
 * and marks the symbol; take_changed hands out the marked symbols and clears the marks. Symbols
 * have to be tracked before their events count. Time comes from a hand-moved clock where ages
 * matter, so no test sleeps.
 */
#include "core/market/market_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

using std::chrono::steady_clock;
using Op = DepthOperation;

DepthLevel lv(double price, std::int64_t size = 100) { return DepthLevel{.price = price, .size = size}; }

// Builds a one-row change for the fixed symbol XYZ. The defaults let a delete name only its side
// and position.
event::DepthChange op(DepthSide side, std::int64_t position, Op operation, double price = 0.0,
                      std::int64_t size = 0, std::string maker = {}) {
    return event::DepthChange{.symbol = "XYZ", .side = side, .position = position, .operation = operation,
                              .price = price, .size = size, .market_maker = std::move(maker)};
}

// Reduces a side to its prices in row order, so a comparison checks order and row count but not
// sizes or market makers. Exact comparison of doubles works because the book passes prices through
// without arithmetic.
std::vector<double> prices(const std::vector<DepthLevel>& levels) {
    std::vector<double> out;
    for (const auto& l : levels) out.push_back(l.price);
    return out;
}

// Row operations on a book of three bids (10, 9, 8) and two asks (11, 12), at most four rows a side.
TEST(MarketBook, RowOperations) {
    struct Case {
        const char* name;
        event::DepthChange change;
        // The expected return value of change: false goes with a dropped operation, where both
        // sides must also stay as they were.
        bool changed;
        std::vector<double> bids;
        std::vector<double> asks;
    };
    const DepthSide B = DepthSide::Bid, A = DepthSide::Ask;
    // Positions count from 0 at the best price. With three bids, position 3 is one past the end:
    // an insert there appends. With two asks, position 2 is already past the end for an update or
    // delete, which are dropped, while an insert at 40 still lands directly after 12 and leaves no
    // gap.
    const std::vector<Case> cases = {
        {"insert first bid", op(B, 0, Op::Insert, 10.5), true, {10.5, 10, 9, 8}, {11, 12}},
        {"insert middle bid", op(B, 1, Op::Insert, 9.5), true, {10, 9.5, 9, 8}, {11, 12}},
        {"insert at end appends", op(B, 3, Op::Insert, 7), true, {10, 9, 8, 7}, {11, 12}},
        {"insert past end appends", op(A, 40, Op::Insert, 13), true, {10, 9, 8}, {11, 12, 13}},
        {"insert negative dropped", op(B, -1, Op::Insert, 11), false, {10, 9, 8}, {11, 12}},
        {"update first ask", op(A, 0, Op::Update, 11.25), true, {10, 9, 8}, {11.25, 12}},
        {"update last bid", op(B, 2, Op::Update, 7.5), true, {10, 9, 7.5}, {11, 12}},
        {"update past end dropped", op(A, 2, Op::Update, 13), false, {10, 9, 8}, {11, 12}},
        {"delete first bid", op(B, 0, Op::Delete), true, {9, 8}, {11, 12}},
        {"delete middle bid", op(B, 1, Op::Delete), true, {10, 8}, {11, 12}},
        {"delete last ask", op(A, 1, Op::Delete), true, {10, 9, 8}, {11}},
        {"delete past end dropped", op(A, 2, Op::Delete), false, {10, 9, 8}, {11, 12}},
        {"delete negative dropped", op(B, -3, Op::Delete), false, {10, 9, 8}, {11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own book, so the cases don't depend on their order. The bound of four
        // leaves room for one more bid, which keeps the bound from interfering with the inserts.
        Book book(4);
        book.replace({lv(10), lv(9), lv(8)}, {lv(11), lv(12)});
        EXPECT_EQ(book.change(c.change), c.changed);
        EXPECT_EQ(prices(book.bids()), c.bids);
        EXPECT_EQ(prices(book.asks()), c.asks);
    }
}

TEST(MarketBook, RowKeepsSizeAndMarketMaker) {
    Book book(4);
    book.change(op(DepthSide::Ask, 0, Op::Insert, 11, 300, "NSDQ"));
    book.change(op(DepthSide::Ask, 1, Op::Insert, 12, 200));
    book.change(op(DepthSide::Ask, 0, Op::Update, 11.5, 400, "ARCA"));
    // A row with a market maker lists that maker with the row's size, and a row without one has an
    // empty list. The update replaces price, size and maker together: NSDQ with 300 is gone, not
    // kept beside ARCA with 400.
    const std::vector<DepthLevel> want = {DepthLevel{11.5, 400, {{"ARCA", 400}}}, DepthLevel{12, 200, {}}};
    EXPECT_EQ(book.asks(), want);
    EXPECT_TRUE(book.bids().empty());
}

// A full side stays at its bound: an insert drops the row farthest from the best price, an append is dropped.
TEST(MarketBook, InsertIntoFullSideDropsLastRow) {
    Book book(3);
    // Fills the side with 10, 9, 8. The insert of 10.5 at the top then pushes 8 out.
    for (int i = 0; i < 3; ++i) book.change(op(DepthSide::Bid, i, Op::Insert, 10.0 - i));
    EXPECT_TRUE(book.change(op(DepthSide::Bid, 0, Op::Insert, 10.5)));
    EXPECT_EQ(prices(book.bids()), (std::vector<double>{10.5, 10, 9}));
    // Position 3 would be a fourth row in a book of three, so nothing changes and the result is
    // false.
    EXPECT_FALSE(book.change(op(DepthSide::Bid, 3, Op::Insert, 1)));
    EXPECT_FALSE(book.change(op(DepthSide::Bid, 7, Op::Insert, 1)));
    EXPECT_EQ(prices(book.bids()), (std::vector<double>{10.5, 10, 9}));
}

TEST(MarketBook, LadderReplacesAndIsBounded) {
    Book book(2);
    book.change(op(DepthSide::Bid, 0, Op::Insert, 1));
    // The new ladder takes the place of the row at 1 instead of merging with it, and its third
    // bid, 8, is cut off by the bound of two.
    book.replace({lv(10), lv(9), lv(8)}, {lv(11)});
    EXPECT_EQ(prices(book.bids()), (std::vector<double>{10, 9}));
    EXPECT_EQ(prices(book.asks()), (std::vector<double>{11}));
    // An empty ladder is a valid picture and clears both sides.
    book.replace({}, {});
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
}

TEST(MarketTape, RingKeepsNewestFirst) {
    Tape tape(3);
    auto print = [](double price) { return event::TimeAndSale{.symbol = "XYZ", .price = price}; };
    auto seen = [&] {
        std::vector<double> out;
        for (const auto& p : tape.prints()) out.push_back(p.price);
        return out;
    };
    EXPECT_TRUE(seen().empty());
    tape.push(print(1));
    tape.push(print(2));
    EXPECT_EQ(seen(), (std::vector<double>{2, 1}));
    // Seven prints through a ring of three: 1 to 4 are overwritten and 7, 6, 5 remain. The total
    // still counts all seven, and a request for more prints than are held yields just the three.
    for (double p = 3; p <= 7; ++p) tape.push(print(p));
    EXPECT_EQ(seen(), (std::vector<double>{7, 6, 5}));
    EXPECT_EQ(tape.size(), 3u);
    EXPECT_EQ(tape.total(), 7u);
    EXPECT_EQ(tape.newest(2).size(), 2u);
    EXPECT_EQ(tape.newest(2)[1].price, 6);
    EXPECT_EQ(tape.newest(10).size(), 3u);
}

// A clock the test moves by hand.
struct ManualClock {
    steady_clock::time_point now{};
    // The returned function reads this object's time at each call, so the ManualClock must outlive
    // the state that uses it and must not move. The tests declare it before the MarketState for
    // that reason.
    MarketClock clock() {
        return [this] { return now; };
    }
};

TEST(MarketState, QuoteMergesPresentFieldsAndKeepsItsAge) {
    ManualClock t;
    MarketState m({}, t.clock());
    m.track("XYZ");
    t.now += std::chrono::seconds(5);
    EXPECT_TRUE(m.apply(event::PriceUpdate{{.symbol = "XYZ", .bid = 1.5, .ask = 2.0, .time = 1000}}));
    t.now += std::chrono::seconds(1);
    EXPECT_TRUE(m.apply(event::PriceUpdate{{.symbol = "XYZ", .last = 1.75, .volume = 10, .delayed = true}}));
    t.now += std::chrono::milliseconds(250);

    const SymbolMarket* s = m.find("XYZ");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->quote);
    EXPECT_EQ(s->quote->quote, (PriceQuote{"XYZ", 1.5, 2.0, 1.75, 1000, 10, true}));
    // The age runs from the second update, 250 ms ago, and not from the first, which would give
    // 1250 ms.
    EXPECT_EQ(s->quote->age(t.now), std::chrono::milliseconds(250));

    m.apply(event::PriceUpdate{{.symbol = "XYZ", .bid = 1.6}});
    // Absent optional fields keep their earlier values, but the delayed flag follows the latest
    // quote update, so it falls back to false here.
    EXPECT_EQ(s->quote->quote, (PriceQuote{"XYZ", 1.6, 2.0, 1.75, 1000, 10, false}));
    EXPECT_EQ(s->quote_version, 3u);
    EXPECT_EQ(s->book_version, 0u);
}

// The previous close is no news about the market: alone it leaves the quote, its version and its age as they
// were (a stale quote must not look fresh to the order checks), and it stays through later quotes.
TEST(MarketState, ThePreviousCloseIsKeptBesideTheQuoteWithoutRefreshingIt) {
    ManualClock t;
    MarketState m({}, t.clock());
    m.track("XYZ");
    EXPECT_TRUE(m.apply(event::PriceUpdate{{.symbol = "XYZ", .previousClose = 1.25}}));
    const SymbolMarket* s = m.find("XYZ");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->quote) << "a close alone is not a quote";
    EXPECT_EQ(s->previous_close, 1.25);
    EXPECT_EQ(s->quote_version, 0u);

    m.apply(event::PriceUpdate{{.symbol = "XYZ", .bid = 1.5, .ask = 2.0}});
    t.now += std::chrono::seconds(9);
    // The delayed flag arrives with nothing but a close, so it must not reach the quote either:
    // the flag stays false and the age stays nine seconds.
    m.apply(event::PriceUpdate{{.symbol = "XYZ", .delayed = true, .previousClose = 1.3}});
    EXPECT_EQ(s->quote->age(t.now), std::chrono::seconds(9));
    EXPECT_EQ(s->quote->quote, (PriceQuote{"XYZ", 1.5, 2.0, std::nullopt, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(s->quote_version, 1u);
    EXPECT_EQ(s->previous_close, 1.3);
    EXPECT_EQ(s->version, 3u) << "the symbol changed all the same";

    m.apply(event::PriceUpdate{{.symbol = "XYZ", .last = 1.75}});
    EXPECT_EQ(s->previous_close, 1.3);
}

TEST(MarketState, DepthOfBothBrokersMakesOneBook) {
    MarketState m(MarketLimits{.book_levels = 8});
    m.track("XYZ");
    // A DepthUpdate brings whole sides and a DepthChange a single row. Both act on the same book,
    // so the insert at position 1 lands between 10 and 9, and each raises the book version by one.
    m.apply(event::DepthUpdate{.symbol = "XYZ", .bids = {lv(10), lv(9)}, .asks = {lv(11)}});
    m.apply(op(DepthSide::Bid, 1, Op::Insert, 9.5));
    const SymbolMarket* s = m.find("XYZ");
    EXPECT_EQ(prices(s->book.bids()), (std::vector<double>{10, 9.5, 9}));
    EXPECT_EQ(prices(s->book.asks()), (std::vector<double>{11}));
    EXPECT_EQ(s->book_version, 2u);

    // A dropped row operation is no change: the version stays and the symbol is not marked.
    m.take_changed();
    EXPECT_FALSE(m.apply(op(DepthSide::Ask, 5, Op::Delete)));
    EXPECT_EQ(s->book_version, 2u);
    EXPECT_EQ(s->version, 2u);
    EXPECT_TRUE(m.take_changed().empty());

    m.apply(event::DepthUpdate{.symbol = "XYZ"});
    EXPECT_TRUE(s->book.bids().empty());
    EXPECT_TRUE(s->book.asks().empty());
}

TEST(MarketState, KeepsOnlyTrackedSymbols) {
    MarketState m;
    m.track("AAA");
    // The helper's row change is for XYZ, which is not tracked here either, and the last two
    // events carry no market data. None of them may create an entry or a mark.
    const std::vector<BrokerEvent> other = {
        event::PriceUpdate{{.symbol = "BBB", .bid = 1}}, event::DepthUpdate{.symbol = "BBB", .bids = {lv(1)}},
        op(DepthSide::Bid, 0, Op::Insert, 1), event::TimeAndSale{.symbol = "BBB", .price = 1},
        event::Heartbeat{}, event::Positions{}};
    for (const auto& e : other) EXPECT_FALSE(m.apply(e));
    EXPECT_EQ(m.find("BBB"), nullptr);
    EXPECT_EQ(m.find("XYZ"), nullptr);
    EXPECT_TRUE(m.take_changed().empty());

    // Leaves a pending mark on AAA, which untrack then has to remove along with the picture.
    m.apply(event::TimeAndSale{.symbol = "AAA", .price = 2});
    m.untrack("AAA");
    EXPECT_FALSE(m.tracked("AAA"));
    EXPECT_TRUE(m.take_changed().empty());  // a forgotten symbol is not handed out
    EXPECT_FALSE(m.apply(event::TimeAndSale{.symbol = "AAA", .price = 3}));

    m.track("AAA");  // tracked again: a fresh picture
    EXPECT_EQ(m.find("AAA")->tape.size(), 0u);
}

// 10,000 updates over three symbols, then one look: each symbol once, with its last values, and nothing
// grown past its bound.
TEST(MarketState, BusyStreamCoalescesForOneRead) {
    MarketState m(MarketLimits{.book_levels = 4, .tape_prints = 16});
    const std::vector<std::string> symbols = {"AAA", "BBB", "CCC"};
    for (const auto& s : symbols) m.track(s);
    for (int i = 0; i < 10000; ++i) {
        const std::string& s = symbols[static_cast<std::size_t>(i) % symbols.size()];
        const double p = 100.0 + i;
        m.apply(event::PriceUpdate{{.symbol = s, .bid = p, .ask = p + 1}});
        m.apply(event::TimeAndSale{.symbol = s, .price = p});
        // The operation is left at its default, which must act as an insert for the checks below:
        // each change puts the newest price on top and pushes older rows down.
        m.apply(event::DepthChange{.symbol = s, .side = DepthSide::Bid, .position = 0, .price = p});
    }
    EXPECT_EQ(m.take_changed(), symbols);
    EXPECT_TRUE(m.take_changed().empty());
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        SCOPED_TRACE(symbols[k]);
        const SymbolMarket* s = m.find(symbols[k]);
        // The last i that belongs to symbol k. For k = 1, (9999 - 1) % 3 is 2, so the last update
        // was i = 9997 with price 10097; AAA ends at 10099 and CCC at 10098.
        const double last = 100.0 + 9999 - static_cast<double>((9999 - k) % 3);
        EXPECT_EQ(s->quote->quote.bid, last);
        EXPECT_EQ(s->quote->quote.ask, last + 1);
        EXPECT_EQ(s->tape.size(), 16u);
        EXPECT_EQ(s->tape.prints().front().price, last);
        EXPECT_EQ(s->book.bids().size(), 4u);
        EXPECT_EQ(s->book.bids().front().price, last);
    }
    // A change after the look is handed out at the next one, once however many it had.
    m.apply(event::TimeAndSale{.symbol = "BBB", .price = 1});
    // The second print finds BBB already marked, so the next take still lists it once.
    m.apply(event::TimeAndSale{.symbol = "BBB", .price = 2});
    EXPECT_EQ(m.take_changed(), std::vector<std::string>{"BBB"});
}

}  // namespace
}  // namespace kestrix
