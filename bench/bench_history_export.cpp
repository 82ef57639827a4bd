// Sorting and writing a large order history (100,000 orders) as table, CSV and JSON, as order-history
// does after its collection. Output goes to a stream that discards it, so the figures are the program's
// own work. Run: build/bench/bench_history_export --benchmark_min_time=1
#include <sys/resource.h>

#include <ostream>
#include <streambuf>

#include <benchmark/benchmark.h>
#include "bench/history_orders.hpp"
#include "cli/history_export.hpp"

namespace {

using kestrix::Order;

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

const std::vector<Order>& orders() {
    static const std::vector<Order> all = kestrix::bench::make_orders(100'000);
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
