// Replay and mutation harness for the WebSocket frame decoder (g++ build, runs under the sanitizers).
//
//   fuzz_ws_frame <corpus dir> [iterations] [seed]
//
// 1. Replays every seed file of the corpus.
// 2. Mutates seeds (bit flips, byte sets, inserts, deletes, duplications, splices, length-field edge values,
//    truncation) for the given number of iterations, or until the time cap.
// 3. Builds random valid streams (data messages split in random fragments with control frames between them)
//    and checks the decoder returns exactly the messages that were encoded.
// For every input: decoding it whole and decoding it fed in random pieces must give the same outcomes; a
// data message never exceeds the limit, a control message never exceeds 125 bytes; once invalid, the
// decoder stays invalid. A failure prints the input in hex and the seed, and exits with status 1.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/net/ws_frame.hpp"

using namespace kestrix::net;

namespace {

constexpr std::size_t limit = 4096;
constexpr auto time_cap = std::chrono::seconds(4);

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

[[noreturn]] void fail(const std::string& what, const std::string& input, unsigned seed) {
    std::fprintf(stderr, "fuzz_ws_frame: %s\n  seed %u\n  input %s\n", what.c_str(), seed, hex(input).c_str());
    std::exit(1);
}

// Drains the decoder: every message up to "incomplete" or the first "invalid".
void drain(WsFrameDecoder& d, std::vector<WsDecodeResult>& out) {
    for (;;) {
        WsDecodeResult r = d.next();
        if (std::holds_alternative<WsIncomplete>(r)) return;
        out.push_back(r);
        if (std::holds_alternative<WsInvalid>(r)) return;
    }
}

std::vector<WsDecodeResult> decode_whole(const std::string& input) {
    WsFrameDecoder d(limit);
    d.feed(input);
    std::vector<WsDecodeResult> out;
    drain(d, out);
    return out;
}

std::vector<WsDecodeResult> decode_split(const std::string& input, std::mt19937& rng) {
    WsFrameDecoder d(limit);
    std::vector<WsDecodeResult> out;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 64)(rng);
        d.feed(std::string_view(input).substr(at, n));
        at += n;
        if (!out.empty() && std::holds_alternative<WsInvalid>(out.back())) {
            if (!std::holds_alternative<WsInvalid>(d.next())) return {};  // reported by the caller as a mismatch
            continue;
        }
        drain(d, out);
    }
    return out;
}

void check(const std::string& input, std::mt19937& rng, unsigned seed) {
    auto whole = decode_whole(input);
    for (const auto& r : whole) {
        if (const auto* m = std::get_if<WsMessage>(&r)) {
            bool control = m->kind == WsMessageKind::Close || m->kind == WsMessageKind::Ping ||
                           m->kind == WsMessageKind::Pong;
            if (control ? m->payload.size() > 125 : m->payload.size() > limit) {
                fail("message over its size bound", input, seed);
            }
        }
    }
    if (decode_split(input, rng) != whole) fail("split decoding differs from whole decoding", input, seed);
}

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto byte = [&] { return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)); };
    int rounds = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < rounds; ++i) {
        switch (pick(8)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
                break;
            case 1:
                if (!s.empty()) s[pick(s.size())] = byte();
                break;
            case 2:
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), byte());
                break;
            case 3:
                if (!s.empty()) {
                    std::size_t at = pick(s.size());
                    s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
                }
                break;
            case 4:
                if (!s.empty()) {
                    std::size_t at = pick(s.size());
                    std::size_t n = 1 + pick(std::min<std::size_t>(64, s.size() - at));
                    s.insert(pick(s.size() + 1), s.substr(at, n));
                }
                break;
            case 5: {
                const std::string& other = corpus[pick(corpus.size())];
                s.insert(pick(s.size() + 1), other);
                break;
            }
            case 6:
                if (s.size() > 1) {
                    static const char lengths[] = {0, 1, 125, 126, 127, static_cast<char>(0xFE), static_cast<char>(0xFF)};
                    s[1 + pick(s.size() - 1)] = lengths[pick(sizeof lengths)];
                }
                break;
            case 7:
                if (!s.empty()) s.resize(pick(s.size()));
                break;
        }
    }
    return s;
}

