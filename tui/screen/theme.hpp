#pragma once
// The colour schemes of the trading terminal. `mono` uses attributes only (bold, reverse, underline), so
// everything the colours tell is also told by a sign or an attribute.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/util/error.hpp"

namespace kestrix::tui {

enum class Theme : std::uint8_t { Dark, Light, Mono };

// The theme a configured name stands for; no name is `dark`. An unknown name is a configuration error that
// names it and the known ones.
Result<Theme> parse_theme(std::optional<std::string_view> name);

// The theme actually used: `mono` when the user asked for no colour (NO_COLOR set, whatever its value) or
// the terminal has no colours; else the chosen one.
Theme effective_theme(Theme chosen, bool no_color, bool terminal_has_colors);

// Whether NO_COLOR is set in the environment (any value, the empty one included).
bool no_color_requested();

std::string_view theme_name(Theme theme);

}  // namespace kestrix::tui
