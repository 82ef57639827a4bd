// Replay and mutation harness for the DXtrade frame decoder (g++ build, runs under the sanitizers).
//
//   fuzz_dxtrade_frames <corpus dir> [iterations] [seed]
//
// 1. Replays every seed frame of the corpus; together they must decode to at least one event, so the
//    mutations start from inputs that reach the record readers and not only the error paths.
// 2. Mutates seeds (bit flips, token inserts, deletes, duplications, splices, rewritten lengths and
//    numbers) for the given number of iterations, or until the time cap.
// 3. Feeds hostile shapes: deep nesting, huge numbers, malformed UTF-8, lone surrogate escapes, 10 MB frames.
// Every input goes through parse_atmosphere_frame and into_broker_events, and must keep the decoder's
// promises: a tracking id is 36 hex/hyphen characters, there are never more messages than pieces, and the
// same input decodes to the same messages twice. A failure prints the seed and the input (in hex, cut at
// 4 KB) and exits with status 1; crashes and leaks are the sanitizers' to report.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/dxtrade/wire.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace kestrix::dxtrade;

namespace {

constexpr auto time_cap = std::chrono::seconds(4);

[[noreturn]] void fail(const std::string& what, const std::string& input, unsigned seed) {
    std::fprintf(stderr, "fuzz_dxtrade_frames: %s\n  seed %u\n  input %s\n", what.c_str(), seed, kestrix::fuzz::hex(input).c_str());
    std::exit(1);
}

// The decoded messages of a frame, summarised so two decodings can be compared (the clock may differ).
std::vector<std::size_t> shape(const AtmosphereFrame& frame) {
    std::vector<std::size_t> out;
    for (const auto& m : frame.messages) out.push_back(m.index());
    return out;
}

// Decodes one input as the stream thread does and checks the decoder's promises. Returns the event count.
std::size_t check(const std::string& input, unsigned seed) {
    auto first = parse_atmosphere_frame(input);
    if (first.tracking_id && !is_tracking_id(*first.tracking_id)) fail("tracking id of the wrong form", input, seed);
    const auto pieces = static_cast<std::size_t>(std::count(input.begin(), input.end(), '|')) + 1;
    if (first.messages.size() > pieces) fail("more messages than pieces", input, seed);
    if (input.size() < (1u << 20) && shape(parse_atmosphere_frame(input)) != shape(first))
        fail("decoding is not deterministic", input, seed);
    // The record reader takes only what the tree path reads, with the same message.
    if (input.size() < (1u << 20)) {
        std::size_t start = 0;
        while (start <= input.size()) {
            const auto bar = std::min(input.find('|', start), input.size());
            const std::string_view piece = std::string_view(input).substr(start, bar - start);
            if (auto records = decode_envelope_records(piece)) {
                auto tree = parse_ws_envelope(piece);
                if (!tree) fail("the record reader took an envelope the tree path drops", input, seed);
                if (records->index() != into_message(std::move(*tree)).index())
                    fail("the record reader and the tree path disagree", input, seed);
            }
            start = bar + 1;
        }
    }
    std::size_t events = 0;
    for (auto& m : first.messages) events += into_broker_events(std::move(m)).size();
    return events;
}

// Pieces of the inputs' grammar for the mutator to insert.
const std::vector<std::string> kFrameTokens = {
    "|", "||", "{", "}", "[", "]", "\"", "\\", ",", ":", "null", "true", "1e400", "-1e400", "-0.0",
    "18446744073709551616", "9223372036854775808", "-9223372036854775809", "1e-400", "\"NaN\"", "\"nan\"",
    "\\ud800", "\\udc00", "\\ud83d\\ude80", "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x9a\x80", "\xed\xa0\x80",
    "36|", "0|", "99999999999999999999|", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d|",
    "{\"type\":\"ORDERS\",\"body\":", "\"accountId\":", "\"body\":", "\"orderId\":", "\"side\":\"BUY\",",
    "[[[[[[[[[[", "]]]]]]]]]]", "{\"a\":{\"a\":{\"a\":", "\"orderStatus\":\"REJECTED\"",
    "\"modelFilter\":\"ORDER\"", "\"type\":\"SHORT_LOCATE_UPDATE\"", "\"type\":\"MESSAGE\""};

std::string prefixed(const std::string& envelope) { return std::to_string(envelope.size()) + "|" + envelope; }

std::vector<std::string> hostile_inputs() {
    const std::size_t depth = 100'000;
    const std::string deep_array = std::string(depth, '[') + std::string(depth, ']');
    std::string deep_object;
    for (std::size_t i = 0; i < depth; ++i) deep_object += "{\"a\":";
    deep_object += "1" + std::string(depth, '}');
    std::string nested_ok;  // just inside the nesting limit, kept in an Unhandled body and an account id
    for (int i = 0; i < 120; ++i) nested_ok += "{\"a\":[";
    nested_ok += "1";
    for (int i = 0; i < 120; ++i) nested_ok += "]}";

    std::vector<std::string> inputs = {
        prefixed("{\"type\":\"ORDERS\",\"body\":" + deep_array + "}"),
        prefixed("{\"type\":\"X\",\"accountId\":" + deep_object + ",\"body\":" + deep_array + "}"),
        prefixed("{\"type\":\"X\",\"accountId\":" + nested_ok + ",\"body\":" + nested_ok + "}"),
        prefixed("{\"type\":\"ORDERS\",\"accountId\":" + nested_ok + ",\"body\":[{\"instruments\":" + nested_ok + "}]}"),
        deep_array,
        "{\"type\":\"ORDERS\",\"body\":[{\"quantity\":1e400}]}",
        "{\"type\":\"ORDERS\",\"body\":[{\"quantity\":" + std::string(5000, '9') + "}]}",
        "{\"type\":\"ORDERS\",\"body\":[{\"orderId\":" + std::string(5000, '9') + "}]}",
        "{\"type\":\"ORDERS\",\"body\":[{\"quantity\":0." + std::string(100000, '0') + "1}]}",
        "{\"type\":\"SUMMARY\",\"body\":[{\"dayHigh\":\"" + std::string(100000, '9') + "\",\"dayLow\":\"1e-99999\"}]}",
        "{\"type\":\"SHORT_LOCATE_ORDER\",\"body\":[{\"orderId\":18446744073709551615}]}",
        "{\"type\":\"SHORT_LOCATE_ORDER\",\"body\":[{\"orderId\":-9223372036854775808,\"createdTime\":9223372036854775807,"
        "\"expiresIn\":9223372036854775807,\"offerQuantity\":1}]}",
        "{\"type\":\"SHORT_LOCATE_UPDATE\",\"body\":{\"id\":\"x\",\"createdTime\":-9223372036854775808,"
        "\"expirationTime\":9223372036854775807,\"rate\":1e308,\"availableQuantity\":9223372036854775807}}",
        "{\"type\":\"X\",\"body\":\"\xff\xfe\"}",
        "{\"type\":\"X\xc3\",\"body\":1}",
        "{\"type\":\"X\",\"body\":\"\\ud800\"}",
        "{\"type\":\"X\",\"body\":\"\\udc00\\ud800\"}",
        "{\"type\":\"\\ud83d\\ude80\",\"accountId\":\"\\u0000\"}",
        "5|\xf0\x9f\x9a\x80|{\"type\":\"X\"}",
        std::string(1 << 20, '|'),
        std::string(1 << 20, '9'),
    };
    // A 10 MB frame holding one message; many small messages back to back; lengths that never fit (without
    // the bound on prefix work this one takes minutes, so the test's timeout catches that regression).
    inputs.push_back(prefixed("{\"type\":\"USER_SETTINGS\",\"body\":{\"settings\":{\"k\":\"" +
                              std::string(10u << 20, 'x') + "\"}}}"));
    std::string many;
    while (many.size() < (256u << 10)) many += "12|{\"type\":\"X\"}";
    inputs.push_back(std::move(many));
    std::string never_fits;
    while (never_fits.size() < (256u << 10)) never_fits += "99999|{\"a\":\"";
    inputs.push_back(std::move(never_fits));
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_dxtrade_frames <corpus dir> [iterations] [seed]\n");
        return 2;
    }
    const long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20261215u;

    const std::vector<std::string> seeds = kestrix::fuzz::read_seeds("fuzz_dxtrade_frames", argv[1]);
    if (seeds.empty()) return 1;

    // The decoder reports order rejections on stderr; keep the harness's own output readable.
    std::fflush(stderr);
    std::size_t seed_events = 0;
    for (const auto& s : seeds) seed_events += check(s, seed);
    if (seed_events == 0) fail("the seed corpus decodes to no events", seeds.front(), seed);

    const bool verbose = std::getenv("KX_FUZZ_VERBOSE") != nullptr;
    for (const auto& input : hostile_inputs()) {
        const auto start = std::chrono::steady_clock::now();
        check(input, seed);
        if (verbose)
            std::printf("hostile input of %zu bytes: %lld ms\n", input.size(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start).count()));
    }

    kestrix::fuzz::Mutator mutator(seed, seeds, kFrameTokens, "|");
    const auto deadline = std::chrono::steady_clock::now() + time_cap;
    long done = 0;
    for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) check(mutator.next(), seed);

    std::printf("fuzz_dxtrade_frames: %zu seeds (%zu events), %ld mutations, seed %u: ok\n", seeds.size(), seed_events,
                done, seed);
    return 0;
}
