/*
 * Both functions forward to write_json, which works from the field tables of Order and OrderLeg.
 */
#include "core/domain/records_json.hpp"

namespace kestrix {

Result<std::string> order_to_json(const Order& order, int indent) { return write_json(order, indent); }

Result<std::string> orders_to_json(const std::vector<Order>& orders, int indent) {
    return write_json(orders, indent);
}

}  // namespace kestrix
