// Stream decoding throughput: Atmosphere frames -> DxTradeMessage -> BrokerEvent on a generated, realistic
// mixed corpus, beside the bare JSON parse of the same messages (nlohmann's own parser, and the
// duplicate-recording document builder the decoder parses with).
//
//   bench_decode [--benchmark_repetitions=7 --benchmark_report_aggregates_only=true]
//
// The summary line at the end gives frame -> events as a share of each bare parse rate.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/dxtrade/wire.hpp"
#include "core/domain/json_codec.hpp"

namespace {

using kestrix::Json;
using OJson = nlohmann::ordered_json;

// A trading session's worth of stream traffic: mostly small quote and trade batches, order books of 10-15
// levels a side with market makers, and trade prints, with account metrics, position lists and order lists
// of tens of orders in between.
class CorpusGenerator {
public:
    // The seed alone fixes the stream: with the same standard library, equal seeds give the same
    // messages in the same order, so runs can be compared.
    explicit CorpusGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string next_envelope() {
        // The thresholds are cumulative, so each share is the gap to the one before: 33% QUOTE,
        // 18% TRADE, 15% LADDER, 15% TIME_AND_SALE, 8% ACCOUNT_METRICS, 5% POSITIONS and the last
        // 6% ORDERS. A roll of 50 is TRADE, 51 is LADDER.
        const int roll = uniform(0, 99);
        if (roll < 33) return envelope("QUOTE", quotes());
        if (roll < 51) return envelope("TRADE", trades());
        if (roll < 66) return envelope("LADDER", ladder());
        if (roll < 81) return envelope("TIME_AND_SALE", time_and_sale());
        if (roll < 89) return envelope("ACCOUNT_METRICS", metrics());
        if (roll < 94) return envelope("POSITIONS", positions());
        return envelope("ORDERS", orders());
    }

private:
    // Both ends are inclusive, and lo must not exceed hi.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // Rounded to whole cents, so values read like quoted prices rather than 17-digit doubles.
    double price() { return std::round(std::uniform_real_distribution<double>(2.0, 900.0)(rng_) * 100) / 100; }
    std::string symbol() {
        static const char* symbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META", "GOOGL", "AMD",  "NFLX",
                                        "INTC", "CSCO", "ORCL", "CRM",  "ADBE", "QCOM", "TXN",   "IBM",  "UBER",
                                        "SHOP", "SQ",   "PLTR", "SOFI", "GME",  "AMC",  "BABA",  "NIO",  "F",
                                        "GM",   "XOM",  "CVX",  "JPM",  "BAC",  "WFC",  "C",     "GS",   "MS",
                                        "SPY",  "QQQ",  "IWM",  "DIA",  "XLF",  "XLE",  "ARKK",  "TQQQ", "SQQQ"};
        // The bound follows the table's size, so symbols can be added or removed without touching
        // this line.
        return symbols[uniform(0, std::size(symbols) - 1)];
    }
    // Moves the session clock on by 1 to 900 ms and returns the new time. Times therefore rise
    // strictly through the whole corpus, across message types.
    std::int64_t now() { return clock_ += uniform(1, 900); }

    // Takes the body by value and moves it in, so large order lists are not copied. The ordered
    // JSON type keeps the keys in the order written here, and dump() without an indent gives
    // compact text.
    std::string envelope(const char* type, OJson body) {
        OJson e = {{"accountId", account_}, {"type", type}, {"body", std::move(body)}};
        return e.dump();
    }

    OJson quotes() {
        OJson out = OJson::array();
        // The count is drawn once, in the loop's initialiser; counting down avoids drawing a new
        // bound on each turn.
        for (int i = uniform(2, 10); i > 0; --i) {
            // One draw serves bid, ask and mark, which keeps the quote consistent: a mid of 50.00
            // gives 49.99 bid and 50.01 ask.
            const double mid = price();
            out.push_back({{"symbol", symbol()}, {"bid", mid - 0.01}, {"ask", mid + 0.01}, {"markPrice", mid},
                           {"date", now()}, {"bidSize", uniform(1, 50) * 100}, {"askSize", uniform(1, 50) * 100}});
        }
        return out;
    }

