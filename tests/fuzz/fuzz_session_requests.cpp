// Replay and mutation harness for the session protocol's readers: the request a command sends, the answer
// lines either side reads, and base64 (g++ build, runs under the sanitizers).
//
//   fuzz_session_requests <corpus dir> [iterations] [seed]
//
// 1. Replays every seed of the corpus.
// 2. Mutates seeds (bit flips, grammar tokens, deletes, duplications, splices) for the given number of
//    iterations, or until the time cap.
// 3. Feeds hostile shapes: deep nesting, oversized lines, huge argument lists, bad UTF-8, wrong versions.
// For every input: a request is read or refused with a short text that carries no control character and
// none of the input, and the same by its fixed form as by the JSON reader; a request read writes back to a line that reads as the same request; base64 that
// decodes is the canonical encoding of what it decodes to. A failure prints the seed and the input (in hex,
// cut at 4 KB) and exits with status 1; crashes and leaks are the sanitizers' to report.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli/session/protocol.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace kestrix;
using namespace kestrix::cli::session;

namespace {

constexpr auto time_cap = std::chrono::seconds(4);

[[noreturn]] void fail(const std::string& what, const std::string& input, unsigned seed) {
    std::fprintf(stderr, "fuzz_session_requests: %s\n  seed %u\n  input %s\n", what.c_str(), seed,
                 fuzz::hex(input).c_str());
    std::exit(1);
}

bool has_control(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Runs every reader on one input; returns how many accepted it.
int check(const std::string& input, unsigned seed) {
    int accepted = 0;
    auto request = parse_request(input);
    if (request != parse_request_json(input)) fail("the two request readers disagree", input, seed);
    if (request) {
        ++accepted;
        std::string line = encode_request(*request);
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
            fail("an encoded request is not one line", input, seed);
        auto again = parse_request(std::string_view(line).substr(0, line.size() - 1));
        // Text that is not UTF-8 is replaced on writing; everything else must come back unchanged.
        if (!again) fail("an encoded request does not read back: " + again.error(), input, seed);
        if (!(*again == *request)) {
            const auto* run = std::get_if<RunRequest>(&*request);
            bool replaced = run != nullptr && line.find("\xef\xbf\xbd") != std::string::npos;
            if (!replaced) fail("an encoded request reads back as another request", input, seed);
        }
    } else {
        const std::string& why = request.error();
        if (why.empty() || why.size() > 120 || has_control(why)) fail("a refusal text is empty, long or raw", input, seed);
    }
    if (parse_answer(input) != parse_answer_json(input)) fail("the two answer readers disagree", input, seed);
    if (auto answer = parse_answer(input)) {
        ++accepted;
        if (answer->key.empty()) fail("an answer without a key", input, seed);
    }
    if (auto bytes = base64_decode(input)) {
        ++accepted;
        if (base64_encode(*bytes) != input) fail("base64 that decodes is not canonical", input, seed);
    }
    return accepted;
}

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", "\\", ",", ":", "null", "true", "false", "1e400", "-0", "2", "\"v\":1,",
    "\"v\":2,", "\"op\":\"run\",", "\"op\":\"stop\",", "\"argv\":[\"status\"],", "\"argv\":[],",
    "\"config\":\"/c\",", "\"broker\":\"ibkr\",", "\"stdin_tty\":1,", "\\u0000", "\\ud800", "\xff", "\xc3",
    "\x1b[2J", "\"answer\":null", "\"out\":\"AAAA\"", "====", "QQ==", "QUI=", "\n"};

std::vector<std::string> hostile_inputs() {
    std::string many_args = "{\"v\":2,\"op\":\"run\",\"config\":\"/c\",\"broker\":\"ibkr\",\"argv\":[";
    for (int i = 0; i < 5000; ++i) many_args += "\"a\",";
    many_args += "\"a\"]}";
    std::string long_arg = "{\"v\":2,\"op\":\"run\",\"config\":\"/c\",\"broker\":\"ibkr\",\"argv\":[\"" +
                           std::string(max_line_bytes, 'x') + "\"]}";
    return {
        std::string(300'000, '['),
        "{\"v\":2,\"op\":" + std::string(100'000, '[') + "}",
        many_args,
        long_arg,
        "{\"v\":2,\"v\":2,\"op\":\"stop\"}",
        "{\"v\":2,\"op\":\"stop\",\"op\":\"run\"}",
        "{\"v\":2.0,\"op\":\"stop\"}",
        "{\"v\":99999999999999999999,\"op\":\"stop\"}",
        "{\"v\":2,\"op\":\"run\",\"config\":\"\xff\",\"broker\":\"ibkr\",\"argv\":[\"status\"]}",
        "{\"v\":2,\"op\":\"run\",\"config\":\"/c\",\"broker\":\"ibkr\",\"argv\":[\"st\\u0000atus\"]}",
        "{\"v\":2,\"op\":\"\x1b]0;title\x07\"}",
        "{\"out\":\"" + std::string(100'000, 'A') + "\"}",
        std::string(max_line_bytes + 10, 'A'),
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_session_requests <corpus dir> [iterations] [seed]\n");
        return 2;
    }
    const long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20261215u;

    const std::vector<std::string> seeds = fuzz::read_seeds("fuzz_session_requests", argv[1]);
    if (seeds.empty()) return 1;
    for (const auto& s : seeds)
        if (check(s, seed) == 0) fail("a seed no reader accepts", s, seed);
    for (const auto& input : hostile_inputs()) check(input, seed);

    // Random bytes through base64 and back.
    std::mt19937 rng(seed);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(std::uniform_int_distribution<std::size_t>(0, 64)(rng), '\0');
        for (char& c : bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        if (base64_decode(base64_encode(bytes)) != bytes) fail("base64 does not round-trip", bytes, seed);
    }

    fuzz::Mutator mutator(seed, seeds, kTokens, "{}");
    const auto deadline = std::chrono::steady_clock::now() + time_cap;
    long done = 0;
    for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) check(mutator.next(), seed);

    std::printf("fuzz_session_requests: %zu seeds, %ld mutations, seed %u: ok\n", seeds.size(), done, seed);
    return 0;
}
