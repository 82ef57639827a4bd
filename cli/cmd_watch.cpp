// watch: the market data of symbols as it comes, one line per update, until interrupted, --duration passed
// or --count lines printed. The stream's events are applied on a thread of their own to a MarketFeed, and
// the lines are written from what changed: a reader slower than the market gets the latest picture of each
// symbol, never a backlog, and memory stays bounded by the symbols watched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/stream.hpp"
#include "cli/stream_lines.hpp"
#include "cli/symbol_case.hpp"
#include "core/market/market_feed.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the writing side looks at the ways the command may end while nothing changes.
constexpr std::chrono::milliseconds look_again{100};

// What the receiving thread found besides market data: a refused subscription, a notice about one, the end
// of the stream.
struct Findings {
    std::mutex mutex;
    std::vector<std::string> notices;   // information for standard error (delayed data instead of live)
    std::optional<std::string> refusal; // the broker refused or ended a subscription
    bool closed = false;                // the stream ended
};

// The text of a market data notice about one of the watched symbols, with whether it ends the
// subscription; nullopt for anything else.
std::optional<std::pair<std::string, bool>> market_data_notice(const event::OrderRejection& r,
                                                               const std::vector<std::string>& symbols) {
    if (!r.market_data) return std::nullopt;
    if (std::find(symbols.begin(), symbols.end(), r.symbol) == symbols.end()) return std::nullopt;
    return std::pair{r.reason, r.market_data->ended};
}

// Receives the stream's events until stopped or closed: market data into the feed, notices into `found`.
void receive(std::stop_token stop, EventReceiver& events, MarketFeed& feed, Findings& found,
             const std::vector<std::string>& symbols) {
    while (!stop.stop_requested()) {
        auto next = events.recv_until(Clock::now() + look_again);
        if (!next) {
            if (next.error() != RecvError::Disconnected) continue;
            std::lock_guard lock(found.mutex);
            found.closed = true;
            break;
        }
        if (const auto* r = std::get_if<event::OrderRejection>(&*next)) {
            if (auto notice = market_data_notice(*r, symbols)) {
                std::lock_guard lock(found.mutex);
                if (notice->second) found.refusal = escape_control(notice->first);
                else found.notices.push_back(escape_control(notice->first));
            }
            continue;
        }
        feed.apply(*next);
    }
    feed.close();
}

// The subscriptions the command made, released once, by release() or at the end of the scope.
class Subscriptions {
public:
    Subscriptions(const BrokerHandle& handle, std::vector<std::string> symbols, const WatchArgs& args)
        : handle_(handle), symbols_(std::move(symbols)), args_(args) {}
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;
    ~Subscriptions() { release(); }

    Status subscribe() {
        KX_TRY(handle_.subscribe_quotes(symbols_));
        quotes_ = true;
        if (args_.depth) {
            KX_TRY(handle_.subscribe_depth(symbols_, {}));
            depth_ = true;
        }
        if (args_.trades) {
            KX_TRY(handle_.subscribe_timeandsale(symbols_, {}));
            trades_ = true;
        }
        return {};
    }

    // Releases what was subscribed; the first failure is returned (every release is still tried).
    Status release() {
        Status first{};
        auto keep = [&](Status s) {
            if (!s && first) first = std::move(s);
        };
        if (std::exchange(depth_, false)) keep(handle_.subscribe_depth({}, symbols_));
        if (std::exchange(trades_, false)) keep(handle_.subscribe_timeandsale({}, symbols_));
        if (std::exchange(quotes_, false)) keep(handle_.release_quotes(symbols_));
        return first;
    }

private:
    const BrokerHandle& handle_;
    std::vector<std::string> symbols_;
    const WatchArgs& args_;
    bool quotes_ = false, depth_ = false, trades_ = false;
};

// What was printed of a symbol so far.
struct Seen {
    std::uint64_t quote = 0;
    std::uint64_t book = 0;
    std::uint64_t prints = 0;  // the tape's total
};

