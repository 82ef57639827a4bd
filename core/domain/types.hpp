#pragma once
// Broker-neutral records exchanged by the connectors, the application state and the front ends.
//
// Records are plain values: they own their data and are copied freely. Nearly every field is optional
// because brokers omit what they do not know; an absent field is never replaced by a default.
// The fields of JSON-bearing records are named as their JSON keys. Their JSON field tables (which key,
// which codec) are in core/domain/records_json.hpp, with the reader and writer of core/domain/json_codec.hpp: the
// records themselves need no JSON library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/compact_optional.hpp"
#include "core/util/error.hpp"
#include "core/domain/json_text.hpp"
#include "core/util/time.hpp"  // epoch_ms_to_iso lives there

namespace kestrix {

// One leg of an order.
struct OrderLeg {
    OptionalText instrument{};
    OptionalText positionEffect{};
    OptionalNumber price{};                      // nan_as_none
    OptionalNumber legRatio{};                   // nan_as_none
    OptionalNumber quantity{};                   // nan_as_none
    OptionalNumber filledQuantity{};             // nan_as_none
    OptionalNumber remainingQuantity{};          // nan_as_none
    OptionalNumber averagePrice{};               // nan_as_none

    bool operator==(const OrderLeg&) const = default;
};

// One working or historical order, normalised. Its texts and nan_as_none numbers use the compact optional
// types (core/util/compact_optional.hpp): a year of history is held by the hundred thousand.
struct Order {
    OptionalText account{};
    OptionalText orderId{};                      // string_or_number
    OptionalText orderCode{};
    std::optional<std::int64_t> version{};
    OptionalText clientOrderId{};
    OptionalText actionCode{};
    std::optional<std::int64_t> legCount{};
    OptionalText type{};
    OptionalText instrument{};                   // symbol
    OptionalText status{};                       // the broker's status word, e.g. "REJECTED"
    std::optional<bool> finalStatus{};
    OptionalText side{};
    OptionalText tif{};
    std::optional<std::vector<OrderLeg>> legs{};
    OptionalText issueTime{};
    OptionalText transactionTime{};
    OptionalText orderChainId{};                 // string_or_number
    OptionalNumber quantity{};                   // nan_as_none
    OptionalNumber limitPrice{};                 // nan_as_none
    OptionalNumber averagePrice{};               // nan_as_none
    OptionalNumber filledQuantity{};             // nan_as_none
    OptionalNumber remainingQuantity{};          // nan_as_none
    OptionalText rejectReason{};
    OptionalText timeInForce{};
    // Read but never written: the decoder derives instrument / issueTime / transactionTime from them.
    JsonValueText instruments{};                 // the broker's instrument object, unchanged
    std::optional<std::int64_t> createdTime{};   // epoch ms
    std::optional<std::int64_t> modifiedTime{};  // epoch ms
    std::optional<std::int64_t> lastFillTime{};  // epoch ms

    bool operator==(const Order&) const = default;
};

// What identifies a position when closing it.
struct PositionKey {
    std::optional<std::string> instrumentId{};   // string_or_number
    std::optional<std::string> positionCode{};

    bool operator==(const PositionKey&) const = default;
};

// One open position. Its numbers are plain optional numbers: a string there fails the record.
struct Position {
    std::optional<std::string> uid{};
    std::optional<std::string> accountId{};
    std::optional<PositionKey> positionKey{};
    std::optional<double> quantity{};
    std::optional<double> cost{};
    std::optional<double> costBasis{};
    std::optional<double> openCost{};
    std::optional<double> marginRate{};
    std::optional<std::int64_t> time{};          // epoch ms
    std::optional<std::int64_t> modifiedTime{};  // epoch ms
    std::optional<std::string> userLogin{};
    JsonValueText takeProfit{};                  // unchanged
    JsonValueText stopLoss{};                    // unchanged
    std::optional<std::string> symbol{};