    OJson trades() {
        OJson out = OJson::array();
        for (int i = uniform(2, 8); i > 0; --i)
            out.push_back({{"symbol", symbol()}, {"last", price()}, {"volume", uniform(10000, 90000000)},
                           {"quantity", uniform(1, 100) * 100}, {"time", now()}, {"lastDirection", uniform(-1, 1)}});
        return out;
    }

    // Builds one side of a book, best price first; the sign of step sets the direction. A start of
    // 99.99 with step -0.01 gives 99.99, 99.98, 99.97 and so on. Each price is computed from start
    // and rounded to cents, so no floating-point error builds up down the side.
    OJson levels(double start, double step) {
        static const char* venues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE", "MEMX", "CHX"};
        OJson out = OJson::array();
        for (int i = 0, n = uniform(10, 15); i < n; ++i) {
            // One to four makers per level. Venues may repeat, and the maker sizes are drawn apart
            // from the level's own size, so they need not add up to it.
            OJson makers = OJson::array();
            for (int m = uniform(1, 4); m > 0; --m)
                makers.push_back({{"exchangeCode", venues[uniform(0, 7)]}, {"size", uniform(1, 30) * 100}});
            out.push_back({{"price", std::round((start + step * i) * 100) / 100}, {"size", uniform(1, 90) * 100},
                           {"marketMakerTOs", std::move(makers)}});
        }
        return out;
    }

    // One or two books per message, both sides stepping away from a shared mid, so the best bid
    // and ask are two cents apart and never cross.
    OJson ladder() {
        OJson out = OJson::array();
        for (int b = uniform(1, 2); b > 0; --b) {
            const double mid = price();
            out.push_back({{"orderBookSymbol", {{"symbol", symbol()}, {"modelFilter", "ORDER"}}},
                           {"bids", levels(mid - 0.01, -0.01)}, {"asks", levels(mid + 0.01, 0.01)}});
        }
        return out;
    }

    OJson time_and_sale() {
        static const char* venues[] = {"Q", "P", "K", "Z", "V", "N", "D"};
        OJson out = OJson::array();
        for (int s = uniform(1, 3); s > 0; --s) {
            OJson list = OJson::array();
            // All prints in one list stay within five cents of this base price: with 10.00 they
            // range from 9.95 to 10.05.
            const double p = price();
            for (int i = uniform(2, 10); i > 0; --i)
                list.push_back({{"time", now()}, {"exchangeCode", venues[uniform(0, 6)]},
                                {"price", std::round((p + uniform(-5, 5) * 0.01) * 100) / 100},
                                {"size", uniform(1, 50) * 10}, {"type", "TRADE"}});
            out.push_back({{"symbol", symbol()}, {"list", std::move(list)}});
        }
        return out;
    }

    // The one body that is an object instead of an array. Each amount is drawn independently
    // between -5,000 and 200,000, so negative figures occur and the fields do not reconcile with
    // each other.
    OJson metrics() {
        auto money = [&] { return std::round(std::uniform_real_distribution<double>(-5e3, 2e5)(rng_) * 100) / 100; };
        return {{"allMetrics",
                 {{"availableFunds", money()}, {"openPl", money()}, {"equity", money()}, {"initialMargin", money()},
                  {"maintenanceMargin", money()}, {"netLiquidation", money()}, {"cashWithoutLoan", money()},
                  {"stockBuyingPower", money()}, {"settledFunds", money()}, {"dayClosedPl", money()},
                  {"dayNetPl", money()}, {"dayOpenPl", money()}, {"currency", "USD"}, {"marginCallLevel", 0.25}}}};
    }

