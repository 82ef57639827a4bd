#pragma once
// Reading the decimal texts TWS sends as values (account-summary values, contract multipliers).

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace kestrix::ibkr {

// The whole text as a finite floating-point number (an optional leading "+" or "-", decimal or exponent
// form); nullopt for empty text, trailing characters, or values such as "INDIVIDUAL", "inf" and "nan".
inline std::optional<double> parse_number(std::string_view text) {
    bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && (text.front() == '+' || text.front() == '-'))) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace kestrix::ibkr
