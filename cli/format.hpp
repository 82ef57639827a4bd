#pragma once
// Rendering rules shared by the reports: absent texts, the account-type word, separators and numbers.

#include <optional>
#include <string>
#include <string_view>

namespace kestrix {
struct Account;
}

namespace kestrix::cli {

// The text, or "?" when absent.
inline std::string_view or_unknown(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view("?");
}

// "Paper" when the account says paperMoney = true; "Live" otherwise (also when it did not say).
std::string_view account_type_word(const Account& account);

// `width` dashes and a newline.
std::string separator(std::size_t width);

// The shortest decimal text that reads back as the same double, never with an exponent, and without a
// fractional part when the value is integral: 1.0 -> "1", 0.1 -> "0.1", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001". Non-finite values print as "NaN", "inf" and "-inf".
std::string shortest_number(double value);

}  // namespace kestrix::cli
