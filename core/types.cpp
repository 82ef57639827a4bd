/*
 * Names short-locate statuses and renders orders as JSON text through `write_json`, whose failures
 * reach the caller in the Result.
 */
#include "core/types.hpp"

namespace kestrix {

std::string_view to_string(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Pending";
}

Result<std::string> order_to_json(const Order& order, int indent) { return write_json(order, indent); }

Result<std::string> orders_to_json(const std::vector<Order>& orders, int indent) {
    return write_json(orders, indent);
}

}  // namespace kestrix
