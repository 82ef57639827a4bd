#pragma once
// UTF-8 reading and writing for the decoder and the notation (this folder's own; not installed).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/text.hpp"

namespace kestrix::tui::detail {

enum class Utf8Read { Ok, Incomplete, Invalid };

// Reads the character at the start of `bytes` (not empty). Ok: `cp` and its `length`. Incomplete: the bytes
// are a correct beginning of a longer character. Invalid: the first byte begins no character (overlong
// forms, surrogates and values above U+10FFFF included); `length` is 1, the byte to drop.
Utf8Read read_utf8(std::string_view bytes, char32_t& cp, std::size_t& length);

using kestrix::append_utf8;

// A character that shows as itself: not a C0 or C1 control, DEL, a surrogate or beyond U+10FFFF.
inline bool is_printable(char32_t cp) {
    return cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0) && !(cp >= 0xd800 && cp < 0xe000) &&
           cp <= 0x10ffff;
}

}  // namespace kestrix::tui::detail