    OJson positions() {
        OJson out = OJson::array();
        for (int i = uniform(5, 20); i > 0; --i) {
            const std::string s = symbol();
            // A multiple of 10 from -500 to 500: shorts come out negative, and zero is possible.
            // The total costs below are multiplied by it and so take its sign.
            const int qty = uniform(-50, 50) * 10;
            const double cost = price();
            out.push_back({{"uid", fmt::format("pos-{}", uniform(100000, 999999))},
                           {"accountId", account_},
                           {"positionKey", {{"instrumentId", uniform(1000, 99999)}, {"positionCode", s + "-L"}}},
                           {"quantity", qty}, {"cost", cost * qty}, {"costBasis", cost}, {"openCost", cost * qty},
                           {"marginRate", 0.25}, {"time", now()}, {"modifiedTime", now()}, {"userLogin", "trader1"},
                           {"takeProfit", nullptr}, {"stopLoss", nullptr}, {"symbol", s}});
        }
        return out;
    }

    OJson orders() {
        static const char* statuses[] = {"WORKING", "COMPLETED", "CANCELED", "REJECTED", "EXPIRED"};
        OJson out = OJson::array();
        for (int i = uniform(10, 40); i > 0; --i) {
            const std::string s = symbol();
            // The size is 10 to 500 and the sign is drawn separately, so the quantity is never
            // zero. The order's own quantity keeps the sign, while the leg and the remaining
            // quantities use the absolute value.
            const int qty = uniform(1, 50) * 10 * (uniform(0, 1) ? 1 : -1);
            const double limit = price();
            // Reused below for the order code and chain id so the three agree. It is a random
            // draw, so two orders may share an id.
            const std::int64_t id = 88000000 + uniform(0, 999999);
            // Brace depth decides the JSON shape: legs becomes an array holding one object, while
            // instruments becomes an object keyed by the symbol. Average prices are the text "NaN"
            // because JSON has no such number. Braced lists are evaluated left to right, so
            // createdTime is always earlier than modifiedTime.
            OJson order = {{"account", account_},
                           {"orderId", id},
                           {"orderCode", fmt::format("OC-{}", id)},
                           {"version", uniform(1, 6)},
                           {"clientOrderId", fmt::format("web-{}", uniform(100000, 999999))},
                           {"actionCode", "NEW"},
                           {"legCount", 1},
                           {"type", uniform(0, 1) ? "LIMIT" : "MARKET"},
                           {"status", statuses[uniform(0, 4)]},
                           {"finalStatus", uniform(0, 1) == 1},
                           {"legs", {{{"instrument", s}, {"positionEffect", "OPENING"}, {"price", limit},
                                      {"legRatio", 1}, {"quantity", std::abs(qty)}, {"filledQuantity", 0},
                                      {"remainingQuantity", std::abs(qty)}, {"averagePrice", "NaN"}}}},
                           {"orderChainId", id},
                           {"quantity", qty},
                           {"limitPrice", limit},
                           {"averagePrice", "NaN"},
                           {"filledQuantity", 0},
                           {"remainingQuantity", std::abs(qty)},
                           {"timeInForce", "DAY"},
                           {"instruments", {{s, {{"id", uniform(1000, 99999)}, {"type", "STOCK"}}}}},
                           {"createdTime", now()},
                           {"modifiedTime", now()}};
            // About a quarter of the orders get this extra key, whatever their status, so the
            // records do not all have the same set of fields.
            if (uniform(0, 3) == 0) order["rejectReason"] = "Insufficient buying power";
            out.push_back(std::move(order));
        }
        return out;
    }

    // Every method draws from this one engine. Adding, removing or reordering a draw anywhere
    // changes all the messages after it, and with them the corpus the figures are measured on.
    std::mt19937_64 rng_;
    std::int64_t clock_ = 1765807200000;  // a morning in December 2025
    std::string account_ = "TRD-10451";
};

// Both lists hold the same messages in the same order, which is what makes message rates from
// either one comparable.
struct Corpus {
    std::vector<std::string> frames;     // "length|envelope", one to three envelopes per frame
    std::vector<std::string> envelopes;  // the same messages as bare JSON texts
    // Includes the length prefixes and separators, so it is larger than envelope_bytes.
    std::size_t frame_bytes = 0;
    std::size_t envelope_bytes = 0;
};

