// Sorting and writing a large order history (100,000 orders) as table, CSV and JSON, as order-history
// does after its collection. Output goes to a stream that discards it, so the figures are the program's
// own work. Run: build/bench/bench_history_export --benchmark_min_time=1
#include <sys/resource.h>

#include <ostream>
#include <random>
#include <streambuf>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cli/history_export.hpp"

namespace {

using kestrix::Order;
using kestrix::OrderLeg;

// Counts and discards what is written.
class NullBuffer : public std::streambuf {
public:
    std::size_t written = 0;

protected:
    // Returning n reports the whole block as accepted; a smaller count would make the stream set
    // its error state and stop the writer's later output.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        written += static_cast<std::size_t>(n);
        return n;
    }
    // The buffer has no put area, so characters written singly arrive here one by one. Returning
    // the character signals success.
    int_type overflow(int_type c) override {
        ++written;
        return c;
    }
};

// The fixed seed gives the same orders on each run. Ids follow the index while times are random,
// so the input is not sorted by time.
std::vector<Order> make_orders(std::size_t n) {
    std::mt19937_64 rng(42);
    const char* symbols[] = {"AAPL", "MSFT", "GME", "AMC", "TSLA", "NVDA", "SPY", "BRK.B"};
    const char* statuses[] = {"COMPLETED", "CANCELED", "WORKING", "REJECTED"};
    std::vector<Order> orders(n);
    for (std::size_t i = 0; i < n; ++i) {
        Order& o = orders[i];
        long sec = static_cast<long>(rng() % (86400L * 30));
        // sec covers 30 days, so sec / 86400 is 0 to 29 and the day 1 to 30. For example, 90061
        // gives day 02 at 01:01:01.
        std::string time = fmt::format("2024-03-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + sec / 86400, sec / 3600 % 24,
                                       sec / 60 % 60, sec % 60, rng() % 1000);
        // Every fifth order carries only issueTime and the others only transactionTime, so the
        // sort meets both shapes.
        if (i % 5 == 0) o.issueTime = time;
        else o.transactionTime = time;
        o.account = "D1001";
        o.orderId = std::to_string(100000 + i);
        o.orderChainId = *o.orderId;
        o.instrument = symbols[rng() % 8];
        o.side = rng() % 2 ? "BUY" : "SELL";
        o.type = rng() % 2 ? "LIMIT" : "MARKET";
        o.status = statuses[rng() % 4];
        o.tif = "DAY";
        o.quantity = static_cast<double>(1 + rng() % 1000);
        o.filledQuantity = o.quantity;
        o.limitPrice = static_cast<double>(rng() % 100000) / 100.0;
        o.averagePrice = *o.limitPrice - 0.01;
        OrderLeg leg;
        leg.instrument = o.instrument;
        leg.quantity = o.quantity;
        leg.price = o.limitPrice;
        o.legs = std::vector<OrderLeg>{leg};
    }
    return orders;
}

const std::vector<Order>& orders() {
    static const std::vector<Order> all = make_orders(100'000);
    return all;
}

// This is the process's high-water mark, in kilobytes on Linux, and it never falls. A benchmark
// therefore shows growth only where it exceeds the peak of everything run before it, so
// registration order affects the figure.
long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

template <class Write>
void run(benchmark::State& state, Write write) {
    // Fetched before the memory reading and the loop, so building the history counts in neither.
    const auto& all = orders();
    long rss_before = max_rss_kb();
    std::size_t bytes = 0;
    for (auto _ : state) {
        NullBuffer sink;
        std::ostream out(&sink);
        // Sorting is repeated in each iteration and is part of the time.
        auto sorted = kestrix::cli::sorted_by_time_key(all);
        write(sorted, out);
        bytes = sink.written;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["orders"] = static_cast<double>(all.size());
    state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["rss_growth_MB"] = static_cast<double>(max_rss_kb() - rss_before) / 1024.0;
}

void BM_SortAndTable(benchmark::State& s) { run(s, kestrix::cli::write_orders_table); }
void BM_SortAndCsv(benchmark::State& s) { run(s, kestrix::cli::write_orders_csv); }
void BM_SortAndJson(benchmark::State& s) {
    run(s, [](const auto& sorted, std::ostream& out) { (void)kestrix::cli::write_orders_json(sorted, out); });
}

// Writes nothing, so its time can be subtracted from the others to estimate the writer alone.
void BM_SortOnly(benchmark::State& s) {
    run(s, [](const auto& sorted, std::ostream&) { benchmark::DoNotOptimize(sorted.data()); });
}

BENCHMARK(BM_SortOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAndTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAndCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAndJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
