#pragma once
// Pieces shared by the replay/mutation harnesses: the input dump of a failure report and the seed corpus.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

}  // namespace kestrix::fuzz
