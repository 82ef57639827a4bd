// A year of order history in one message: a generated ORDERS message of 100,000 orders decoded to broker
// events, beside the bare tree parse of the same bytes, with the peak heap each path holds.
//
//   bench_history_decode [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// Every allocation of the program is counted (operator new/delete below): `peak/msg` is the most heap in
// use at once during one pass, the message itself included, as a multiple of the message size.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/dxtrade/wire.hpp"
#include "core/domain/json_codec.hpp"

// The replaced operators below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void note_alloc(void* p) {
    if (p == nullptr) return;
    const auto now = heap_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    auto peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void note_free(void* p) {
    if (p != nullptr) heap_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace kestrix;

constexpr int order_count = 100'000;

// Orders as the platform sends them in a history answer (legs, the instrument object, times, NaN text).
const std::string& history_message() {
    static const std::string text = [] {
        std::mt19937_64 rng(20261215);
        const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        static const char* statuses[] = {"COMPLETED", "CANCELED", "REJECTED", "EXPIRED", "WORKING"};
        static const char* symbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META", "GOOGL", "AMD", "SPY", "QQQ"};
        std::string out = R"({"accountId":"TRD-10451","type":"ORDERS","body":[)";
        std::int64_t clock = 1734000000000;
        for (int i = 0; i < order_count; ++i) {
            if (i > 0) out += ',';
            const char* s = symbols[uniform(0, 9)];
            const int qty = uniform(1, 50) * 10 * (uniform(0, 1) ? 1 : -1);
            const double limit = std::round(std::uniform_real_distribution<double>(2.0, 900.0)(rng) * 100) / 100;
            const std::int64_t id = 80000000 + i;
            clock += uniform(1000, 300000);
            out += fmt::format(
                R"({{"account":"TRD-10451","orderId":{0},"orderCode":"OC-{0}","version":{1},"clientOrderId":"web-{2}",)"
                R"("actionCode":"NEW","legCount":1,"type":"{3}","status":"{4}","finalStatus":true,)"
                R"("legs":[{{"instrument":"{5}","positionEffect":"OPENING","price":{6},"legRatio":1,"quantity":{7},)"
                R"("filledQuantity":{7},"remainingQuantity":0,"averagePrice":{6}}}],"orderChainId":{0},"quantity":{8},)"
                R"("limitPrice":{6},"averagePrice":{6},"filledQuantity":{7},"remainingQuantity":0,"timeInForce":"DAY",)"
                R"("instruments":{{"{5}":{{"id":{9},"type":"STOCK"}}}},"createdTime":{10},"modifiedTime":{11},)"
                R"("lastFillTime":{11}}})",
                id, uniform(1, 6), uniform(100000, 999999), uniform(0, 1) ? "LIMIT" : "MARKET", statuses[uniform(0, 4)],
                s, limit, std::abs(qty), qty, uniform(1000, 99999), clock, clock + uniform(10, 5000));
        }
        out += "]}";
        return out;
    }();
    return text;
}

// Heap held by the pass's result (the events, or the tree) just before it is freed.
std::size_t result_bytes = 0;

void report(benchmark::State& state, std::size_t peak_over_baseline) {
    const auto& m = history_message();
    const auto size = static_cast<double>(m.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
    // The message is in use before the pass starts, so it counts once in the peak.
    state.counters["peak/msg"] = static_cast<double>(peak_over_baseline + m.size()) / size;
    state.counters["result/msg"] = static_cast<double>(result_bytes) / size;
    // What the pass held beyond the message and its own result.
    state.counters["work/msg"] = static_cast<double>(peak_over_baseline - std::min(peak_over_baseline, result_bytes)) / size;
}

// Runs `pass` once per iteration and records the heap peak of the last one above the heap in use before.
template <class Pass>
void measured(benchmark::State& state, Pass pass) {
    std::size_t peak = 0;
    for (auto _ : state) {
        const auto before = heap_in_use.load();
        heap_peak.store(before);
        {
            auto result = pass();
            result_bytes = heap_in_use.load() - before;
            benchmark::DoNotOptimize(result);
        }
        peak = heap_peak.load() - before;
    }
    report(state, peak);
}

// The record reader: message text -> decoded orders -> broker events.
void BM_History_Records(benchmark::State& state) {
    const auto& m = history_message();
    measured(state, [&] {
        auto message = dxtrade::decode_envelope_text(m);
        if (!message || !std::holds_alternative<dxtrade::message::Orders>(*message)) std::abort();
        return dxtrade::into_broker_events(std::move(*message));
    });
}
BENCHMARK(BM_History_Records)->Unit(benchmark::kMillisecond);

// The tree path the decoder used before (parse the envelope, read the records from the tree) -> events.
void BM_History_TreeDecode(benchmark::State& state) {
    const auto& m = history_message();
    measured(state, [&] {
        auto envelope = dxtrade::parse_ws_envelope(m);
        if (!envelope) std::abort();
        return dxtrade::into_broker_events(dxtrade::into_message(std::move(*envelope)));
    });
}
BENCHMARK(BM_History_TreeDecode)->Unit(benchmark::kMillisecond);

// The bare tree parse of the same bytes: nlohmann's own, and the duplicate-recording document builder.
void BM_History_BareParse_Nlohmann(benchmark::State& state) {
    const auto& m = history_message();
    measured(state, [&] { return Json::parse(m); });
}
BENCHMARK(BM_History_BareParse_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_History_BareParse_DuplicateRecording(benchmark::State& state) {
    const auto& m = history_message();
    measured(state, [&] { return parse_json(m); });
}
BENCHMARK(BM_History_BareParse_DuplicateRecording)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's median CPU time for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nmessage: %d orders, %.1f MB\n", order_count, static_cast<double>(history_message().size()) / 1e6);
        for (const char* path : {"BM_History_Records", "BM_History_TreeDecode"}) {
            for (const char* bare : {"BM_History_BareParse_Nlohmann", "BM_History_BareParse_DuplicateRecording"}) {
                if (times_[path] > 0 && times_[bare] > 0)
                    std::printf("%s: %.2fx the CPU time of %s\n", path, times_[path] / times_[bare], bare);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)history_message();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
