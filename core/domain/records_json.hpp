/*
 * Maps records to JSON by specialising JsonFields with a static tuple of rows, each pairing a key
 * with a pointer to the member that holds its value and, where needed, a codec or a read-only
 * mark. A call such as write_json(order, indent) picks the table by the record's type, and nested
 * records bring their own: Order leads to OrderLeg through legs, Position to PositionKey through
 * positionKey. The language wants a specialisation declared before any use that would instantiate
 * it, so code that runs the codec on these records must see the tables first.
 */
#pragma once
// The JSON forms of the broker-neutral records (core/domain/types.hpp): one field table per record for the
// reader and writer of core/domain/json_codec.hpp. Code that reads or writes records as JSON includes this.

#include <string>
#include <vector>

#include "core/util/error.hpp"
#include "core/domain/json_codec.hpp"
#include "core/domain/types.hpp"

namespace kestrix {

// Reading: Result<Order> r = read_json<Order>(text);  or  read_json<Order>(doc, doc.root()["body"]).
// Writing an order (24 keys in fixed order, the four read-only fields left out):
//   write_json(order, 2)  -> Result<std::string>;  to_json_value(order) -> nlohmann::ordered_json.

// JSON text of one order; indent < 0 gives the compact form, otherwise that many blanks per level.
Result<std::string> order_to_json(const Order& order, int indent = -1);
// JSON array of orders.
Result<std::string> orders_to_json(const std::vector<Order>& orders, int indent = -1);

// The rows for one element of an order's legs. A key is a plain literal that the compiler can't
// compare with the member's name: a misspelt key still builds, a misspelt member doesn't.
template <>
struct JsonFields<OrderLeg> {
    // A static constexpr member is implicitly inline, so many sources can include the table
    // without duplicate definitions. The six numbers carry nan_as_none, the two texts no codec.
    static constexpr auto fields = std::tuple{
        field("instrument", &OrderLeg::instrument),
        field("positionEffect", &OrderLeg::positionEffect),
        field("price", &OrderLeg::price, nan_as_none),
        field("legRatio", &OrderLeg::legRatio, nan_as_none),
        field("quantity", &OrderLeg::quantity, nan_as_none),
        field("filledQuantity", &OrderLeg::filledQuantity, nan_as_none),
        field("remainingQuantity", &OrderLeg::remainingQuantity, nan_as_none),
        field("averagePrice", &OrderLeg::averagePrice, nan_as_none),
    };
};

// tif and timeInForce are separate keys backed by separate members: filling one leaves the other
// absent.
template <>
struct JsonFields<Order> {
    // Row order is the order of the written keys. The first 24 rows, account to timeInForce, are
    // written; the last four are only read, and dropping read_only() from one of them would add a
    // 25th key to the output.
    static constexpr auto fields = std::tuple{
        field("account", &Order::account),
        field("orderId", &Order::orderId, string_or_number),
        field("orderCode", &Order::orderCode),
        field("version", &Order::version),
        field("clientOrderId", &Order::clientOrderId),
        field("actionCode", &Order::actionCode),
        field("legCount", &Order::legCount),
        field("type", &Order::type),
        field("instrument", &Order::instrument),
        field("status", &Order::status),
        field("finalStatus", &Order::finalStatus),
        field("side", &Order::side),
        field("tif", &Order::tif),
        field("legs", &Order::legs),
        field("issueTime", &Order::issueTime),
        field("transactionTime", &Order::transactionTime),
        field("orderChainId", &Order::orderChainId, string_or_number),
        field("quantity", &Order::quantity, nan_as_none),
        field("limitPrice", &Order::limitPrice, nan_as_none),
        field("averagePrice", &Order::averagePrice, nan_as_none),
        field("filledQuantity", &Order::filledQuantity, nan_as_none),
        field("remainingQuantity", &Order::remainingQuantity, nan_as_none),
        field("rejectReason", &Order::rejectReason),
        field("timeInForce", &Order::timeInForce),
        field("instruments", &Order::instruments).read_only(),
        field("createdTime", &Order::createdTime).read_only(),
        field("modifiedTime", &Order::modifiedTime).read_only(),
        field("lastFillTime", &Order::lastFillTime).read_only(),
    };
};

// The object nested under a position's positionKey. Only instrumentId takes string_or_number.
template <>
struct JsonFields<PositionKey> {
    static constexpr auto fields = std::tuple{
        field("instrumentId", &PositionKey::instrumentId, string_or_number),
        field("positionCode", &PositionKey::positionCode),
    };
};

template <>
struct JsonFields<Position> {
    // modifiedTime is written here, though the row of that name in Order is read-only. takeProfit
    // and stopLoss are held as whole JSON values, so their inner keys need no rows.
    static constexpr auto fields = std::tuple{
        field("uid", &Position::uid),
        field("accountId", &Position::accountId),
        field("positionKey", &Position::positionKey),
        field("quantity", &Position::quantity),
        field("cost", &Position::cost),
        field("costBasis", &Position::costBasis),
        field("openCost", &Position::openCost),
        field("marginRate", &Position::marginRate),
        field("time", &Position::time),
        field("modifiedTime", &Position::modifiedTime),
        field("userLogin", &Position::userLogin),
        field("takeProfit", &Position::takeProfit),
        field("stopLoss", &Position::stopLoss),
        field("symbol", &Position::symbol),
    };
};

template <>
struct JsonFields<Instrument> {
    // additionalFields is a std::map, so its extras are held by key and not by arrival: b then a
    // is kept as a, b.
    static constexpr auto fields = std::tuple{
        field("id", &Instrument::id, string_or_number),
        field("symbol", &Instrument::symbol),
        field("description", &Instrument::description),
        field("type", &Instrument::type),
        field("subtype", &Instrument::subtype),
        field("currency", &Instrument::currency),
        field("currencyPrecision", &Instrument::currencyPrecision),
        field("precision", &Instrument::precision),
        field("pipsSize", &Instrument::pipsSize),
        field("quantityIncrement", &Instrument::quantityIncrement),
        field("quantityPrecision", &Instrument::quantityPrecision),
        field("priceIncrement", &Instrument::priceIncrement),
        field("lotSize", &Instrument::lotSize),
        field("multiplier", &Instrument::multiplier),
        field("open", &Instrument::open),
        field("tradingHours", &Instrument::tradingHours),
        field("additionalFields", &Instrument::additionalFields),
    };
};

// A member added to the record needs a row too: operator== compares it at once, but without a row
// its value is missing from the JSON.
template <>
struct JsonFields<AccountMetrics> {
    static constexpr auto fields = std::tuple{
        field("availableFunds", &AccountMetrics::availableFunds),
        field("openPl", &AccountMetrics::openPl),
        field("equity", &AccountMetrics::equity),
        field("initialMargin", &AccountMetrics::initialMargin),
        field("maintenanceMargin", &AccountMetrics::maintenanceMargin),
        field("netLiquidation", &AccountMetrics::netLiquidation),
        field("cashWithoutLoan", &AccountMetrics::cashWithoutLoan),
        field("stockBuyingPower", &AccountMetrics::stockBuyingPower),
        field("settledFunds", &AccountMetrics::settledFunds),
        field("dayClosedPl", &AccountMetrics::dayClosedPl),
        field("dayNetPl", &AccountMetrics::dayNetPl),
        field("dayOpenPl", &AccountMetrics::dayOpenPl),
    };
};

}  // namespace kestrix
