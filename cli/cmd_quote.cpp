// quote: one line per symbol with bid, ask, last, their sizes, volume and the time of the last trade, from
// the first complete picture within the wait. A broker that answers snapshots: the handle's snapshots (live,
// else delayed data, which the line says); otherwise subscribe_quotes and the stream's PriceUpdate events.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/stream.hpp"
#include "cli/symbol_case.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli {
namespace {

// Bid, ask and last decide completeness; sizes, volume and time are not waited for, so a quote can
// count as complete without them.
bool complete(const QuoteSnapshot& q) { return q.bid && q.ask && q.last; }

// Quotes from the stream: every PriceUpdate's present fields are merged into the symbol's picture.
Result<std::vector<QuoteSnapshot>> stream_quotes(BrokerConnection& broker, const std::vector<std::string>& symbols,
                                                 std::chrono::milliseconds wait, Output io) {
    std::optional<StartedStream> stream = start_stream_and_drain(broker, io);
    if (!stream) return fail(Error::websocket("the event stream did not start"));
    std::vector<QuoteSnapshot> quotes;
    // One picture per requested symbol, in the order given, so a symbol that never gets an update
    // still comes back, with its prices unset, and can be reported.
    for (const auto& s : symbols) quotes.push_back(QuoteSnapshot{.symbol = s});
    KX_TRY(broker.handle->subscribe_quotes(symbols));
    deadline_wait(stream->events, wait, [&](BrokerEvent& event) {
        const auto* update = std::get_if<event::PriceUpdate>(&event);
        if (!update) return WaitStep::Continue;
        const PriceQuote& p = update->quote;
        for (QuoteSnapshot& q : quotes) {
            // A picture is frozen once complete: after bid 10, ask 11 and last 10.5 have arrived,
            // a later update carrying only volume is dropped. A symbol given twice has two
            // pictures, and both are filled because the loop does not stop at the first match.
            if (q.symbol != p.symbol || complete(q)) continue;
            // Updates may be partial, so a field missing from this one keeps the value an earlier
            // one gave.
            if (p.bid) q.bid = p.bid;
            if (p.ask) q.ask = p.ask;
            if (p.last) q.last = p.last;
            if (p.volume) q.volume = static_cast<double>(*p.volume);
            if (p.time) q.lastTime = p.time;
        }
        // One incomplete symbol keeps the wait going for all of them.
        for (const QuoteSnapshot& q : quotes)
            if (!complete(q)) return WaitStep::Continue;
        return WaitStep::Finish;
    });
    // Running out of time is not an error here: partial pictures are returned as they stand, and
    // cmd_quote picks out the empty ones.
    return quotes;
}

// Volume alone is enough to make a quote non-empty; sizes or a last trade time alone are not.
bool empty(const QuoteSnapshot& q) { return !q.bid && !q.ask && !q.last && !q.volume; }

std::string quote_line(const QuoteSnapshot& q) {
    auto n = [](const std::optional<double>& v) { return v ? shortest_number(*v) : std::string("-"); };
    std::string time = q.lastTime ? epoch_ms_to_iso(*q.lastTime) : std::string();
    return fmt::format("{:<8} bid {} x {}  ask {} x {}  last {} x {}  volume {}  time {}{}\n", escape_control(q.symbol),
                       n(q.bid), n(q.bidSize), n(q.ask), n(q.askSize), n(q.last), n(q.lastSize), n(q.volume),
                       time.empty() ? "-" : time, q.delayed ? "  delayed" : "");
}

nlohmann::ordered_json quote_json(const QuoteSnapshot& q) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["symbol"] = q.symbol;
    // An unset value leaves its key out instead of writing null or zero.
    auto put = [&](const char* key, const std::optional<double>& v) {
        if (v) j[key] = *v;
    };
    put("bid", q.bid);
    put("bidSize", q.bidSize);
    put("ask", q.ask);
    put("askSize", q.askSize);
    put("last", q.last);
    put("lastSize", q.lastSize);
    put("volume", q.volume);
    if (q.lastTime) j["lastTime"] = epoch_ms_to_iso(*q.lastTime);
    j["delayed"] = q.delayed;
    return j;
}

}  // namespace

int cmd_quote(BrokerConnection& broker, const QuoteArgs& args, Output io, const Timings&) {
    std::vector<std::string> symbols;
    for (const auto& s : args.symbols) symbols.push_back(ascii_upper(s));
    // The cast drops fractions of a millisecond: 1.5 s gives 1500 ms, 0.0005 s gives 0.
    auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(args.wait_seconds * 1000.0));
    Result<std::vector<QuoteSnapshot>> quotes = broker.handle->capabilities().quote_snapshots
                                                    ? broker.handle->quote_snapshots(symbols, wait)
                                                    : stream_quotes(broker, symbols, wait, io);
    if (!quotes) {
        io.err << fmt::format("Quote failed: {}\n", escape_control(quotes.error().to_string()));
        return 1;
    }
    int status = 0;
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const QuoteSnapshot& q : *quotes) {
        // An empty quote sets exit status 1 but still gets its line or array element, and the
        // remaining symbols are still printed.
        if (empty(q)) {
            io.err << fmt::format("No quote for {} within {} s\n", escape_control(q.symbol),
                                  shortest_number(args.wait_seconds));
            status = 1;
        }
        if (args.json) doc.push_back(quote_json(q));
        else io.out << quote_line(q);
    }
    // The replace handler substitutes invalid UTF-8 in a string, where the default handler would
    // throw.
    if (args.json) io.out << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return status;
}

}  // namespace kestrix::cli
