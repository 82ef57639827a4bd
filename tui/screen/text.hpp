#pragma once
// How the screen turns the model's values into cells: every text made harmless for the terminal, and the
// numbers in the forms a trader reads (prices to the tick rule, sizes, money, ages).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix::tui {

// `utf8` as wide characters that are safe to put on the screen: control characters (C0, DEL, C1), escape
// bytes, invalid UTF-8 and anything the locale cannot show at a width of one or two columns become '?'.
// A broker's text can therefore never move the cursor, recolour or retitle the terminal.
std::wstring screen_text(std::string_view utf8);

// The number of columns `text` (as screen_text gives it) takes.
int text_width(std::wstring_view text);

// A price to the common US stock tick rule: two decimals from $1 up, four below. A dash when absent.
std::string format_price(std::optional<double> price);
// A price change with its sign, to the decimals of the price it moved (`price`: two from $1 up, four below),
// so a $189 stock's change reads "+0.37", not "+0.3700"; a change that rounds to zero has no sign. A dash
// when absent.
std::string format_change(std::optional<double> change, std::optional<double> price);
// A change in percent with its sign and two decimals ("+0.20%", "-1.05%", "0.00%"). A dash when absent.
std::string format_percent(std::optional<double> percent);
// A size or quantity: whole numbers without decimals, fractions with up to four; from a million up as
// "1.25M", from ten thousand up as "12.5K" (`compact`), so columns stay narrow.
std::string format_size(std::optional<double> size, bool compact = true);
// Money with thousands separators and two decimals ("25,000.00"); `sign` adds '+' to positive amounts.
std::string format_money(std::optional<double> amount, bool sign = false);
// An age in milliseconds as "0.3s", "12s", "4m", "2h".
std::string format_age(std::optional<std::int64_t> age_ms);

}  // namespace kestrix::tui
