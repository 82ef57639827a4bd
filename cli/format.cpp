#include "cli/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/domain/types.hpp"

namespace kestrix::cli {

std::string_view account_type_word(const Account& account) {
    return account.paperMoney.value_or(false) ? "Paper" : "Live";
}

std::string separator(std::size_t width) { return std::string(width, '-') + "\n"; }

std::string shortest_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation of the shortest round-trip digits: at most 309 integral digits plus sign and point,
    // or 1074 decimals for the smallest subnormal.
    char buf[1200];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
    return std::string(buf, end);
}

}  // namespace kestrix::cli
