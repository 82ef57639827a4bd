#pragma once
// Symbol case handling of the lookup and locate commands: ASCII letters only, other bytes unchanged
// (symbols are ASCII; multi-byte text passes through intact).

#include <string>
#include <string_view>

namespace kestrix::cli {

inline char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper_char(c);
    return out;
}

// Equal when compared with ASCII letters folded to one case.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper_char(a[i]) != ascii_upper_char(b[i])) return false;
    return true;
}

}  // namespace kestrix::cli