// Generated on the first call and kept until the program ends. The benchmarks fetch it before
// their timed loops, so generation is not measured.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        CorpusGenerator gen(20261215);
        // Stops at the first frame that brings the total to 4 MiB (4,194,304 bytes) or more, so
        // the corpus ends slightly above that.
        while (out.frame_bytes < (4u << 20)) {
            std::string frame;
            // The frame's index sets its envelope count: every 5th and every 11th frame gets one
            // extra. Frame 1 holds one, frames 5 and 11 hold two, frames 0 and 55 hold three.
            for (int n = 1 + static_cast<int>(out.frames.size() % 5 == 0) + static_cast<int>(out.frames.size() % 11 == 0);
                 n > 0; --n) {
                std::string e = gen.next_envelope();
                frame += std::to_string(e.size()) + "|" + e;  // ASCII: bytes are UTF-16 units
                // The size must be read before the move on the next line, which leaves e
                // unspecified.
                out.envelope_bytes += e.size();
                out.envelopes.push_back(std::move(e));
            }
            out.frame_bytes += frame.size();
            out.frames.push_back(std::move(frame));
        }
        return out;
    }();
    return c;
}

// Takes the bytes and messages of one pass over the corpus and scales them by the iteration count,
// so it must be called after the timed loop. kIsRate divides by the measured time: 100 iterations
// of 3,000 messages in 2 s show as 150,000 msgs/s.
void set_rates(benchmark::State& state, std::size_t bytes, std::size_t messages) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * messages), benchmark::Counter::kIsRate);
}

void BM_FrameToEvents(benchmark::State& state) {
    const auto& c = corpus();
    std::size_t events = 0;
    for (auto _ : state) {
        for (const auto& frame : c.frames) {
            // Parsed afresh on each pass, since into_broker_events below is handed the messages as
            // rvalues.
            auto parsed = kestrix::dxtrade::parse_atmosphere_frame(frame);
            for (auto& m : parsed.messages) events += kestrix::dxtrade::into_broker_events(std::move(m)).size();
        }
    }
    benchmark::DoNotOptimize(events);
    set_rates(state, c.frame_bytes, c.envelopes.size());
    // Average number of events per message over the whole run. The divisor is the corpus's message
    // count, not the number of messages the decoder returned.
    state.counters["events/msg"] = static_cast<double>(events) / static_cast<double>(state.iterations() * c.envelopes.size());
}
// SummaryReporter looks up the three benchmarks by these function names as strings; after a
// rename, its comparison lines silently disappear.
BENCHMARK(BM_FrameToEvents)->Unit(benchmark::kMillisecond);

void BM_BareParse_Nlohmann(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state)
        for (const auto& e : c.envelopes) benchmark::DoNotOptimize(Json::parse(e));
    set_rates(state, c.envelope_bytes, c.envelopes.size());
}
BENCHMARK(BM_BareParse_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_BareParse_DuplicateRecording(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state)
        for (const auto& e : c.envelopes) benchmark::DoNotOptimize(kestrix::parse_json(e));
    set_rates(state, c.envelope_bytes, c.envelopes.size());
}
BENCHMARK(BM_BareParse_DuplicateRecording)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's message rate (the median when repeated) for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Plain runs pass, and so does the median; other aggregates are skipped, because a
            // mean or standard deviation would overwrite the rate under the same key.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto it = run.counters.find("msgs/s");
            // The counter has already been turned into a per-second value by the time a run is
            // reported.
            if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto& c = corpus();
        std::printf("\ncorpus: %zu frames, %zu messages, %.2f MB of frames\n", c.frames.size(), c.envelopes.size(),
                    static_cast<double>(c.frame_bytes) / 1e6);
        // The same messages go through every benchmark, so message rates compare like for like.
        const double decode = rates_["BM_FrameToEvents"];
        // A benchmark left out by a filter reads as 0 from the map, and the check below then skips
        // the line and avoids dividing by zero. Rates of 150,000 decoded against 200,000 bare
        // print as 75%.
        for (const char* bare : {"BM_BareParse_Nlohmann", "BM_BareParse_DuplicateRecording"}) {
            if (rates_[bare] > 0 && decode > 0)
                std::printf("frame -> events at %.0f%% of %s (%.0f vs %.0f messages/s)\n",
                            100.0 * decode / rates_[bare], bare, decode, rates_[bare]);
        }
    }