    bool operator==(const Position&) const = default;
};

// Instrument details. The 32-bit fields accept only integers in the signed 32-bit range.
struct Instrument {
    std::optional<std::string> id{};   // string_or_number
    std::optional<std::string> symbol{};
    std::optional<std::string> description{};
    std::optional<std::string> type{};
    std::optional<std::string> subtype{};
    std::optional<std::string> currency{};
    std::optional<std::int32_t> currencyPrecision{};
    std::optional<std::int32_t> precision{};
    std::optional<double> pipsSize{};
    std::optional<double> quantityIncrement{};
    std::optional<std::int32_t> quantityPrecision{};
    std::optional<double> priceIncrement{};
    std::optional<double> lotSize{};
    std::optional<double> multiplier{};
    std::optional<bool> open{};
    std::optional<std::string> tradingHours{};
    // Broker extras (e.g. the easy-to-borrow flag); values must be JSON strings. Ordered by key.
    std::optional<std::map<std::string, std::string>> additionalFields{};

    bool operator==(const Instrument&) const = default;
};

// Account-level figures (plain optional numbers).
struct AccountMetrics {
    std::optional<double> availableFunds{};
    std::optional<double> openPl{};          // unrealised P&L
    std::optional<double> equity{};
    std::optional<double> initialMargin{};
    std::optional<double> maintenanceMargin{};
    std::optional<double> netLiquidation{};
    std::optional<double> cashWithoutLoan{};
    std::optional<double> stockBuyingPower{};
    std::optional<double> settledFunds{};
    std::optional<double> dayClosedPl{};     // realised P&L of the day
    std::optional<double> dayNetPl{};
    std::optional<double> dayOpenPl{};

    bool operator==(const AccountMetrics&) const = default;
};

// One trading account (no JSON form).
struct Account {
    std::string id{};  // never absent
    std::optional<std::string> accountCode{};
    std::optional<std::string> cashType{};
    std::optional<std::vector<std::string>> tradeAssetTypes{};
    std::optional<std::string> currency{};
    std::optional<bool> paperMoney{};  // true for a demo account; absent when the broker did not say

    bool operator==(const Account&) const = default;
};

// Latest price data for one symbol (no JSON form). Updates carry only the fields they know.
struct PriceQuote {
    std::string symbol{};
    std::optional<double> bid{};
    std::optional<double> ask{};
    std::optional<double> last{};
    std::optional<std::int64_t> time{};    // epoch ms
    std::optional<std::int64_t> volume{};
    bool delayed = false;                  // delayed data instead of live data
    // The previous trading day's close, where the broker gives it (a quote's change is measured from it).
    // It says nothing about the current market: an update carrying only this is not a fresh quote.
    std::optional<double> previousClose{};

    bool operator==(const PriceQuote&) const = default;
};

// One symbol-search result (no JSON form of its own).
struct SymbolSuggest {
    std::optional<std::string> id{};
    std::optional<std::string> name{};  // the symbol
    std::optional<std::string> description{};
    std::optional<std::string> type{};
    std::optional<std::string> exchange{};
    std::optional<double> tickSize{};

    bool operator==(const SymbolSuggest&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", "Accepted", "Declined", "Expired" or "Failed".
std::string_view to_string(ShortLocateStatus status);

// The offer attached to a short-locate request.
struct ShortLocateQuote {
    std::string expiresAt{};  // "%Y-%m-%dT%H:%M:%SZ" or empty
    std::int64_t availableQuantity = 0;
    double ratePerShare = 0.0;
    double totalCost = 0.0;

    bool operator==(const ShortLocateQuote&) const = default;
};

// One short-locate request as the system tracks it; `id` is the key by which updates replace it.
struct ShortLocateRequest {
    std::string id{};
    std::string symbol{};
    std::string destination{};
    std::string createdAt{};  // "%Y-%m-%dT%H:%M:%SZ"
    std::optional<ShortLocateQuote> quote{};
    std::int64_t requestedQuantity = 0;
    ShortLocateStatus status = ShortLocateStatus::Pending;

    bool operator==(const ShortLocateRequest&) const = default;
};

}  // namespace kestrix
