#include "core/ibkr/market_lines.hpp"

#include <atomic>
#include <cmath>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/ibkr/mapping.hpp"
#include "core/ibkr/tws/codes.hpp"
#include "core/ibkr/tws/wake_batch.hpp"
#include "core/util/debug.hpp"
#include "core/util/text.hpp"

namespace kestrix::ibkr {

namespace {

// Items one line gives at most per take: a busy line cannot starve the others.
constexpr int kDrainBatch = 512;

using QuoteSub = tws::Subscription<tws::MarketDataItem>;
using DepthSub = tws::Subscription<tws::DepthItem>;
using PrintSub = tws::Subscription<tws::TickByTickItem>;

bool printable_symbol(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

std::string_view kind_word(MarketDataKind kind) {
    switch (kind) {
        case MarketDataKind::Quotes: return "Market data";
        case MarketDataKind::Depth: return "Market depth";
        case MarketDataKind::TimeAndSales: return "Time and sales";
    }
    return "Market data";
}

// The N of "Max number (N) of market depth requests has been reached", when the text has it.
std::optional<int> limit_in(std::string_view message) {
    auto open = message.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    int n = 0;
    std::size_t i = open + 1;
    for (; i < message.size() && i < open + 4 && message[i] >= '0' && message[i] <= '9'; ++i) n = n * 10 + (message[i] - '0');
    if (i == open + 1 || i >= message.size() || message[i] != ')') return std::nullopt;
    return n;
}

}  // namespace

std::string market_refusal_text(MarketDataKind kind, const std::string& symbol, int code, std::string_view message) {
    const std::string s = escape_control(symbol);
    switch (code) {
        case tws::kNoSecurityDefinition:
            return fmt::format("Unknown symbol {}", s);
        case 309:
            if (auto n = limit_in(message)) return fmt::format("Too many depth requests (TWS allows {})", *n);
            return "Too many depth requests (TWS allows no more)";
        case 10190:
            return "Too many tick-by-tick requests (TWS allows no more)";
        case 101:
            return "Too many market data lines (TWS allows no more)";
        case 354: case 10089: case 10168: case 10186:
            switch (kind) {
                case MarketDataKind::Quotes:
                    return fmt::format("No market data subscription for {} on Interactive Brokers (and no delayed data)", s);
                case MarketDataKind::Depth:
                    return fmt::format("No market depth subscription for {} on Interactive Brokers (depth has no delayed form)", s);
                case MarketDataKind::TimeAndSales:
                    return fmt::format("No market data subscription for {} on Interactive Brokers (time and sales have no delayed form)", s);
            }
            break;
        case 10092:
            return fmt::format("No market depth for {} on Interactive Brokers", s);
        case 10197:
            return fmt::format("No market data for {} during a competing live session on Interactive Brokers", s);
        default:
            break;
    }
    return fmt::format("{} for {} refused: TWS error {}: {}", kind_word(kind), s, code,
                       escape_control(truncate_chars(message, 300)));
}

std::string delayed_data_text(const std::string& symbol) {
    return fmt::format("No market data subscription for {} on Interactive Brokers; showing delayed data",
                       escape_control(symbol));
}

// ---- Lines and the ready queue ----

struct MarketLines::Ready {
    std::mutex mutex;
    std::condition_variable news;
    std::deque<std::weak_ptr<Line>> lines;
};

struct MarketLines::Line {
    MarketDataKind kind = MarketDataKind::Quotes;
    std::string symbol;
    int consumers = 0;               // under the lines' lock
    std::atomic<bool> queued{false}; // listed in the ready queue
    std::atomic<bool> ended{false};  // TWS ended the request (refused, or the connection closed), or released

