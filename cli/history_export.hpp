#pragma once
// Writing an order history: the time-key order and the three output forms (table, CSV, JSON).

#include <ostream>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"
#include "core/domain/types.hpp"

namespace kestrix::cli {

// An order's time key: transactionTime, else issueTime, else empty text.
std::string_view time_key(const Order& order);

// The orders by time key, ascending, byte by byte (a prefix first); equal keys keep their given order.
// Pointers into `orders`, which must outlive the result.
std::vector<const Order*> sorted_by_time_key(const std::vector<Order>& orders);

// The header, a separator and one fixed-width row per order, its texts with control characters escaped
// (the widths apply to the escaped text).
void write_orders_table(const std::vector<const Order*>& orders, std::ostream& out);

// The header line and one line per order. A field holding a comma, a double quote or a line break is
// quoted (double quotes doubled) so that it stays one field; every other field is written as is. The
// fields are the broker's texts byte for byte (control characters included): the CSV is data for a
// program or a file, and an escape would make it lossy; the table is the form for reading on a terminal.
void write_orders_csv(const std::vector<const Order*>& orders, std::ostream& out);

// One JSON array, two blanks of indent per level, and a newline: each element is the order's JSON form
// (order_to_json) byte for byte. Written straight to the output order by order, with no tree in between,
// so memory stays at one 64 KB chunk. Fails (Error::Json, the text order_to_json gives) only for text that
// is not valid UTF-8 (which parsed broker messages never hold); the output then ends with the order
// before that one.
Status write_orders_json(const std::vector<const Order*>& orders, std::ostream& out);

// One CSV field as written by write_orders_csv.
std::string csv_field(std::string_view value);

}  // namespace kestrix::cli
