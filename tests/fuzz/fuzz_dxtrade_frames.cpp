// Replays the seed corpus of DXtrade frames, then mutates it for a bounded time, feeding every input through
// parse_atmosphere_frame and into_broker_events. Passing means: no crash, no sanitizer report, no hang, and
// the decoder's structural promises hold. Hostile shapes (deep nesting, huge numbers, malformed UTF-8, lone
// surrogates, a 10 MB frame) are fed explicitly as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/dxtrade/wire_frames.hpp"

namespace fs = std::filesystem;
using namespace kestrix;
using namespace kestrix::dxtrade;

namespace {

std::vector<std::string> load_seeds() {
    std::vector<std::string> seeds;
    for (const auto& entry : fs::directory_iterator(KX_FUZZ_CORPUS_DIR)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        seeds.push_back(text.str());
    }
    std::sort(seeds.begin(), seeds.end());  // directory order is not stable; the run must be
    return seeds;
}

std::string length_prefixed(const std::string& envelope) { return std::to_string(envelope.size()) + "|" + envelope; }

// Decodes one input the way the stream thread does and checks what the decoder promises about any input.
std::size_t decode(std::string_view frame) {
    auto parsed = parse_atmosphere_frame(frame);
    if (parsed.tracking_id) EXPECT_TRUE(is_tracking_id(*parsed.tracking_id));
    EXPECT_LE(parsed.messages.size(), frame.size());
    std::size_t events = 0;
    for (auto& message : parsed.messages) events += into_broker_events(std::move(message)).size();
    return events;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, const std::vector<std::string>& seeds) : rng_(seed), seeds_(seeds) {}

    std::string next() {
        std::string s = seeds_[pick(seeds_.size())];
        const std::size_t rounds = 1 + pick(8);
        for (std::size_t i = 0; i < rounds; ++i) mutate(s);
        return s;
    }

private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void mutate(std::string& s) {
        static const std::vector<std::string> tokens = {
            "|", "||", "{", "}", "[", "]", "\"", "\\", ",", ":", "null", "true", "1e400", "-1e400",
            "18446744073709551616", "9223372036854775808", "-9223372036854775809", "1e-400", "\"NaN\"",
            "\\ud800", "\\udc00", "\\ud83d\\ude80", "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x9a\x80", "\xed\xa0\x80",
            "36|", "0|", "99999999999999999999|", "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d|",
            "{\"type\":\"ORDERS\",\"body\":", "\"accountId\":", "\"body\":", "\"orderId\":", "\"side\":\"BUY\",",
            "[[[[[[[[[[", "]]]]]]]]]]", "{\"a\":{\"a\":{\"a\":", "\"status\":\"REJECTED\"", "\"modelFilter\":\"ORDER\""};
        if (s.empty()) s = "|";
        switch (pick(7)) {
            case 0: s[pick(s.size())] ^= static_cast<char>(1u << pick(8)); break;
            case 1: s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]); break;
            case 2: {
                const auto at = pick(s.size());
                s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
                break;
            }
            case 3: {  // splice a piece of another seed
                const auto& other = seeds_[pick(seeds_.size())];
                const auto from = pick(other.size());
                s.insert(pick(s.size() + 1), other.substr(from, 1 + pick(64)));
                break;
            }
            case 4: {  // duplicate a range (repeated keys, repeated messages)
                const auto at = pick(s.size());
                s.insert(at, s.substr(at, 1 + pick(48)));
                break;
            }
            case 5: {  // rewrite a digit run (lengths, numbers)
                const auto at = s.find_first_of("0123456789", pick(s.size()));
                if (at != std::string::npos) s.replace(at, 1, std::to_string(rng_() % 100000));
                break;
            }
            default: s[pick(s.size())] = tokens[pick(tokens.size())][0]; break;
        }
    }

    std::mt19937_64 rng_;
    const std::vector<std::string>& seeds_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(FuzzDxtradeFrames, SeedCorpusDecodes) {
    const auto seeds = load_seeds();
    ASSERT_GE(seeds.size(), 10u);
    std::size_t events = 0;
    for (const auto& seed : seeds) events += decode(seed);
    EXPECT_GT(events, 0u);  // a corpus the decoder rejects wholesale would fuzz nothing but the error path
}

TEST(FuzzDxtradeFrames, MutatedSeedsForBoundedTime) {
    const auto seeds = load_seeds();
    ASSERT_FALSE(seeds.empty());
    const auto seed = env_number("KX_FUZZ_SEED", 20261215);
    const auto budget = std::chrono::seconds(env_number("KX_FUZZ_SECONDS", 3));
    Mutator mutator(seed, seeds);
    const auto until = std::chrono::steady_clock::now() + budget;
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i, ++runs) decode(mutator.next());
    }
    RecordProperty("runs", static_cast<int>(runs));
    SCOPED_TRACE("seed " + std::to_string(seed));
}

TEST(FuzzDxtradeFrames, HostileShapes) {
    const std::size_t depth = 100'000;
    const std::string deep_array = std::string(depth, '[') + std::string(depth, ']');
    const std::string deep_object = [&] {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(depth, '}');
        return s;
    }();
    std::vector<std::string> inputs = {
        length_prefixed("{\"type\":\"ORDERS\",\"body\":" + deep_array + "}"),
        length_prefixed("{\"type\":\"X\",\"accountId\":" + deep_object + ",\"body\":" + deep_array + "}"),
        length_prefixed("{\"type\":\"X\",\"accountId\":" + deep_array + "}"),
        deep_array,
        "{\"type\":\"ORDERS\",\"body\":[{\"quantity\":1e400}]}",
        "{\"type\":\"ORDERS\",\"body\":[{\"quantity\":" + std::string(5000, '9') + "}]}",
        "{\"type\":\"ORDERS\",\"body\":[{\"orderId\":" + std::string(5000, '9') + "}]}",
        "{\"type\":\"SHORT_LOCATE_ORDER\",\"body\":[{\"orderId\":18446744073709551615,\"createdTime\":9223372036854775807,"
        "\"expiresIn\":-9223372036854775807,\"offerQuantity\":1}]}",
        "{\"type\":\"SHORT_LOCATE_UPDATE\",\"body\":{\"id\":\"x\",\"createdTime\":-9223372036854775807,"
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
    // 10 MB frames: one huge message, a million tiny pieces, and lengths that never fit.
    std::string big_body(10u << 20, 'x');
    inputs.push_back(length_prefixed("{\"type\":\"USER_SETTINGS\",\"body\":{\"settings\":{\"k\":\"" + big_body + "\"}}}"));
    std::string many;
    while (many.size() < (10u << 20)) many += "12|{\"type\":\"X\"}";
    inputs.push_back(std::move(many));
    std::string never_fits;
    while (never_fits.size() < (10u << 20)) never_fits += "99999|{\"a\":\"";
    inputs.push_back(std::move(never_fits));

    for (const auto& input : inputs) decode(input);
}

}  // namespace
