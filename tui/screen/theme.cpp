/*
 * Turns a configured name into a colour scheme, then lets the environment and the terminal's
 * abilities override that choice.
 */
#include "tui/screen/theme.hpp"

#include <cstdlib>
#include <string>

namespace kestrix::tui {

Result<Theme> parse_theme(std::optional<std::string_view> name) {
    // The null test must come first, since the later comparisons dereference `name`; matching is
    // exact, so "Dark" is an error.
    if (!name || *name == "dark") return Theme::Dark;
    if (*name == "light") return Theme::Light;
    if (*name == "mono") return Theme::Mono;
    return fail(Error::config("unknown theme \"" + std::string(*name) + "\" (known: dark, light, mono)"));
}

Theme effective_theme(Theme chosen, bool no_color, bool terminal_has_colors) {
    return no_color || !terminal_has_colors ? Theme::Mono : chosen;
}

bool no_color_requested() { return std::getenv("NO_COLOR") != nullptr; }

std::string_view theme_name(Theme theme) {
    switch (theme) {
        case Theme::Dark: return "dark";
        case Theme::Light: return "light";
        case Theme::Mono: return "mono";
    }
    // Reached only if `theme` holds a value outside the enumerators.
    return "dark";
}

}  // namespace kestrix::tui
