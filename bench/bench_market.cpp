// Market data into the market state: quote updates per second on one core, decoded from DXtrade wire
// frames and applied, and prebuilt events of the row-operation kind (single-field quote ticks, book row
// operations) applied alone. Every symbol of the feed is tracked, as a screen that subscribed them would.
//
//   bench_market [--benchmark_repetitions=7 --benchmark_report_aggregates_only=true]
//
// The counter "updates/s" is quote updates (or book operations) taken into the state per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dxtrade/wire.hpp"
#include "core/market/market_feed.hpp"
#include "core/market/market_state.hpp"

namespace {

using namespace kestrix;
using OJson = nlohmann::ordered_json;

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> s = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META", "GOOGL", "AMD",
                                               "NFLX", "INTC", "CSCO", "ORCL", "CRM",  "ADBE", "QCOM", "TXN",
                                               "IBM",  "UBER", "SHOP", "SPY",  "QQQ",  "IWM",  "DIA",  "XLF"};
    return s;
}

// A random walk per symbol, in cents.
class Walk {
public:
    explicit Walk(std::uint64_t seed) : rng_(seed), mids_(symbols().size(), 10000) {}
    std::size_t symbol() { return std::uniform_int_distribution<std::size_t>(0, mids_.size() - 1)(rng_); }
    double step(std::size_t s) {
        mids_[s] = std::max<std::int64_t>(100, mids_[s] + std::uniform_int_distribution<int>(-3, 3)(rng_));
        return static_cast<double>(mids_[s]) / 100.0;
    }
    int size() { return std::uniform_int_distribution<int>(1, 50)(rng_) * 100; }

private:
    std::mt19937_64 rng_;
    std::vector<std::int64_t> mids_;
};

struct QuoteFrames {
    std::vector<std::string> frames;  // "length|envelope", one QUOTE envelope of a few quotes each
    std::size_t quotes = 0;
    std::size_t bytes = 0;
};

// QUOTE messages as the platform streams them on a busy market: batches of 1-8 quotes.
const QuoteFrames& quote_frames() {
    static const QuoteFrames q = [] {
        QuoteFrames out;
        Walk walk(20270101);
        std::mt19937_64 rng(7);
        std::int64_t clock = 1765807200000;
        while (out.quotes < 200000) {
            OJson body = OJson::array();
            for (int i = std::uniform_int_distribution<int>(1, 8)(rng); i > 0; --i) {
                const std::size_t s = walk.symbol();
                const double mid = walk.step(s);
                body.push_back({{"symbol", symbols()[s]}, {"bid", mid - 0.01}, {"ask", mid + 0.01},
                                {"markPrice", mid}, {"date", clock += 3}, {"bidSize", walk.size()},
                                {"askSize", walk.size()}});
                ++out.quotes;
            }
            const std::string e =
                OJson{{"accountId", "TRD-10451"}, {"type", "QUOTE"}, {"body", std::move(body)}}.dump();
            out.frames.push_back(std::to_string(e.size()) + "|" + e);
            out.bytes += out.frames.back().size();
        }
        return out;
    }();
    return q;
}

MarketState tracking_state() {
    MarketState state;
    for (const auto& s : symbols()) state.track(s);
    return state;
}

void rates(benchmark::State& st, std::size_t updates, std::size_t bytes = 0) {
    st.counters["updates/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * static_cast<double>(updates), benchmark::Counter::kIsRate);
    if (bytes) st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(bytes));
}

// DXtrade: wire frame -> messages -> events -> market state, the whole path of a quote on one core.
void BM_DxQuoteFramesIntoState(benchmark::State& st) {
    const QuoteFrames& q = quote_frames();
    MarketState state = tracking_state();
    std::size_t applied = 0;
    for (auto _ : st) {
        for (const auto& frame : q.frames) {
            auto parsed = dxtrade::parse_atmosphere_frame(frame);
            for (auto& m : parsed.messages)
                for (const auto& e : dxtrade::into_broker_events(std::move(m))) applied += state.apply(e);
        }
        state.take_changed();
    }
    benchmark::DoNotOptimize(applied);
    if (applied != static_cast<std::size_t>(st.iterations()) * q.quotes) st.SkipWithError("not every quote reached the state");
    rates(st, q.quotes, q.bytes);
}
BENCHMARK(BM_DxQuoteFramesIntoState)->Unit(benchmark::kMillisecond);

