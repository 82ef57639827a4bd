#pragma once
// Pieces shared by the replay/mutation harnesses: the input dump of a failure report and the seed corpus.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::fuzz {

// The input in hex, cut at 4 KB.
inline std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < std::min<std::size_t>(s.size(), 4096); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    if (s.size() > 4096) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

// Every regular file of `dir`, sorted (directory order is not stable; runs must repeat exactly). An empty
// corpus is reported under `harness`'s name and gives an empty list.
inline std::vector<std::string> read_seeds(const char* harness, const char* dir) {
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(seeds.begin(), seeds.end());
    if (seeds.empty()) std::fprintf(stderr, "%s: no seeds in %s\n", harness, dir);
    return seeds;
}

// Mutates seeds a few rounds at a time: bit flips, inserted grammar tokens, cut ranges, pieces spliced from
// another seed, duplicated ranges (repeated keys and messages) and rewritten digit runs (lengths, numbers).
class Mutator {
public:
    // `tokens`: pieces of the harness's grammar to insert; `empty`: what an input mutated to nothing becomes.
    Mutator(unsigned seed, const std::vector<std::string>& seeds, std::vector<std::string> tokens, std::string empty)
        : rng_(seed), seeds_(seeds), tokens_(std::move(tokens)), empty_(std::move(empty)) {}

    std::string next() {
        std::string s = seeds_[pick(seeds_.size())];
        for (std::size_t rounds = 1 + pick(8); rounds > 0; --rounds) mutate(s);
        return s;
    }

private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void mutate(std::string& s) {
        if (s.empty()) s = empty_;
        switch (pick(7)) {
            case 0: s[pick(s.size())] ^= static_cast<char>(1u << pick(8)); break;
            case 1: s.insert(pick(s.size() + 1), tokens_[pick(tokens_.size())]); break;
            case 2: {
                const auto at = pick(s.size());
                s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
                break;
            }
            case 3: {  // splice a piece of another seed
                const auto& other = seeds_[pick(seeds_.size())];
                if (!other.empty()) s.insert(pick(s.size() + 1), other.substr(pick(other.size()), 1 + pick(64)));
                break;
            }
            case 4: {  // duplicate a range: repeated keys, repeated messages
                const auto at = pick(s.size());
                s.insert(at, s.substr(at, 1 + pick(48)));
                break;
            }
            case 5: {  // rewrite a digit run: lengths and numbers
                const auto at = s.find_first_of("0123456789", pick(s.size()));
                if (at != std::string::npos) {
                    const auto end = std::min(s.find_first_not_of("0123456789", at), s.size());
                    s.replace(at, end - at, std::to_string(rng_() % 200000));
                }
                break;
            }
            default: s[pick(s.size())] = tokens_[pick(tokens_.size())][0]; break;
        }
    }

    std::mt19937_64 rng_;
    const std::vector<std::string>& seeds_;
    std::vector<std::string> tokens_;
    std::string empty_;
};

}  // namespace kestrix::fuzz
