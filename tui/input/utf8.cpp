#include "tui/input/utf8.hpp"

namespace kestrix::tui::detail {

Utf8Read read_utf8(std::string_view bytes, char32_t& cp, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    length = 1;
    if (b0 < 0x80) {
        cp = b0;
        return Utf8Read::Ok;
    }
    std::size_t need = 0;
    char32_t value = 0;
    char32_t min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 2, value = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 3, value = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 4, value = b0 & 0x07, min = 0x10000;
    } else {
        return Utf8Read::Invalid;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= bytes.size()) return Utf8Read::Incomplete;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xc0) != 0x80) return Utf8Read::Invalid;
        value = (value << 6) | (b & 0x3f);
        // Reject an overlong form, a surrogate or a value past U+10FFFF as soon as the second byte shows it,
        // so an incomplete prefix is always the beginning of a valid character.
        if (i == 1) {
            const char32_t low = (need == 3) ? (value << 6) : (need == 4 ? (value << 12) : value);
            const char32_t high = (need == 3) ? (low | 0x3f) : (need == 4 ? (low | 0xfff) : value);
            if (high < min || (need == 3 && low >= 0xd800 && low <= 0xdfff) || low > 0x10ffff)
                return Utf8Read::Invalid;
        }
    }
    cp = value;
    length = need;
    return Utf8Read::Ok;
}


}  // namespace kestrix::tui::detail
