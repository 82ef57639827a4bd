// Replays a seed set of TWS messages (every incoming layout, with its conditional groups), then mutates it
// for a bounded time (KX_FUZZ_SECONDS, default 3; KX_FUZZ_SEED fixes the run), feeding every input through
// the frame cutter and the message decoder as the reader thread does. Passing means: no crash, no sanitizer
// report, no hang; framing is independent of how the bytes are chunked; a decoded message never claims more
// items than the frame had fields.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/ibkr/tws/decode.hpp"
#include "core/ibkr/tws/wire.hpp"

using namespace kestrix::ibkr::tws;

namespace {

using Fields = std::vector<std::string>;

std::string payload(const Fields& fs) {
    std::string out;
    for (const auto& f : fs) out += f + '\0';
    return out;
}

const std::string kMax = "1.7976931348623157E308";

Fields open_order() {
    Fields f = {"5", "12", "265598", "AAPL", "STK", "", "0.0", "?", "", "SMART", "USD", "AAPL", "NMS", "BUY", "10",
                "LMT", "145.5", "0.0", "DAY", "", "DU1", "", "0", "", "2001", "1886145100", "0", "0", "0.0", "",
                "", "", "", "", "", "", "", "", "", "0", "", "-1", "0", "", "", "", "", "", "0", "0", "0", "0",
                "", "3", "0", "0", "", "0", "0", "", "0", "None", "", "0", "", "", "", "", "0", "0", "", "0",
                "0", "", "", "", "", "", "1", "1", "2", "BUY", "SMART", "0", "0", "", "-1", "1", "1.5", "1",
                "tag", "value", "", "", "0.05", "0.01", "5", "0.1", "1", "100", "0", "0", "D", "0.5", "0", "",
                "IB", "0", "1", "8314", "0.5", "101.25", "Adaptive", "1", "adaptivePriority", "Normal", "0",
                "0", "Submitted"};
    for (int i = 0; i < 9; ++i) f.push_back(kMax);
    for (auto s : {"", "", "", "", "", "0", "0", "2", "1", "a", "1", "150.5", "265598", "SMART", "0", "6", "o",
                   "1", "1000", "265598", "SMART", "1", "0", "None"}) {
        f.push_back(s);
    }
    for (auto s : {kMax.c_str(), "240.1", kMax.c_str(), kMax.c_str(), kMax.c_str(), kMax.c_str(), "0", "", "",
                   "", kMax.c_str(), "0", "0", "0", "0", "2147483647", "2147483647", "0", "2147483647",
                   "2147483647", kMax.c_str(), kMax.c_str(), kMax.c_str()}) {
        f.push_back(s);
    }
    return f;
}

std::vector<std::string> seeds() {
    std::vector<Fields> messages = {
        {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""},
        {"4", "2", "17", "201", "Order rejected - caf\\u00e9 \\ud83d\\ude00", "{\\u0022k\\u0022:1}"},
        {"9", "1", "17"},
        {"15", "1", "DU1234567,DU7654321"},
        {"63", "1", "1000000000", "DU1", "NetLiquidation", "1012345.67", "USD"},
        {"64", "1", "1000000000"},
        {"61", "3", "DU1", "265598", "AAPL", "STK", "", "0.0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "100", "150.25"},
        {"62", "1"},
        open_order(),
        {"53", "1"},
        {"3", "12", "Filled", "10", "0", "151.2", "1886145100", "0", "151.2", "2001", "", "0"},
        {"11", "-1", "12", "265598", "AAPL", "STK", "", "0.0", "", "", "SMART", "USD", "AAPL", "NMS", "0001.01",
         "20250708 02:35:00 America/New_York", "DU1", "ISLAND", "BOT", "10", "151.2", "1886145100", "2001", "0",
         "10", "151.2", "", "", "", "", "1", "0"},
        {"59", "1", "0001.01", "1.0", "USD", kMax, kMax, "0"},
        {"94", "1000000001", "523.75", kMax, "-250.25"},
        {"79", "1000000002", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "CFD", "OPT", "APPLE INC", "",
         "38708077", "APLE", "STK", "NYSE", "USD", "0", "APPLE HOSPITALITY", ""},
        {"10", "1000000003", "AAPL", "STK", "", "0.0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01",
         "", "LMT,MKT", "SMART", "1", "0", "APPLE INC", "NASDAQ", "", "Tech", "Computers", "Computers",
         "US/Eastern", "20250102:0400-20250102:2000", "", "", "", "1", "ISIN", "US0378331005", "1", "", "", "26",
         "", "COMMON", "0.0001", "0.0001", "100"},
        {"52", "1", "1000000003"},
        {"14", "1", "5", "1", "news", "NYSE"},
        {"178", "20250102 09:30:05 EST"},
    };
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(payload(m));
    return out;
}

// Decodes a payload and checks the promises that hold for any input.
void decode_one(std::string_view p) {
    auto m = decode_message(p);
    (void)request_id_of(p);
    (void)decode_server_hello(p);
    if (!m) {
        EXPECT_FALSE(m.error().message().empty());
        return;
    }
    if (auto* s = std::get_if<SymbolSamples>(&*m)) {
        EXPECT_LE(s->descriptions.size(), p.size());
    }
    if (auto* a = std::get_if<ManagedAccounts>(&*m)) {
        for (const auto& acct : a->accounts) EXPECT_FALSE(acct.empty());
    }
}

// Cuts frames out of a byte stream fed in chunks, as the reader does; returns the payloads in order, or
// stops at the first oversized frame.
std::vector<std::string> cut_stream(const std::string& bytes, std::mt19937_64& rng) {
    std::vector<std::string> out;
    std::string buffer;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t n = 1 + rng() % 64;
        buffer.append(bytes, pos, n);
        pos += n;
        while (true) {
            Cut c = cut_frame(buffer);
            if (c.kind == CutKind::TooLong) return out;
            if (c.kind == CutKind::Incomplete) break;
            out.emplace_back(c.payload);
            buffer.erase(0, c.consumed);
        }
    }
    return out;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<std::string> seeds) : rng_(seed), seeds_(std::move(seeds)) {}

