// Replay and mutation harness for the readers of whole documents from outside the program: the login
// answer, the REST answers (short-locate refusal and error, pre-check, symbol suggestions, instrument
// details) and the configuration file (g++ build, runs under the sanitizers).
//
//   fuzz_documents <corpus dir> [iterations] [seed]
//
// 1. Replays every seed of the corpus through every reader.
// 2. Mutates seeds (bit flips, token inserts, deletes, duplications, splices) for the given number of
//    iterations, or until the time cap.
// 3. Feeds hostile shapes: nesting far beyond the reader's cap (JSON and TOML), control characters, huge
//    numbers, malformed UTF-8.
// Every reader must answer with a value or an error; whatever it shows on a terminal carries no control
// character. A failure prints the seed and the input (in hex, cut at 4 KB) and exits with status 1;
// crashes and leaks are the sanitizers' to report.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/dxtrade/login_rules.hpp"
#include "core/dxtrade/requests.hpp"
#include "core/domain/types.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace kestrix;

namespace {

constexpr auto time_cap = std::chrono::seconds(4);

[[noreturn]] void fail(const std::string& what, const std::string& input, unsigned seed) {
    std::fprintf(stderr, "fuzz_documents: %s\n  seed %u\n  input %s\n", what.c_str(), seed, fuzz::hex(input).c_str());
    std::exit(1);
}

// C0 controls (other than the line break ending a line) and DEL never reach a terminal line.
bool has_control(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return std::ranges::any_of(text, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Runs every reader on one input; returns how many of them accepted it.
int check(const std::string& input, unsigned seed) {
    int accepted = 0;
    if (dxtrade::check_login_response(input)) ++accepted;
    if (auto reason = dxtrade::locate_refusal_reason(input)) {
        ++accepted;
        if (has_control(*reason)) fail("a locate refusal reason carries a control character", input, seed);
    }
    if (auto rejection = dxtrade::parse_sls_error(input, "Short locate for X")) {
        ++accepted;
        if (has_control(*rejection)) fail("a locate rejection carries a control character", input, seed);
    }
    if (has_control(dxtrade::precheck_reply_line(input))) fail("the pre-check line carries a control character", input, seed);
    if (dxtrade::read_suggestions(input)) ++accepted;
    if (read_json<Instrument>(input)) ++accepted;
    if (Config::parse(input, "fuzz.toml")) ++accepted;
    return accepted;
}

// Pieces of the inputs' grammar for the mutator to insert.
const std::vector<std::string> kDocumentTokens = {
    "{", "}", "[", "]", "\"", "\\", ",", ":", "=", "\n", "[[", "]]", "null", "true", "1e400", "-0.0",
    "18446744073709551616", "\\ud800", "\\u001b", "\x1b[2J", "\xc2\x9b", "\xff", "\xc3", "\xf0\x9f\x9a\x80",
    "\"status\":\"FAILED\",", "\"message\":", "\"error\":", "\"resultingBP\":", "\"loginInfoTO\":",
    "\"successful\":true", "\"root\":{\"suggests\":[", "\"additionalFields\":", "broker_type = ",
    "[dxtrade]\n", "[ibkr]\n", "a = [[[[[[[[", "{\"a\":{\"a\":{\"a\":", "[[[[[[[[[["};

std::vector<std::string> hostile_inputs() {
    const std::size_t depth = 300'000;
    std::string deep_object;
    for (std::size_t i = 0; i < 100'000; ++i) deep_object += "{\"a\":";
    deep_object += "1" + std::string(100'000, '}');
    return {
        std::string(depth, '['),
        std::string(depth, '[') + std::string(depth, ']'),
        "{\"loginInfoTO\":" + deep_object + "}",
        "{\"status\":\"FAILED\",\"message\":" + std::string(depth, '[') + "}",
        "{\"root\":{\"suggests\":[" + deep_object + "]}}",
        "{\"resultingBP\":1,\"metrics\":" + deep_object + "}",
        "a = " + std::string(depth, '[') + std::string(depth, ']'),
        "a = " + std::string(depth, '['),
        "a = " + [&] {
            std::string t;
            for (std::size_t i = 0; i < 100'000; ++i) t += "{b=";
            return t + "1" + std::string(100'000, '}');
        }(),
        "{\"status\":\"ERROR\",\"message\":\"\\u001b]0;pwned\\u0007\\u001b[2J\\u009b31m\"}",
        "{\"message\":\"\x1b[31mred\x1b[0m\",\"status\":\"FAILED\"}",
        "\x1b[2J\x1b]0;title\x07<html>" + std::string(3000, 'x'),
        "{\"resultingBP\":1e400}",
        "{\"resultingBP\":" + std::string(5000, '9') + "}",
        "{\"loginInfoTO\":{\"successful\":\"\xff\xfe\"}}",
        "{\"loginInfoTO\":{\"successful\":\"\\ud800\"}}",
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_documents <corpus dir> [iterations] [seed]\n");
        return 2;
    }
    const long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20261215u;

    const std::vector<std::string> seeds = fuzz::read_seeds("fuzz_documents", argv[1]);
    if (seeds.empty()) return 1;

    // Every seed is read by at least one reader, so the mutations start from inputs that reach the
    // record readers and not only the error paths.
    for (const auto& s : seeds)
        if (check(s, seed) == 0) fail("a seed no reader accepts", s, seed);
    for (const auto& input : hostile_inputs()) check(input, seed);

    kestrix::fuzz::Mutator mutator(seed, seeds, kDocumentTokens, "{}");
    const auto deadline = std::chrono::steady_clock::now() + time_cap;
    long done = 0;
    for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) check(mutator.next(), seed);

    std::printf("fuzz_documents: %zu seeds, %ld mutations, seed %u: ok\n", seeds.size(), done, seed);
    return 0;
}