// Prebuilt events of the row-operation kind: a quote tick carries one field (bid, ask or last).
std::vector<BrokerEvent> tick_events() {
    Walk walk(99);
    std::vector<BrokerEvent> out;
    for (int i = 0; i < 200000; ++i) {
        const std::size_t s = walk.symbol();
        PriceQuote q{.symbol = symbols()[s]};
        const double mid = walk.step(s);
        switch (i % 3) {
            case 0: q.bid = mid - 0.01; break;
            case 1: q.ask = mid + 0.01; break;
            default: q.last = mid; break;
        }
        out.emplace_back(event::PriceUpdate{std::move(q)});
    }
    return out;
}

// Book row operations on ten-row books: mostly updates, inserts and deletes in pairs so the book keeps
// its depth; one in four rows names a market maker.
std::vector<BrokerEvent> depth_events() {
    Walk walk(5);
    std::mt19937_64 rng(11);
    std::vector<BrokerEvent> out;
    for (const auto& s : symbols())
        for (int p = 0; p < 10; ++p)
            for (DepthSide side : {DepthSide::Bid, DepthSide::Ask})
                out.emplace_back(event::DepthChange{.symbol = s, .side = side, .position = p, .price = 100.0});
    for (int i = 0; i < 200000; ++i) {
        const std::size_t s = walk.symbol();
        const auto side = i % 2 ? DepthSide::Bid : DepthSide::Ask;
        const std::int64_t pos = std::uniform_int_distribution<int>(0, 9)(rng);
        const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
        const std::string maker = roll < 3 ? "NSDQ" : "";
        const double price = walk.step(s);
        if (roll < 8) {
            out.emplace_back(event::DepthChange{symbols()[s], side, pos, DepthOperation::Update, price, walk.size(),
                                                maker});
        } else {
            out.emplace_back(event::DepthChange{symbols()[s], side, pos, DepthOperation::Delete, 0, 0, {}});
            out.emplace_back(event::DepthChange{symbols()[s], side, pos, DepthOperation::Insert, price, walk.size(),
                                                maker});
        }
    }
    return out;
}

void apply_all(benchmark::State& st, const std::vector<BrokerEvent>& events) {
    MarketState state = tracking_state();
    std::size_t applied = 0;
    for (auto _ : st) {
        for (const auto& e : events) applied += state.apply(e);
        state.take_changed();
    }
    benchmark::DoNotOptimize(applied);
    rates(st, events.size());
}

void BM_QuoteTicksIntoState(benchmark::State& st) {
    static const auto events = tick_events();
    apply_all(st, events);
}
BENCHMARK(BM_QuoteTicksIntoState)->Unit(benchmark::kMillisecond);

void BM_DepthRowsIntoState(benchmark::State& st) {
    static const auto events = depth_events();
    apply_all(st, events);
}
BENCHMARK(BM_DepthRowsIntoState)->Unit(benchmark::kMillisecond);

// The same quote ticks through the shared feed (its lock taken per event, no consumer contending).
void BM_QuoteTicksIntoFeed(benchmark::State& st) {
    static const auto events = tick_events();
    MarketFeed feed;
    for (const auto& s : symbols()) feed.track(s);
    for (auto _ : st) {
        for (const auto& e : events) feed.apply(e);
        benchmark::DoNotOptimize(feed.take_changed(std::chrono::milliseconds(0)));
    }
    rates(st, events.size());
}
BENCHMARK(BM_QuoteTicksIntoFeed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