    std::mt19937_64& rng() { return rng_; }

    std::string next() {
        std::string s = seeds_[rng_() % seeds_.size()];
        for (int rounds = 1 + static_cast<int>(rng_() % 6); rounds > 0; --rounds) mutate(s);
        return s;
    }

private:
    void mutate(std::string& s) {
        static const char* const kHostile[] = {"",          "-",   "2147483648", "-2147483649", "99999999999999999999",
                                               "1e999",     "-1e999", "nan",     "Infinity",    "0x10",
                                               "1000000000", "-1",  "None",      "PEG BENCH",   "\xff\xfe"};
        switch (rng_() % 8) {
            case 0:  // flip a byte
                if (!s.empty()) s[rng_() % s.size()] ^= static_cast<char>(1 << (rng_() % 8));
                break;
            case 1:  // drop a range
                if (!s.empty()) {
                    std::size_t at = rng_() % s.size();
                    s.erase(at, 1 + rng_() % 16);
                }
                break;
            case 2:  // insert a NUL (splits a field)
                s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng_() % s.size()), '\0');
                break;
            case 3:  // truncate
                if (!s.empty()) s.resize(rng_() % s.size());
                break;
            default: {  // replace one field with a hostile value
                auto fields = split_fields(s);
                if (!fields || fields->empty()) break;
                std::size_t i = rng_() % fields->size();
                std::string out;
                for (std::size_t k = 0; k < fields->size(); ++k) {
                    out += k == i ? std::string(kHostile[rng_() % std::size(kHostile)]) : std::string((*fields)[k]);
                    out += '\0';
                }
                s = std::move(out);
            }
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::string> seeds_;
};

}  // namespace

TEST(TwsFuzz, SeedsDecode) {
    for (const auto& s : seeds()) {
        auto m = decode_message(s);
        EXPECT_TRUE(m) << (m ? "" : m.error().message());
    }
}

TEST(TwsFuzz, MutatedMessagesAndStreams) {
    const char* env_seconds = std::getenv("KX_FUZZ_SECONDS");
    const char* env_seed = std::getenv("KX_FUZZ_SEED");
    double seconds = env_seconds ? std::atof(env_seconds) : 3.0;
    std::uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10) : 20250102;
    SCOPED_TRACE("KX_FUZZ_SEED=" + std::to_string(seed));
    Mutator mutator(seed, seeds());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // One mutated payload on its own.
        std::string p = mutator.next();
        decode_one(p);

        // A stream of several frames, one of them mutated, fed in random chunks: the frames come out intact
        // and in order, and every one decodes or is refused on its own.
        std::vector<std::string> frames = {seeds()[mutator.rng()() % 5], p, mutator.next()};
        std::string bytes;
        for (const auto& f : frames) bytes += frame(f);
        auto cut = cut_stream(bytes, mutator.rng());
        ASSERT_EQ(cut, frames);
        for (const auto& f : cut) decode_one(f);
        ++runs;
    }
    EXPECT_GT(runs, 0u);
}

TEST(TwsFuzz, HostileFrameHeaders) {
    std::mt19937_64 rng(7);
    // Oversized announcements stop the stream at once; nothing is allocated for them.
    for (std::string header : {std::string("\x01\x00\x00\x00", 4), std::string("\xff\xff\xff\xff", 4),
                               std::string("\x7f\xff\xff\xff", 4)}) {
        EXPECT_TRUE(cut_stream(header + "9\0" "1\0" "17\0", rng).empty());
    }
    // A zero-length frame is a frame with no fields: refused, and the next frame still comes through.
    std::string bytes = std::string(4, '\0') + frame(std::string("9\0" "1\0" "17\0", 7));
    auto cut = cut_stream(bytes, rng);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_FALSE(decode_message(cut[0]));
    EXPECT_TRUE(decode_message(cut[1]));
}
