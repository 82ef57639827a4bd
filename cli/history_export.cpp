#include "cli/history_export.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrix::cli {
namespace {

// The first `n` characters (UTF-8 code points) of a text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && i > 0) continue;
        if (chars == n) return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string_view text_or(const std::optional<std::string>& v, std::string_view fallback) {
    return v ? std::string_view(*v) : fallback;
}

std::string fixed_or(const std::optional<double>& v, int decimals, std::string_view fallback) {
    if (!v) return std::string(fallback);
    return fmt::format("{:.{}f}", *v, decimals);
}

}  // namespace

std::string_view time_key(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

std::vector<const Order*> sorted_by_time_key(const std::vector<Order>& orders) {
    // The keys are copied side by side into one buffer first: comparing them there costs no trip through
    // each order's own memory, which is what dominates the sort of a large history otherwise.
    struct Entry {
        std::size_t offset;
        std::size_t size;
        const Order* order;
    };
    std::string keys;
    std::vector<Entry> entries;
    entries.reserve(orders.size());
    for (const Order& o : orders) {
        std::string_view key = time_key(o);
        entries.push_back({keys.size(), key.size(), &o});
        keys.append(key);
    }
    const std::string_view all(keys);
    // std::string_view compares through char_traits<char>, which orders bytes as unsigned values.
    std::stable_sort(entries.begin(), entries.end(), [all](const Entry& a, const Entry& b) {
        return all.substr(a.offset, a.size) < all.substr(b.offset, b.size);
    });
    std::vector<const Order*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& e : entries) sorted.push_back(e.order);
    return sorted;
}

void write_orders_table(const std::vector<const Order*>& orders, std::ostream& out) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "{:<20} {:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>8} {:>10}\n", "Time",
                   "Symbol", "Side", "Type", "Qty", "Limit", "Fill", "Filled", "Status");
    buf.append(std::string_view(std::string(96, '-') + "\n"));
    for (const Order* o : orders) {
        std::string_view time = (o->transactionTime || o->issueTime) ? first_chars(time_key(*o), 19) : "--";
        fmt::format_to(std::back_inserter(buf), "{:<20} {:<8} {:>6} {:>8} {:>8.1f} {:>10} {:>10} {:>8} {:>10}\n",
                       escape_control(time), escape_control(text_or(o->instrument, "?")),
                       escape_control(text_or(o->side, "?")), escape_control(text_or(o->type, "?")),
                       o->quantity.value_or(0.0), fixed_or(o->limitPrice, 2, "--"), fixed_or(o->averagePrice, 2, "--"),
                       fixed_or(o->filledQuantity, 1, "--"), escape_control(text_or(o->status, "?")));
        if (buf.size() > (1 << 16)) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void write_orders_csv(const std::vector<const Order*>& orders, std::ostream& out) {
    fmt::memory_buffer buf;
    buf.append(std::string_view("time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n"));
    auto text = [](const std::optional<std::string>& v) { return csv_field(v ? std::string_view(*v) : ""); };
    for (const Order* o : orders) {
        const auto& tif = o->tif ? o->tif : o->timeInForce;
        fmt::format_to(std::back_inserter(buf), "{},{},{},{},{},{},{},{},{},{},{}\n", csv_field(time_key(*o)),
                       text(o->instrument), text(o->side), text(o->type), text(o->status),
                       fixed_or(o->quantity, 1, ""), fixed_or(o->limitPrice, 4, ""), fixed_or(o->averagePrice, 4, ""),
                       fixed_or(o->filledQuantity, 1, ""), text(tif), text(o->orderChainId));
        if (buf.size() > (1 << 16)) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

Status write_orders_json(const std::vector<const Order*>& orders, std::ostream& out) {
    if (orders.empty()) {
        out << "[]\n";
        return {};
    }
    // Each order is written straight into the chunk as the array's element, one level in, which is the
    // shared order form (order_to_json) indented one level further.
    std::string chunk = "[\n";
    chunk.reserve(1 << 17);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const std::size_t start = chunk.size();
        chunk += "  ";
        JsonTextWriter writer(chunk, 2, 1);
        write_json_text(*orders[i], writer);
        if (!writer.ok()) {
            chunk.resize(start);
            out << chunk;
            return fail(*writer.error());
        }
        chunk += i + 1 < orders.size() ? ",\n" : "\n";
        if (chunk.size() > (1 << 16)) {
            out << chunk;
            chunk.clear();
        }
    }
    chunk += "]\n";
    out << chunk;
    return {};
}

}  // namespace kestrix::cli