    std::mutex mutex;  // everything below
    std::variant<std::monostate, QuoteSub, DepthSub, PrintSub> subscription;
    std::optional<tws::Notice> failure;  // a notice that ends the request (TWS ends it right after)
    bool delayed = false;                // quotes: delayed data
    bool told_delayed = false;           // the consumer has been told
    bool tried_delayed = false;          // requested once more with delayed data in force
};

namespace {

// Lists the line as having news. On the client's reader the market data thread is woken once the frames of
// the whole read are handed on (a busy feed wakes it once a read, not once a message).
void ring(const std::shared_ptr<MarketLines::Ready>& ready, MarketLines::Line& line,
          const std::weak_ptr<MarketLines::Line>& weak) {
    if (line.queued.exchange(true)) return;
    {
        std::lock_guard lock(ready->mutex);
        ready->lines.push_back(weak);
    }
    tws::WakeBatch::wake(ready, ready->news);
}

}  // namespace

MarketLines::MarketLines() : ready_(std::make_shared<Ready>()) {}

MarketLines::~MarketLines() { release_all(); }

Status MarketLines::request(const std::shared_ptr<Line>& line, tws::Client& client) {
    std::weak_ptr<Line> weak = line;
    auto notify = [ready = ready_, raw = line.get(), weak] { ring(ready, *raw, weak); };
    tws::Contract contract = tws::Contract::stock(line->symbol);
    auto take = [&](auto sub) -> Status {
        if (!sub) return fail(sub.error());
        sub->notify_with(notify);
        line->subscription = std::move(*sub);
        return {};
    };
    switch (line->kind) {
        case MarketDataKind::Quotes: return take(client.market_data(contract, false));
        case MarketDataKind::Depth: return take(client.market_depth(contract, kDepthRows, true));
        case MarketDataKind::TimeAndSales: return take(client.tick_by_tick(contract, "AllLast"));
    }
    return {};
}

void MarketLines::renew(tws::Client& client) {
    std::lock_guard lock(lines_mutex_);
    for (auto& [key, line] : lines_) {
        std::lock_guard own(line->mutex);
        if (line->ended) continue;
        // The old request is dropped first (its cancel draws at most a harmless 300).
        line->subscription = std::monostate{};
        line->failure.reset();
        if (Status sent = request(line, client); !sent) {
            line->ended = true;
            KX_DIAG(DiagLevel::Progress, "[ibkr] market data for {} could not be asked for again: {}\n",
                    escape_control(line->symbol), escape_control(sent.error().message()));
        }
    }
}

Status MarketLines::acquire(MarketDataKind kind, const std::vector<std::string>& symbols, tws::Client& client) {
    std::vector<std::string> wanted;
    for (const auto& given : symbols) {
        std::string s = ascii_upper(given);
        if (!printable_symbol(s)) return fail(Error::config(fmt::format("Invalid symbol: '{}'", escape_control(given))));
        wanted.push_back(std::move(s));
    }
    std::vector<std::string> counted;
    std::unique_lock lock(lines_mutex_);
    for (const auto& s : wanted) {
        auto& slot = lines_[{kind, s}];
        if (slot && !slot->ended) {
            ++slot->consumers;
            counted.push_back(s);
            continue;
        }
        // A new line, or one TWS had ended (refused): asked for afresh.
        int before = slot ? slot->consumers : 0;
        auto line = std::make_shared<Line>();
        line->kind = kind;
        line->symbol = s;
        line->consumers = before + 1;
        Status sent;
        {
            std::lock_guard own(line->mutex);
            sent = request(line, client);
        }
        if (!sent) {
            if (slot && before > 0) {
                slot->consumers = before;  // the ended line stays for its consumers' releases
            } else {
                lines_.erase({kind, s});
            }
            lock.unlock();
            release(kind, counted);
            return fail(Error::broker(fmt::format("{} request for {} failed: {}", kind_word(kind), s,
                                                  sent.error().message()),
                                      sent.error()));
        }
        slot = std::move(line);
        counted.push_back(s);
    }
    return {};
}

void MarketLines::release(MarketDataKind kind, const std::vector<std::string>& symbols) {
    std::lock_guard lock(lines_mutex_);
    for (const auto& given : symbols) {
        auto it = lines_.find({kind, ascii_upper(given)});
        if (it == lines_.end()) continue;
        std::shared_ptr<Line> line = it->second;
        if (--line->consumers > 0) continue;
        lines_.erase(it);
        // Dropping the subscription sends the cancel, unless TWS has ended the request.
        std::lock_guard own(line->mutex);
        line->subscription = std::monostate{};
        line->ended = true;
    }
}

void MarketLines::release_all() {
    std::lock_guard lock(lines_mutex_);
    for (auto& [key, line] : lines_) {
        std::lock_guard own(line->mutex);
        line->subscription = std::monostate{};
        line->ended = true;
    }
    lines_.clear();
}

int MarketLines::consumers(MarketDataKind kind, const std::string& symbol) const {
    std::lock_guard lock(lines_mutex_);
    auto it = lines_.find({kind, ascii_upper(symbol)});
    return it == lines_.end() ? 0 : it->second->consumers;
}

// ---- Turning what a line received into events ----

namespace {

event::OrderRejection notice_event(const MarketLines::Line& line, std::string reason, bool ended, int code) {
    event::OrderRejection e;
    e.symbol = line.symbol;
    e.reason = std::move(reason);
    e.market_data = MarketDataNotice{.kind = line.kind, .ended = ended, .broker_code = code};
    return e;
}

void tell_delayed(MarketLines::Line& line, std::vector<BrokerEvent>& out, int code) {
    line.delayed = true;
    if (line.told_delayed) return;
    line.told_delayed = true;
    out.emplace_back(notice_event(line, delayed_data_text(line.symbol), false, code));
}

// One quote item: the fields it carries as a PriceUpdate; notices kept for the end.
void quote_item(MarketLines::Line& line, const tws::MarketDataItem& item, std::vector<BrokerEvent>& out) {
    if (const auto* notice = std::get_if<tws::Notice>(&item)) {
        if (notice->code == 10167) tell_delayed(line, out, notice->code);
        // The type in force decides whether 10089 ends the request: delayed data follows it under type 3.
        if (tws::ends_market_data(notice->code, line.tried_delayed ? 3 : 1)) line.failure = *notice;
        return;
    }
    QuoteSnapshot q;
    apply_market_data(q, item);
    // A delayed type or tick marks the line; the consumer is told with 10167 (which TWS sends before the
    // delayed ticks), else before the first delayed value.
    if (q.delayed) line.delayed = true;
    std::optional<std::int64_t> volume;
    if (q.volume && std::isfinite(*q.volume) && std::abs(*q.volume) < 9e18) volume = std::llround(*q.volume);
    if (!q.bid && !q.ask && !q.last && !q.lastTime && !volume && !q.previousClose) return;
    if (line.delayed) tell_delayed(line, out, 0);
    out.emplace_back(event::PriceUpdate{PriceQuote{.symbol = line.symbol, .bid = q.bid, .ask = q.ask, .last = q.last,
                                                   .time = q.lastTime, .volume = volume, .delayed = line.delayed,
                                                   .previousClose = q.previousClose}});
}

std::int64_t whole_size(const std::optional<double>& size) {
    if (!size || !std::isfinite(*size) || *size < 0 || *size > 9e18) return 0;
    return std::llround(*size);
}

void depth_item(MarketLines::Line& line, const tws::DepthItem& item, std::vector<BrokerEvent>& out) {
    if (const auto* notice = std::get_if<tws::Notice>(&item)) {
        // 317: TWS reset the book and rebuilds it with inserts.
        if (notice->code == 317) out.emplace_back(event::DepthUpdate{line.symbol, {}, {}});
        if (tws::ends_live_stream(notice->code)) line.failure = *notice;
        return;
    }
    const auto& row = std::get<tws::MarketDepth>(item);
    if (row.operation < 0 || row.operation > 2 || (row.side != 0 && row.side != 1) || row.position < 0) return;
    event::DepthChange change;
    change.symbol = line.symbol;
    change.side = row.side == 1 ? DepthSide::Bid : DepthSide::Ask;
    change.position = row.position;
    change.operation = row.operation == 0 ? DepthOperation::Insert
                       : row.operation == 1 ? DepthOperation::Update
                                            : DepthOperation::Delete;
    if (change.operation != DepthOperation::Delete) {
        change.price = std::isfinite(row.price) ? row.price : 0.0;
        change.size = whole_size(row.size);
        change.market_maker = escape_control(truncate_chars(row.market_maker, 16));
    }
    out.emplace_back(std::move(change));
}

void print_item(MarketLines::Line& line, const tws::TickByTickItem& item, std::vector<BrokerEvent>& out) {
    if (const auto* notice = std::get_if<tws::Notice>(&item)) {
        if (tws::ends_live_stream(notice->code)) line.failure = *notice;
        return;
    }
    const auto& tick = std::get<tws::TickByTick>(item);
    if (tick.tick_type != 1 && tick.tick_type != 2) return;
    double size = tick.size && std::isfinite(*tick.size) && *tick.size > 0 ? *tick.size : 0.0;
    // Price 0 and size 0: a halt or unhalt marker, not a trade.
    if (tick.price == 0 && size == 0) return;
    if (!std::isfinite(tick.price) || tick.time < 0 || tick.time > 100'000'000'000LL) return;
    out.emplace_back(event::TimeAndSale{line.symbol, escape_control(truncate_chars(tick.exchange, 16)),
                                        tick.time * 1000, tick.price, size});
}

enum class Drained {
    Open,     // the request goes on, nothing more queued
    Full,     // one batch taken, more may be queued
    ByTws,    // TWS ended it with a notice
    Closed,   // the connection closed or the client went
};

template <class Sub, class Apply>
Drained drain(MarketLines::Line& line, Sub& sub, std::vector<BrokerEvent>& out, Apply apply) {
    // The queue is taken in one piece: the reader goes on pushing into it meanwhile.
    using Item = typename decltype(sub.next())::value_type;
    std::vector<Item> items;
    std::optional<tws::Take<Item>> end = sub.take_queued(items, kDrainBatch);
    for (const Item& item : items) apply(line, item, out);
    if (end && end->finished()) {
        // The router ends a request that TWS failed without an error of its own; a closing connection
        // ends it with the connection's.
        return end->error ? Drained::Closed : Drained::ByTws;
    }
    return items.size() == static_cast<std::size_t>(kDrainBatch) ? Drained::Full : Drained::Open;
}

}  // namespace

void MarketLines::take_events(std::chrono::milliseconds wait, std::vector<BrokerEvent>& out,
                              const ClientSource& client, const std::stop_token& stop) {
    std::shared_ptr<Line> line;
    {
        std::stop_callback wake(stop, [ready = ready_.get()] {
            std::lock_guard lock(ready->mutex);
            ready->news.notify_all();
        });
        std::unique_lock lock(ready_->mutex);
        if (!ready_->news.wait_for(lock, wait, [&] { return !ready_->lines.empty() || stop.stop_requested(); }))
            return;
        if (ready_->lines.empty()) return;  // stopped
        line = ready_->lines.front().lock();
        ready_->lines.pop_front();
    }
    if (!line) return;
    line->queued.store(false);

    std::lock_guard own(line->mutex);
    Drained state = Drained::Open;
    if (auto* quotes = std::get_if<QuoteSub>(&line->subscription)) {
        state = drain(*line, *quotes, out, quote_item);
    } else if (auto* depth = std::get_if<DepthSub>(&line->subscription)) {
        state = drain(*line, *depth, out, depth_item);
    } else if (auto* prints = std::get_if<PrintSub>(&line->subscription)) {
        state = drain(*line, *prints, out, print_item);
    } else {
        return;  // released
    }
    if (state == Drained::Open) return;
    if (state == Drained::Full) {
        // More may be queued than one batch: back in line behind the others.
        ring(ready_, *line, line);
        return;
    }

    // Ended. A closing connection is the stream's news, told elsewhere; a request TWS ended without a
    // failure notice seen has nothing to say either.
    std::optional<tws::Notice> failure = std::exchange(line->failure, std::nullopt);
    line->subscription = std::monostate{};
    if (state == Drained::Closed || !failure) {
        line->ended = true;
        return;
    }
    if (line->kind == MarketDataKind::Quotes && !line->tried_delayed && tws::delayed_data_may_answer(*failure)) {
        // No live subscription: once more with delayed data in force, which TWS answers with live data
        // where there is a subscription and delayed data elsewhere.
        line->tried_delayed = true;
        auto c = client();
        if (c && (*c)->market_data_type(3) && request(line, **c)) {
            tell_delayed(*line, out, failure->code);
            return;
        }
    }
    line->ended = true;
    KX_DIAG(DiagLevel::Debug, "[ibkr] market data line {} ended: {}\n", escape_control(line->symbol),
            escape_control(tws::notice_text(*failure)));
    out.emplace_back(notice_event(*line, market_refusal_text(line->kind, line->symbol, failure->code, failure->message),
                                  true, failure->code));
}

}  // namespace kestrix::ibkr
