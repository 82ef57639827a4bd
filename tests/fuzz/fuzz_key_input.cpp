// Replay and mutation harness for the terminal's input decoder (g++ build, runs under the sanitizers).
//
//   fuzz_key_input <corpus dir> [iterations] [seed]
//
// 1. Replays every seed of the corpus.
// 2. Mutates seeds (bit flips, grammar tokens, deletes, duplications, splices, digit runs) for the given
//    number of iterations, or until the time cap.
// For every input: decoding it in one read and in random reads at the same moment gives the same events;
// every key is well formed and every paste is bounded text; the decoder holds little between reads; the
// input pasted (without its end marker) gives one paste and no key; fed with random times and timer runs
// it never holds more than its bound. A failure prints the seed and the input (in hex, cut at 4 KB) and
// exits with status 1; crashes and leaks are the sanitizers' to report.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/util/debug.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tui/input/decoder.hpp"
#include "tui/input/notation.hpp"
#include "tui/input/utf8.hpp"

using namespace kestrix;
using namespace kestrix::tui;

namespace {

constexpr auto time_cap = std::chrono::seconds(4);
using Clock = InputDecoder::Clock;
const Clock::time_point t0{};

[[noreturn]] void fail(const std::string& what, const std::string& input, unsigned seed) {
    std::fprintf(stderr, "fuzz_key_input: %s\n  seed %u\n  input %s\n", what.c_str(), seed, fuzz::hex(input).c_str());
    std::exit(1);
}

std::string well_formed(const std::vector<InputEvent>& events) {
    for (const auto& e : events) {
        if (const auto* k = std::get_if<KeyEvent>(&e)) {
            if (k->key.code == KeyCode::Char ? !detail::is_printable(k->key.ch) : k->key.ch != 0) return "a malformed key";
            if (key_name(k->key).empty()) return "a key without a name";
        } else {
            const auto& p = std::get<PasteEvent>(e);
            if (!is_valid_utf8(p.text)) return "a paste that is not UTF-8";
            if (p.text.size() > InputDecoder::kMaxPasteBytes) return "a paste over its bound";
            for (const char c : p.text) {
                const auto b = static_cast<unsigned char>(c);
                if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f) return "a control character in a paste";
            }
        }
    }
    return {};
}

std::vector<InputEvent> decode(const std::string& input, std::mt19937& rng, bool split, const std::string& orig,
                               unsigned seed) {
    InputDecoder d;
    std::vector<InputEvent> out;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = split ? 1 + rng() % 16 : input.size();
        auto got = d.feed(std::string_view(input).substr(at, n), t0);
        out.insert(out.end(), got.begin(), got.end());
        at += n;
        if (d.pending_bytes() > InputDecoder::kMaxSequenceBytes + 8) fail("too much held between reads", orig, seed);
    }
    auto rest = d.expire(t0 + std::chrono::hours(1));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void check(const std::string& input, std::mt19937& rng, unsigned seed) {
    const auto whole = decode(input, rng, false, input, seed);
    if (auto why = well_formed(whole); !why.empty()) fail(why, input, seed);
    if (decode(input, rng, true, input, seed) != whole) fail("split decoding differs from whole decoding", input, seed);

    // Pasted, the same bytes are data only.
    std::string payload = input;
    for (std::size_t at; (at = payload.find("\x1b[201~")) != std::string::npos;) payload.erase(at, 6);
    const auto pasted = decode("\x1b[200~" + payload + "\x1b[201~", rng, true, input, seed);
    if (pasted.size() != 1 || !std::holds_alternative<PasteEvent>(pasted[0])) fail("a paste gave keys", input, seed);

    // With time passing between reads and the timer running now and then.
    InputDecoder d;
    auto now = t0;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = 1 + rng() % 8;
        now += std::chrono::milliseconds(rng() % 60);
        auto got = rng() % 4 == 0 ? d.expire(now) : d.feed(std::string_view(input).substr(at, n), now);
        if (auto why = well_formed(got); !why.empty()) fail(why + " (timed)", input, seed);
        at += n;
        if (d.pending_bytes() > InputDecoder::kMaxSequenceBytes + 8) fail("too much held (timed)", input, seed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_key_input <corpus dir> [iterations] [seed]\n");
        return 2;
    }
    const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 20270101u;
    const auto corpus = fuzz::read_seeds("fuzz_key_input", argv[1]);
    if (corpus.empty()) return 2;
    std::mt19937 rng(seed);
    for (const auto& input : corpus) check(input, rng, seed);

    fuzz::Mutator mutator(seed, corpus,
                          {"\x1b", "\x1b[", "\x1bO", ";", ":", "~", "u", "\x1b[200~", "\x1b[201~", "\x1b[?",
                           "27;5;", "\xc3", "\xa9", "\xff", "\r", "1;5"},
                          "\x1b");
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < iterations && std::chrono::steady_clock::now() - start < time_cap; ++done)
        check(mutator.next(), rng, seed);
    std::printf("fuzz_key_input: %zu seeds replayed, %ld mutations checked (seed %u)\n", corpus.size(), done, seed);
    return 0;
}
