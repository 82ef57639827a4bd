#pragma once
// The JSON records inside the `body` of DXtrade WebSocket messages that have no broker-neutral counterpart,
// each read through its field table (core/domain/json_codec.hpp). Bodies that are plain `Order`, `Position`,
// `Instrument` or `AccountMetrics` use the domain records directly.
//
// Common reading rules: keys match exactly, unlisted keys are skipped, a listed key twice fails the record.
// `std::optional` fields take a missing key or null as absent; other fields without `.required()` keep their
// default when the key is missing (null there is a type error); required fields fail when missing.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/domain/events.hpp"
#include "core/domain/records_json.hpp"
#include "core/domain/types.hpp"

namespace kestrix::dxtrade {

// Optional number, tolerant of numbers sent as text: null gives absent; a JSON number gives its value (NaN
// gives absent); the strings "NaN" and "nan" give absent; any other string is parsed as a decimal floating
// point number (sign, fraction, exponent, the infinity words) and fails the record when it does not parse;
// booleans, arrays and objects fail the record.
struct TolerantNumber {
    Status read(const Json& value, std::optional<double>& out, const ReadContext& ctx) const;
};
inline constexpr TolerantNumber tolerant_number{};

// One DXtrade account. `id` is any JSON value (the server sends numbers or strings).
struct DxTradeAccount {
    Json id;
    std::optional<std::string> accountCode;
    std::optional<bool> paperMoney;
    std::optional<std::string> cashType;
    std::optional<std::vector<std::string>> tradeAssetTypes;
    std::optional<std::string> currency;

    // The broker-neutral account: `id` as text (value_to_string), the other fields carried over.
    Account into_normalized() &&;

    bool operator==(const DxTradeAccount&) const = default;
};

// ACCOUNTS body.
struct AccountsBody {
    std::optional<DxTradeAccount> currentAccount;
    std::vector<DxTradeAccount> availableAccounts;
};

// ACCOUNT_METRICS body.
struct AccountMetricsBody {
    std::optional<AccountMetrics> allMetrics;
};

// An element of a QUOTE body.
struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> markPrice;
    std::optional<std::int64_t> date;  // epoch ms
};

// An element of a TRADE body.
struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<std::int64_t> volume;
    std::optional<std::int64_t> quantity;
    std::optional<std::int64_t> time;  // epoch ms
    std::optional<std::int64_t> lastDirection;
};

// An element of a SUMMARY body (read for validation; it produces nothing).
struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> dayHigh;        // tolerant_number
    std::optional<double> dayLow;         // tolerant_number
    std::optional<double> dayOpen;        // tolerant_number
    std::optional<double> dayClosePrice;  // tolerant_number
    std::optional<double> prevDayClose;   // tolerant_number
    std::optional<std::int64_t> openInterest;
    std::optional<std::int64_t> quantity;
};

// SHORT_LOCATE_DESTINATIONS body.
struct ShortLocateDestinationsBody {
    std::vector<std::string> destinationCodes;
};

// An element of a SHORT_LOCATE_ORDER body. Everything but `orderId` defaults when missing.
struct ShortLocateOrderWire {
    std::int64_t orderId = 0;
    std::string accountId;
    std::string accountCode;
    std::int64_t createdTime = 0;  // epoch ms
    std::string state;
    std::string symbol;
    std::int64_t requestedQuantity = 0;
    std::int64_t offerQuantity = 0;
    std::int64_t filledQuantity = 0;
    double offerPrice = 0.0;
    double fillPrice = 0.0;
    double totalPrice = 0.0;
    std::string provider;
    std::int64_t expiresIn = 0;  // an epoch-ms instant despite its name
    std::optional<std::string> rejectReason;
};

// The body of SHORT_LOCATE_UPDATE, _QUOTE, _STATUS and _REQUEST.
struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> requestId;
    std::optional<std::string> symbol;
    std::optional<std::int64_t> requestedQuantity;
    std::optional<std::int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<std::int64_t> availableQuantity;
    std::optional<double> rate;
    std::optional<double> ratePerShare;
    std::optional<double> totalCost;
    std::optional<std::string> expiresAt;
    std::optional<std::int64_t> expirationTime;  // epoch ms
    std::optional<std::int64_t> createdTime;     // epoch ms
    std::optional<std::string> message;
};