// The lines of what changed in `m` since `seen`, in the order quote, book, prints (oldest first).
std::vector<std::string> lines_of(const SymbolMarket& m, Seen& seen, const WatchArgs& args) {
    std::vector<std::string> lines;
    const std::int64_t now = now_epoch_ms();
    if (m.quote && m.quote_version != seen.quote) {
        lines.push_back(args.json ? quote_json(m.quote->quote) : quote_text(m.quote->quote, now));
    }
    seen.quote = m.quote_version;
    if (args.depth && m.book_version != seen.book) {
        lines.push_back(args.json ? depth_json(m.symbol, m.book.bids(), m.book.asks())
                                  : depth_text(m.symbol, m.book.bids(), m.book.asks(), now));
    }
    seen.book = m.book_version;
    if (args.trades && m.tape.total() > seen.prints) {
        // Prints that went past while the reader was busy and no longer fit the tape are passed over.
        const auto fresh = static_cast<std::size_t>(std::min<std::uint64_t>(m.tape.total() - seen.prints, m.tape.size()));
        std::vector<event::TimeAndSale> prints = m.tape.newest(fresh);
        for (auto it = prints.rbegin(); it != prints.rend(); ++it)
            lines.push_back(args.json ? trade_json(*it) : trade_text(*it, now));
    }
    seen.prints = m.tape.total();
    return lines;
}

}  // namespace

int cmd_watch(BrokerConnection& broker, const WatchArgs& args, Output io, const Timings&) {
    std::vector<std::string> symbols;
    for (const auto& s : args.symbols) {
        std::string upper = ascii_upper(s);
        if (std::find(symbols.begin(), symbols.end(), upper) == symbols.end()) symbols.push_back(std::move(upper));
    }
    std::optional<StartedStream> stream = start_stream_and_drain(broker, io);
    if (!stream) return 1;

    MarketFeed feed;
    for (const auto& s : symbols) feed.track(s);
    Findings found;
    Subscriptions subscriptions(*broker.handle, symbols, args);
    int status = 0;
    {
        std::jthread receiver([&](std::stop_token stop) { receive(stop, stream->events, feed, found, symbols); });
        if (Status subscribed = subscriptions.subscribe(); !subscribed) {
            io.err << fmt::format("Watch failed: {}\n", escape_control(subscribed.error().to_string()));
            status = 1;
        }
        const std::optional<Clock::time_point> deadline =
            args.duration_seconds ? std::optional(Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                                     *args.duration_seconds * 1000.0)))
                                  : std::nullopt;
        std::unordered_map<std::string, Seen> seen;
        std::int64_t printed = 0;
        while (status == 0) {
            auto wait = look_again;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) break;
                wait = std::min(wait, left);
            }
            std::vector<SymbolMarket> changed = feed.take_changed(wait);
            bool counted_out = false;
            for (const SymbolMarket& m : changed) {
                for (const std::string& line : lines_of(m, seen[m.symbol], args)) {
                    io.out << line;
                    io.out.flush();  // a line as soon as it is known, for `| jq` and `| head`
                    if (args.count && ++printed >= *args.count) {
                        counted_out = true;
                        break;
                    }
                }
                if (counted_out) break;
            }
            if (!io.out) status = 1;  // the write failed: the caller reports it
            if (counted_out || told_to_stop(io)) break;
            std::lock_guard lock(found.mutex);
            for (const auto& notice : found.notices) io.err << notice << "\n";
            found.notices.clear();
            if (found.refusal) {
                io.err << fmt::format("Watch failed: {}\n", *found.refusal);
                status = 1;
            } else if (found.closed) {
                std::optional<Error> failure = stream->failure();
                io.err << (failure ? fmt::format("The stream ended: {}\n", escape_control(failure->to_string()))
                                   : std::string("The stream ended\n"));
                status = 1;
            }
        }
    }
    if (Status released = subscriptions.release(); !released) {
        io.err << fmt::format("Release failed: {}\n", escape_control(released.error().to_string()));
        status = 1;
    }
    return status;
}

}  // namespace kestrix::cli
