#pragma once
// The --json form of the reports: one JSON document per run on standard output, built from the records'
// JSON forms.
//
// A record is written as an object of its fields in table order, named as its JSON keys (the core's field
// tables; the records without a JSON form in the core get theirs below, named as their members). Absent
// fields are left out, and so are numbers that are not finite (NaN, infinities): a script sees a key only
// when it has a value. Nested records (order legs, position keys, locate quotes) follow the same rule; raw
// JSON the broker sent (a position's takeProfit / stopLoss) is written unchanged.

#include <cmath>
#include <ostream>
#include <type_traits>

#include "core/domain/records_json.hpp"
#include "core/state/state.hpp"
#include "core/domain/types.hpp"

namespace kestrix::cli {

// The fields of a record's report form: the core's JSON field table where the record has one.
template <class T>
struct ReportFields;

template <class T>
    requires JsonRecord<T>
struct ReportFields<T> {
    static constexpr const auto& fields = JsonFields<T>::fields;
};

template <class T>
concept ReportRecord = requires { ReportFields<T>::fields; };

namespace json_report_codec {
// Text that is empty when unknown (the short-locate times): empty is absent.
struct EmptyAsAbsent {
    void write(OrderedJson& out, const std::string& value) const {
        if (value.empty()) out = nullptr;
        else out = value;
    }
};
// A short-locate status as its word ("Quoted").
struct StatusWord {
    void write(OrderedJson& out, ShortLocateStatus value) const { out = std::string(to_string(value)); }
};
}  // namespace json_report_codec

template <>
struct ReportFields<Account> {
    static constexpr auto fields = std::tuple{
        field("id", &Account::id),
        field("accountCode", &Account::accountCode),
        field("cashType", &Account::cashType),
        field("tradeAssetTypes", &Account::tradeAssetTypes),
        field("currency", &Account::currency),
        field("paperMoney", &Account::paperMoney),
    };
};

template <>
struct ReportFields<SymbolSuggest> {
    static constexpr auto fields = std::tuple{
        field("id", &SymbolSuggest::id),
        field("name", &SymbolSuggest::name),
        field("description", &SymbolSuggest::description),
        field("type", &SymbolSuggest::type),
        field("exchange", &SymbolSuggest::exchange),
        field("tickSize", &SymbolSuggest::tickSize),
    };
};

template <>
struct ReportFields<ShortLocateQuote> {
    static constexpr auto fields = std::tuple{
        field("expiresAt", &ShortLocateQuote::expiresAt, json_report_codec::EmptyAsAbsent{}),
        field("availableQuantity", &ShortLocateQuote::availableQuantity),
        field("ratePerShare", &ShortLocateQuote::ratePerShare),
        field("totalCost", &ShortLocateQuote::totalCost),
    };
};

template <>
struct ReportFields<ShortLocateRequest> {
    static constexpr auto fields = std::tuple{
        field("id", &ShortLocateRequest::id),
        field("symbol", &ShortLocateRequest::symbol),
        field("destination", &ShortLocateRequest::destination),
        field("createdAt", &ShortLocateRequest::createdAt, json_report_codec::EmptyAsAbsent{}),
        field("quote", &ShortLocateRequest::quote),
        field("requestedQuantity", &ShortLocateRequest::requestedQuantity),
        field("status", &ShortLocateRequest::status, json_report_codec::StatusWord{}),
    };
};

template <class T>
OrderedJson report_json(const T& value);

namespace json_report_detail {

inline bool is_absent(const OrderedJson& j) {
    return j.is_null() || (j.is_number_float() && !std::isfinite(j.get<double>()));
}

// One field's value: Plain-coded optionals, records and lists go through report_json so that nested
// records leave out their absent fields too; every other codec writes as it always does.
template <class Codec, class M>
OrderedJson field_json(const Codec& codec, const M& value) {
    if constexpr (std::is_same_v<Codec, Plain> && json_detail::is_optional<M>::value) {
        return value ? field_json(codec, *value) : OrderedJson(nullptr);
    } else if constexpr (std::is_same_v<Codec, Plain> && (ReportRecord<M> || json_detail::is_vector<M>::value)) {
        return report_json(value);
    } else {
        OrderedJson j;
        codec.write(j, value);
        return j;
    }
}

}  // namespace json_report_detail

// A record as described at the top; a list as an array of its items; anything else as the codec's Plain
// writer gives it.
template <class T>
OrderedJson report_json(const T& value) {
    if constexpr (ReportRecord<T>) {
        OrderedJson out = OrderedJson::object();
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!f.is_written) return;
                        OrderedJson j = json_report_detail::field_json(f.codec, value.*(f.member));
                        if (!json_report_detail::is_absent(j)) out[std::string(f.key)] = std::move(j);
                    }(),
                    ...);
            },
            ReportFields<T>::fields);
        return out;
    } else if constexpr (json_detail::is_vector<T>::value) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : value) out.push_back(report_json(item));
        return out;
    } else {
        OrderedJson out;
        Plain{}.write(out, value);
        return out;
    }
}

// The documents of the state reports.
// status: {"account": {...}, "metrics": {...}, "positionCount": N, "orderCount": N}; account and metrics
// are left out when the state has none.
OrderedJson status_json(const AppState& state);
// accounts: {"currentAccount": "<id>", "accounts": [...]}; currentAccount left out when none is current.
OrderedJson accounts_json(const AppState& state);

// Writes one document to `out`, two blanks of indent per level, and a newline. Bytes that are not valid
// UTF-8 (a broker text that was never JSON) are written as U+FFFD rather than failing the report.
void print_json(const OrderedJson& document, std::ostream& out);

}  // namespace kestrix::cli
