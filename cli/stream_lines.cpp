#include "cli/stream_lines.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cli/format.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli {

std::string clock_text(std::int64_t epoch_ms) {
    const std::int64_t ms = ((epoch_ms % 1000) + 1000) % 1000;
    return fmt::format("{}.{:03}", format_local(epoch_ms, "%H:%M:%S"), ms);
}

OrderedJson without_nulls(OrderedJson object) {
    for (auto it = object.begin(); it != object.end();) {
        if (it->is_null()) it = object.erase(it);
        else ++it;
    }
    return object;
}

std::string json_line(const OrderedJson& object) {
    return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// A price as a ticket shows it: at least two decimals (189.40, not 189.4), more when the price has them
// (0.1234); numbers the shortest form cannot write that way (exponents, infinities) as that form.
std::string price_text(double price) {
    std::string text = shortest_number(price);
    if (!std::isfinite(price) || text.find_first_of("eE") != std::string::npos) return text;
    const auto dot = text.find('.');
    const std::size_t decimals = dot == std::string::npos ? 0 : text.size() - dot - 1;
    if (dot == std::string::npos) text += '.';
    if (decimals < 2) text.append(2 - decimals, '0');
    return text;
}

namespace {

// The line's start: time, symbol (padded as the quote command pads it) and kind.
std::string head(std::int64_t now_ms, const std::string& symbol, std::string_view kind) {
    return fmt::format("{} {:<8} {:<5}", clock_text(now_ms), escape_control(symbol), kind);
}

std::string levels_text(const std::vector<DepthLevel>& levels) {
    if (levels.empty()) return " -";
    std::string out;
    for (const DepthLevel& l : levels) {
        out += fmt::format(" {} x {}", price_text(l.price), l.size);
        if (!l.market_makers.empty()) {
            out += " (";
            for (std::size_t i = 0; i < l.market_makers.size(); ++i) {
                if (i > 0) out += ' ';
                out += escape_control(l.market_makers[i].exchange);
            }
            out += ")";
        }
    }
    return out;
}

OrderedJson levels_json(const std::vector<DepthLevel>& levels) {
    OrderedJson out = OrderedJson::array();
    for (const DepthLevel& l : levels) {
        OrderedJson level{{"price", l.price}, {"size", l.size}};
        if (!l.market_makers.empty()) {
            OrderedJson makers = OrderedJson::array();
            for (const DepthMarketMaker& m : l.market_makers)
                makers.push_back(OrderedJson{{"exchange", m.exchange}, {"size", m.size}});
            level["marketMakers"] = std::move(makers);
        }
        out.push_back(std::move(level));
    }
    return out;
}

}  // namespace

std::string quote_text(const PriceQuote& q, std::int64_t now_ms) {
    std::string line = head(now_ms, q.symbol, "quote");
    if (q.bid) line += fmt::format(" bid {}", price_text(*q.bid));
    if (q.ask) line += fmt::format(" ask {}", price_text(*q.ask));
    if (q.last) line += fmt::format(" last {}", price_text(*q.last));
    if (q.volume) line += fmt::format(" volume {}", *q.volume);
    if (q.time) line += fmt::format(" time {}", clock_text(*q.time));
    if (q.delayed) line += " delayed";
    return line + "\n";
}

std::string quote_json(const PriceQuote& q) {
    OrderedJson j{{"type", "quote"}, {"symbol", q.symbol}};
    if (q.bid) j["bid"] = *q.bid;
    if (q.ask) j["ask"] = *q.ask;
    if (q.last) j["last"] = *q.last;
    if (q.time) j["time"] = *q.time;
    if (q.volume) j["volume"] = *q.volume;
    if (q.delayed) j["delayed"] = true;
    return json_line(j);
}

std::string depth_text(const std::string& symbol, const std::vector<DepthLevel>& bids,
                       const std::vector<DepthLevel>& asks, std::int64_t now_ms) {
    return head(now_ms, symbol, "depth") + " bids" + levels_text(bids) + "  asks" + levels_text(asks) + "\n";
}

std::string depth_json(const std::string& symbol, const std::vector<DepthLevel>& bids,
                       const std::vector<DepthLevel>& asks) {
    return json_line(OrderedJson{{"type", "depth"}, {"symbol", symbol}, {"bids", levels_json(bids)},
                                 {"asks", levels_json(asks)}});
}

std::string trade_text(const event::TimeAndSale& p, std::int64_t now_ms) {
    std::string line = head(now_ms, p.symbol, "trade") +
                       fmt::format(" {} x {}", price_text(p.price), shortest_number(p.size));
    if (!p.exchange.empty()) line += fmt::format(" {}", escape_control(p.exchange));
    if (p.time != 0) line += fmt::format(" time {}", clock_text(p.time));
    return line + "\n";
}

std::string trade_json(const event::TimeAndSale& p) {
    OrderedJson j{{"type", "trade"}, {"symbol", p.symbol}};
    if (!p.exchange.empty()) j["exchange"] = p.exchange;
    if (p.time != 0) j["time"] = p.time;
    j["price"] = p.price;
    j["size"] = p.size;
    return json_line(j);
}

}  // namespace kestrix::cli