private:
    std::map<std::string, double> rates_;
};

// Takes every token of the JSON reader and keeps nothing: the floor of any reader built on that tokenizer
// (a record reader driven by these events instead of by a parsed tree cannot run faster).
class TokensOnly final : public nlohmann::json_sax<Json> {
public:
    // Counts structure as well as values: {"a":1} gives 4, for the object start, the key, the
    // number and the object end.
    std::size_t tokens = 0;
    bool null() override { return count(); }
    bool boolean(bool) override { return count(); }
    bool number_integer(number_integer_t) override { return count(); }
    bool number_unsigned(number_unsigned_t) override { return count(); }
    bool number_float(number_float_t, const string_t&) override { return count(); }
    bool string(string_t&) override { return count(); }
    bool binary(binary_t&) override { return count(); }
    bool start_object(std::size_t) override { return count(); }
    bool start_array(std::size_t) override { return count(); }
    bool end_object() override { return count(); }
    bool end_array() override { return count(); }
    bool key(string_t&) override { return count(); }
    // Returning false makes sax_parse report failure, and run_passes then adds nothing for that
    // envelope.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The true result tells the parser to carry on; false from any handler would stop it.
    bool count() {
        ++tokens;
        return true;
    }
};

// `--passes=<decode|bare|lex|none>:<n>` runs n passes of one path over the corpus and nothing else, for
// counting instructions and cycles with `perf stat` or valgrind, which a loaded machine does not disturb as it
// does timings (`lex`: the tokenizer alone, see TokensOnly):
//   perf stat -e instructions:u,cycles:u bench_decode --passes=decode:20   (minus the same with none:20)
int run_passes(const std::string& pass_arg) {
    // "decode:20" splits into the path "decode" and 20 passes. Without a colon the whole argument
    // is the path and one pass runs.
    const auto colon = pass_arg.find(':');
    const std::string path = pass_arg.substr(0, colon);
    const int passes = colon == std::string::npos ? 1 : std::atoi(pass_arg.c_str() + colon + 1);
    // Built for every path, "none" included, so a "none" run costs just the start-up and corpus
    // generation that has to be subtracted from the others.
    const auto& c = corpus();
    // Collects a result from every path and is printed at the end, so the compiler cannot drop the
    // work.
    std::size_t sink = 0;
    for (int p = 0; p < passes; ++p) {
        if (path == "decode") {
            for (const auto& frame : c.frames) {
                auto parsed = kestrix::dxtrade::parse_atmosphere_frame(frame);
                for (auto& m : parsed.messages) sink += kestrix::dxtrade::into_broker_events(std::move(m)).size();
            }
        } else if (path == "bare") {
            for (const auto& e : c.envelopes) sink += kestrix::parse_json(e).has_value();
        } else if (path == "lex") {
            for (const auto& e : c.envelopes) {
                // A new handler for each envelope, because its count is added to sink every time
                // and would otherwise include earlier envelopes.
                TokensOnly tokens;
                sink += Json::sax_parse(e.data(), e.data() + e.size(), &tokens) ? tokens.tokens : 0;
            }
        } else if (path != "none") {
            std::fprintf(stderr, "--passes: unknown path %s\n", path.c_str());
            return 2;
        }
    }
    std::printf("%s x %d: %zu messages, %zu bytes per pass (%zu)\n", path.c_str(), passes, c.envelopes.size(),
                c.frame_bytes, sink);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, as it would reject this flag as
    // unrecognised. It must be the sole argument; the 9 skips the length of "--passes=".
    if (argc == 2 && std::string_view(argv[1]).starts_with("--passes=")) return run_passes(argv[1] + 9);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