// Order-book records of a LADDER body.
struct LadderExchangeWire {
    std::string exchangeCode;
    std::int64_t size = 0;

    bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
    double price = 0.0;
    std::int64_t size = 0;
    std::vector<LadderExchangeWire> marketMakerTOs;

    bool operator==(const LadderLevelWire&) const = default;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string modelFilter;

    bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderBookWire {
    LadderSymbolWire orderBookSymbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;

    bool operator==(const LadderBookWire&) const = default;
};

// Time-and-sale records of a TIME_AND_SALE body.
struct TimeAndSaleEntryWire {
    std::int64_t time = 0;  // epoch ms
    std::optional<std::string> exchangeCode;
    double price = 0.0;
    double size = 0.0;
    std::optional<std::string> type;

    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;

    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// CMEG_DEFAULT_BROKERAGE_ROUTING body.
struct DefaultRoutesBody {
    RouteMap defaultRoutes;
};

// USER_SETTINGS body.
struct UserSettingsBody {
    StringMap settings;
};

// One order rejection found in a MESSAGE body (assembled from its `parametersTO`, not read by key).
struct OrderRejection {
    std::string code;    // the order key or code; may be empty
    std::string symbol;  // may be empty
    std::string reason;  // never empty

    bool operator==(const OrderRejection&) const = default;
};

}  // namespace kestrix::dxtrade

namespace kestrix {

template <>
struct JsonFields<dxtrade::DxTradeAccount> {
    using R = dxtrade::DxTradeAccount;
    static constexpr auto fields = std::tuple{
        field("id", &R::id).required(),
        field("accountCode", &R::accountCode),
        field("paperMoney", &R::paperMoney),
        field("cashType", &R::cashType),
        field("tradeAssetTypes", &R::tradeAssetTypes),
        field("currency", &R::currency),
    };
};

template <>
struct JsonFields<dxtrade::AccountsBody> {
    using R = dxtrade::AccountsBody;
    static constexpr auto fields = std::tuple{
        field("currentAccount", &R::currentAccount),
        field("availableAccounts", &R::availableAccounts),
    };
};

template <>
struct JsonFields<dxtrade::AccountMetricsBody> {
    using R = dxtrade::AccountMetricsBody;
    static constexpr auto fields = std::tuple{field("allMetrics", &R::allMetrics)};
};

template <>
struct JsonFields<dxtrade::QuoteWire> {
    using R = dxtrade::QuoteWire;
    static constexpr auto fields = std::tuple{
        field("symbol", &R::symbol), field("bid", &R::bid),   field("ask", &R::ask),
        field("markPrice", &R::markPrice), field("date", &R::date),
    };
};

template <>
struct JsonFields<dxtrade::TradeWire> {
    using R = dxtrade::TradeWire;
    static constexpr auto fields = std::tuple{
        field("symbol", &R::symbol),     field("last", &R::last), field("volume", &R::volume),
        field("quantity", &R::quantity), field("time", &R::time), field("lastDirection", &R::lastDirection),
    };
};

template <>
struct JsonFields<dxtrade::SummaryWire> {
    using R = dxtrade::SummaryWire;
    static constexpr auto fields = std::tuple{
        field("symbol", &R::symbol),
        field("dayHigh", &R::dayHigh, dxtrade::tolerant_number),
        field("dayLow", &R::dayLow, dxtrade::tolerant_number),
        field("dayOpen", &R::dayOpen, dxtrade::tolerant_number),
        field("dayClosePrice", &R::dayClosePrice, dxtrade::tolerant_number),
        field("prevDayClose", &R::prevDayClose, dxtrade::tolerant_number),
        field("openInterest", &R::openInterest),
        field("quantity", &R::quantity),
    };
};

template <>
struct JsonFields<dxtrade::ShortLocateDestinationsBody> {
    using R = dxtrade::ShortLocateDestinationsBody;
    static constexpr auto fields = std::tuple{field("destinationCodes", &R::destinationCodes)};
};

template <>
struct JsonFields<dxtrade::ShortLocateOrderWire> {
    using R = dxtrade::ShortLocateOrderWire;
    static constexpr auto fields = std::tuple{
        field("orderId", &R::orderId).required(),
        field("accountId", &R::accountId),
        field("accountCode", &R::accountCode),
        field("createdTime", &R::createdTime),
        field("state", &R::state),
        field("symbol", &R::symbol),
        field("requestedQuantity", &R::requestedQuantity),
        field("offerQuantity", &R::offerQuantity),
        field("filledQuantity", &R::filledQuantity),
        field("offerPrice", &R::offerPrice),
        field("fillPrice", &R::fillPrice),
        field("totalPrice", &R::totalPrice),
        field("provider", &R::provider),
        field("expiresIn", &R::expiresIn),
        field("rejectReason", &R::rejectReason),
    };
};

template <>
struct JsonFields<dxtrade::ShortLocateUpdateBody> {
    using R = dxtrade::ShortLocateUpdateBody;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("requestId", &R::requestId),
        field("symbol", &R::symbol),
        field("requestedQuantity", &R::requestedQuantity),
        field("quantity", &R::quantity),
        field("destination", &R::destination),
        field("status", &R::status),
        field("availableQuantity", &R::availableQuantity),
        field("rate", &R::rate),
        field("ratePerShare", &R::ratePerShare),
        field("totalCost", &R::totalCost),
        field("expiresAt", &R::expiresAt),
        field("expirationTime", &R::expirationTime),
        field("createdTime", &R::createdTime),
        field("message", &R::message),
    };
};

template <>
struct JsonFields<dxtrade::LadderExchangeWire> {
    using R = dxtrade::LadderExchangeWire;
    static constexpr auto fields = std::tuple{
        field("exchangeCode", &R::exchangeCode).required(),
        field("size", &R::size),
    };
};

template <>
struct JsonFields<dxtrade::LadderLevelWire> {
    using R = dxtrade::LadderLevelWire;
    static constexpr auto fields = std::tuple{
        field("price", &R::price).required(),
        field("size", &R::size).required(),
        field("marketMakerTOs", &R::marketMakerTOs),
    };
};

template <>
struct JsonFields<dxtrade::LadderSymbolWire> {
    using R = dxtrade::LadderSymbolWire;
    static constexpr auto fields = std::tuple{
        field("symbol", &R::symbol).required(),
        field("modelFilter", &R::modelFilter).required(),
    };
};

template <>
struct JsonFields<dxtrade::LadderBookWire> {
    using R = dxtrade::LadderBookWire;
    static constexpr auto fields = std::tuple{
        field("orderBookSymbol", &R::orderBookSymbol).required(),
        field("bids", &R::bids),
        field("asks", &R::asks),
    };
};

template <>
struct JsonFields<dxtrade::TimeAndSaleEntryWire> {
    using R = dxtrade::TimeAndSaleEntryWire;
    static constexpr auto fields = std::tuple{
        field("time", &R::time).required(),
        field("exchangeCode", &R::exchangeCode),
        field("price", &R::price).required(),
        field("size", &R::size).required(),
        field("type", &R::type),
    };
};

template <>
struct JsonFields<dxtrade::TimeAndSaleSymbolWire> {
    using R = dxtrade::TimeAndSaleSymbolWire;
    static constexpr auto fields = std::tuple{
        field("symbol", &R::symbol).required(),
        field("list", &R::list),
    };
};

template <>
struct JsonFields<dxtrade::DefaultRoutesBody> {
    using R = dxtrade::DefaultRoutesBody;
    static constexpr auto fields = std::tuple{field("defaultRoutes", &R::defaultRoutes).required()};
};

template <>
struct JsonFields<dxtrade::UserSettingsBody> {
    using R = dxtrade::UserSettingsBody;
    static constexpr auto fields = std::tuple{field("settings", &R::settings).required()};
};

}  // namespace kestrix