std::string fmt_too_big(std::size_t size) {
    return "message too big: " + std::to_string(size) + " bytes exceed the limit of " + std::to_string(limit);
}

// A server frame (unmasked), length in its shortest form.
std::string server_frame(std::uint8_t first_byte, const std::string& payload) {
    std::string out(1, static_cast<char>(first_byte));
    std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int sh = 56; sh >= 0; sh -= 8) out.push_back(static_cast<char>((n >> sh) & 0xFF));
    }
    return out + payload;
}

// A random valid stream and the messages it must decode to.
void round_trip(std::mt19937& rng, unsigned seed) {
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::string stream;
    std::vector<WsDecodeResult> expected;
    int messages = 1 + static_cast<int>(pick(6));
    for (int m = 0; m < messages; ++m) {
        if (pick(3) == 0) {
            static const std::uint8_t control[] = {0x89, 0x8A, 0x88};
            static const WsMessageKind kinds[] = {WsMessageKind::Ping, WsMessageKind::Pong, WsMessageKind::Close};
            std::size_t c = pick(3);
            std::string payload(pick(126), 'c');
            stream += server_frame(control[c], payload);
            expected.push_back(WsMessage{kinds[c], payload});
            continue;
        }
        bool text = pick(2) == 0;
        // Now and then a message over the limit in fragments that are each within it: it must end the stream
        // as invalid, after the messages before it.
        const bool oversized = pick(8) == 0;
        std::string payload;
        for (std::size_t i = oversized ? limit + 1 + pick(500) : pick(limit + 1); i > 0; --i) {
            payload.push_back(static_cast<char>(pick(256)));
        }
        std::size_t fragments = oversized ? 2 : 1 + pick(4);
        std::size_t at = 0;
        for (std::size_t f = 0; f < fragments; ++f) {
            bool last = f + 1 == fragments;
            std::size_t n = last        ? payload.size() - at
                            : oversized ? payload.size() - limit + pick(2 * limit - payload.size() + 1)
                                        : pick(payload.size() - at + 1);
            std::uint8_t first = static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (f == 0 ? (text ? 0x1 : 0x2) : 0x0));
            stream += server_frame(first, payload.substr(at, n));
            at += n;
            if (!last && pick(3) == 0) {
                stream += server_frame(0x89, "between");
                expected.push_back(WsMessage{WsMessageKind::Ping, "between"});
            }
        }
        if (oversized) {
            expected.push_back(WsInvalid{fmt_too_big(payload.size())});
            break;
        }
        expected.push_back(WsMessage{text ? WsMessageKind::Text : WsMessageKind::Binary, payload});
    }
    if (decode_whole(stream) != expected) fail("round trip: whole decoding lost or changed a message", stream, seed);
    if (decode_split(stream, rng) != expected) fail("round trip: split decoding lost or changed a message", stream, seed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_ws_frame <corpus dir> [iterations] [seed]\n");
        return 2;
    }
    const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 20261215u;
    std::mt19937 rng(seed);

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> corpus;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "fuzz_ws_frame: empty corpus %s\n", argv[1]);
        return 2;
    }

    for (const auto& input : corpus) check(input, rng, seed);

    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < iterations && std::chrono::steady_clock::now() - start < time_cap; ++done) {
        const std::string& base = corpus[done % static_cast<long>(corpus.size())];
        check(mutate(base, corpus, rng), rng, seed);
        if (done % 16 == 0) round_trip(rng, seed);
    }
    std::printf("fuzz_ws_frame: %zu seeds replayed, %ld mutations checked (seed %u)\n", corpus.size(), done, seed);
    return 0;
}
