#pragma once
// An order record as the stream reports one order of 10 at 5.5 (order id "100", code "WEB-100") in the
// order chain `chain`, for the tests of the order's fate and of its lines.

#include <optional>
#include <string>
#include <utility>

#include "core/domain/types.hpp"

namespace kestrix::testing {

inline Order order_record(std::string chain, std::string status, std::optional<double> filled = {},
                          bool final = false) {
    Order o;
    o.orderChainId = std::move(chain);
    o.orderId = "100";
    o.orderCode = "WEB-100";
    o.status = std::move(status);
    o.quantity = 10;
    o.filledQuantity = filled;
    o.averagePrice = 5.5;
    o.finalStatus = final;
    return o;
}

}  // namespace kestrix::testing
