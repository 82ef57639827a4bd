#pragma once
// The pieces of the key reports terminals send as escape sequences: CSI parameters, xterm's modifier
// parameter, the numbered and lettered keys, and the CSI u / modifyOtherKeys key reports (this folder's own;
// not installed).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tui/input/key.hpp"

namespace kestrix::tui::detail {

// The parameters of a CSI sequence: fields split at ';', each with sub-parameters split at ':'; an empty
// one is absent.
class Params {
public:
    static constexpr std::size_t kMaxFields = 4;
    static constexpr std::size_t kMaxSub = 3;

    // nullopt for anything but digits, ';' and ':', too many fields or a number too large to mean a key.
    static std::optional<Params> parse(std::string_view text);

    std::optional<std::uint32_t> get(std::size_t field, std::size_t sub = 0) const { return values_[field][sub]; }
    std::size_t count() const { return count_; }

private:
    std::array<std::array<std::optional<std::uint32_t>, kMaxSub>, kMaxFields> values_{};
    std::size_t count_ = 0;
};

struct Mods {
    bool shift = false;
    bool alt = false;
    bool ctrl = false;
    bool caps_lock = false;
};

// xterm's modifier parameter: 1 + a bit set (1 Shift, 2 Alt, 4 Ctrl, 8 Super, 16 Hyper, 32 Meta, 64 Caps
// Lock, 128 Num Lock). Num Lock does not change the key, Caps Lock only a letter's case; a key held with
// Super, Hyper or Meta is none of ours (nullopt), so it can never stand in for the same key without them.
std::optional<Mods> modifiers(std::optional<std::uint32_t> value);

// The key of CSI n ~ (vt, xterm and rxvt numbering).
std::optional<KeyCode> tilde_key(std::uint32_t n);

// The key of a letter final byte: CSI A..D / H / F / P..S, and the same after SS3.
std::optional<KeyCode> letter_key(char final);

// The key a CSI-u report (`code[:shifted];mods[;text] u`) or an xterm modifyOtherKeys report
// (`27;mods;code ~`) stands for. CSI-u gives the key's unshifted character and, when asked for, the shifted
// one and the text the key typed (`text`: the character itself, whatever the layout and the locks);
// modifyOtherKeys gives the character already shifted (`code_is_shifted`). The result is shaped like the
// plain terminal's key for the same press: Shift applied to the character where it is known (a letter's
// capital, the reported shifted character), Ctrl with a letter in lower case unless Shift was held too.
std::optional<Key> code_key(std::uint32_t code, std::optional<std::uint32_t> shifted, std::optional<std::uint32_t> text,
                            Mods m, bool code_is_shifted);

}  // namespace kestrix::tui::detail
