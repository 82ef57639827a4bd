#include "core/dxtrade/wire_bodies.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/dxtrade/wire_envelope.hpp"

namespace kestrix::dxtrade {

namespace {

// Decimal text to double: optional sign, digits with an optional fraction and exponent, or the words
// inf / infinity / nan in any case. Out-of-range magnitudes give infinity or zero, as a float parser does.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                           std::chars_format::general);
    if (ptr != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // The syntax is valid; let strtod pick infinity or (denormal) zero for the magnitude.
        const std::string copy(digits);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

Status TolerantNumber::read(const Json& value, std::optional<double>& out, const ReadContext&) const {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (value.is_number()) {
        const double d = value.get<double>();
        out = std::isnan(d) ? std::nullopt : std::optional<double>(d);
        return {};
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "NaN" || text == "nan") {
            out.reset();
            return {};
        }
        if (text.empty()) return fail(Error::json("cannot parse float from empty string"));
        const auto parsed = parse_decimal(text);
        if (!parsed) return fail(Error::json("invalid float literal"));
        out = std::isnan(*parsed) ? std::nullopt : parsed;
        return {};
    }
    return fail(json_error::invalid_type(value, "a number or a numeric string"));
}

Account DxTradeAccount::into_normalized() && {
    Account account;
    account.id = value_to_string(id);
    account.accountCode = std::move(accountCode);
    account.cashType = std::move(cashType);
    account.tradeAssetTypes = std::move(tradeAssetTypes);
    account.currency = std::move(currency);
    account.paperMoney = paperMoney;
    return account;
}

}  // namespace kestrix::dxtrade
