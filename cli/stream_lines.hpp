#pragma once
// The lines of the stream commands (watch, events): one update per line, as text for people or as one
// JSON object (NDJSON) for scripts.
//
// Text: the local time the line was written ("%H:%M:%S.mmm"), the symbol, the kind, the values; absent
// values are left out, texts from the broker have their control characters escaped.
// JSON: {"type":KIND,"symbol":...} and the values under their record field names, absent fields left
// out, numbers as numbers, "delayed":true only when the data is delayed.

#include <cstdint>
#include <string>

#include "core/domain/events.hpp"
#include "core/domain/json_codec.hpp"

namespace kestrix::cli {

// "%H:%M:%S.mmm" of the instant in local time.
std::string clock_text(std::int64_t epoch_ms);

// The object with its null members removed (absent fields of a record).
OrderedJson without_nulls(OrderedJson object);

// One compact JSON line, "\n" included; text that is not UTF-8 is replaced, never a reason to fail.
std::string json_line(const OrderedJson& object);

// watch's lines, "\n" included. `now_ms`: when the line is written.
// A price in the human lines: at least two decimals, more when it has them.
std::string price_text(double price);
std::string quote_text(const PriceQuote& quote, std::int64_t now_ms);
std::string quote_json(const PriceQuote& quote);
std::string depth_text(const std::string& symbol, const std::vector<DepthLevel>& bids,
                       const std::vector<DepthLevel>& asks, std::int64_t now_ms);
std::string depth_json(const std::string& symbol, const std::vector<DepthLevel>& bids,
                       const std::vector<DepthLevel>& asks);
std::string trade_text(const event::TimeAndSale& print, std::int64_t now_ms);
std::string trade_json(const event::TimeAndSale& print);

}  // namespace kestrix::cli
