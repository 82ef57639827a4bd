#pragma once
// MarketLines: the market data subscriptions of one TWS connection (quotes, depth, time and sales) with
// the consumers of each, and their turning into BrokerEvents.
//
//   a line          one TWS request for one symbol and kind: a streaming reqMktData (quotes), a SMART
//                   reqMktDepth (depth, market makers in updateMktDepthL2), or a reqTickByTickData "AllLast"
//                   (prints). It counts its consumers: the first `acquire` sends the request, every further
//                   one only counts; each `release` takes one away and the last sends the cancel.
//   the ready queue the lines with news, each listed once. The client's reader rings it when it delivers to
//                   a line; the market data thread (`take_events`) waits on it and drains one line at a time,
//                   so one thread serves any number of lines.
//
// Events carry the symbol upper case. A quote line asks for live data first; when TWS says there is no
// live subscription but delayed data would answer, the connection's market data type becomes delayed (3)
// and the symbol is requested once more: its quotes then say `delayed`, and an information notice
// (OrderRejection with market_data, ended false) tells the consumer. A request TWS refuses ends its line
// with a notice (ended true) in words: "Unknown symbol ZZZZ", "Too many depth requests (TWS allows 3)", ...
//
// Thread model: acquire, release and release_all may be called from any thread (one lock orders them, and
// they hold it while their messages go out at TWS's pace); take_events from one thread at a time. Lock
// order: the lines' lock, then a line's own lock, then the client's; the reader only ever takes the ready
// queue's lock under its own, so it never waits for a line.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/events.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/util/error.hpp"

namespace kestrix::ibkr {

// Rows per side a depth line asks for.
inline constexpr int kDepthRows = 10;

class MarketLines {
public:
    using ClientSource = std::function<Result<std::shared_ptr<tws::Client>>()>;

    MarketLines();
    ~MarketLines();
    MarketLines(const MarketLines&) = delete;
    MarketLines& operator=(const MarketLines&) = delete;

    // One more consumer of each symbol's line (upper-cased), sending the TWS request of every line that had
    // none. Fails when a symbol is empty or not printable ASCII, or a request cannot be sent; the symbols of
    // this call already counted are released again, so a failed call leaves nothing subscribed.
    Status acquire(MarketDataKind kind, const std::vector<std::string>& symbols, tws::Client& client);
    // One consumer fewer of each symbol's line; the last one cancels the TWS request (when TWS has not ended
    // it already). A symbol without a line is ignored.
    void release(MarketDataKind kind, const std::vector<std::string>& symbols);
    // Cancels every line (the connection is going): the cancels go out while the client is still there.
    void release_all();
    // Asks TWS again for every line still wanted, under fresh request ids: after TWS's link to its servers
    // came back with the market data lost (1101), no request would deliver anything more.
    void renew(tws::Client& client);

    // Waits at most `wait` for a line with news, then appends to `out`, in the order TWS sent them, the
    // events of what that line received: PriceUpdate (present fields only), DepthChange (one per row
    // operation; an empty DepthUpdate when TWS reset the book), TimeAndSale, and OrderRejection notices
    // with market_data set. `client` is asked for when a quote line falls back to delayed data.
    // A stop requested on `stop` ends the wait at once.
    void take_events(std::chrono::milliseconds wait, std::vector<BrokerEvent>& out, const ClientSource& client,
                     const std::stop_token& stop = {});

    // The consumers counted on the line of `symbol` (0 without one), for tests and diagnostics.
    int consumers(MarketDataKind kind, const std::string& symbol) const;

    struct Line;
    struct Ready;

private:
    // Sends the line's TWS request and keeps its subscription (the line's own lock held).
    Status request(const std::shared_ptr<Line>& line, tws::Client& client);

    mutable std::mutex lines_mutex_;
    std::map<std::pair<MarketDataKind, std::string>, std::shared_ptr<Line>> lines_;
    std::shared_ptr<Ready> ready_;
};

// The words for the consumer when TWS ends a line with `notice` (code and message as TWS sent them).
std::string market_refusal_text(MarketDataKind kind, const std::string& symbol, int code, std::string_view message);
// The information that a symbol's quotes are delayed data.
std::string delayed_data_text(const std::string& symbol);

}  // namespace kestrix::ibkr
