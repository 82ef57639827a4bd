#include "cli/history_export.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/domain/records_json.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {
namespace {

std::string_view text_or(const OptionalText& v, std::string_view fallback) { return v ? *v : fallback; }

std::string fixed_or(const OptionalNumber& v, int decimals, std::string_view fallback) {
    if (!v) return std::string(fallback);
    return fmt::format("{:.{}f}", *v, decimals);
}

// Whether a field holding `text` has to be quoted: a comma, a double quote or a line break in it. A loop of
// its own, as find_first_of looks each byte up in the set through memchr.
bool needs_quotes(std::string_view text) {
    for (char c : text)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

// Appends `text` as one CSV field (see write_orders_csv).
void append_csv_field(std::string& out, std::string_view text) {
    if (!needs_quotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (std::size_t from = 0;;) {
        const std::size_t quote = text.find('"', from);
        if (quote == std::string_view::npos) {
            out.append(text.substr(from));
            break;
        }
        out.append(text.substr(from, quote + 1 - from));
        out.push_back('"');
        from = quote + 1;
    }
    out.push_back('"');
}

void append_csv_field(std::string& out, const OptionalText& text) {
    if (text) append_csv_field(out, *text);
}

// Writes `v` with `decimals` (1 to 4) digits after the point at `end` and moves `end` past it, when `v`
// scaled by 10^decimals is below 2^52 and not exactly half way between two integers; false (nothing
// written) otherwise. Exact in integers: `v` is M * 2^E (M below 2^53), so v * 10^d is M * 5^d (below
// 2^63) times 2^(E + d), and the rounded text is that number shifted, rounded to nearest by the bits
// shifted out.
bool append_scaled(char*& end, double v, int decimals) {
    static constexpr std::uint64_t powers[] = {10, 100, 1'000, 10'000};
    static constexpr std::uint64_t fives[] = {5, 25, 125, 625};
    if (decimals < 1 || decimals > 4) return false;
    const std::uint64_t power = powers[decimals - 1];
    const double magnitude = std::fabs(v);
    if (!(magnitude < 4503599627370496.0 / static_cast<double>(power))) return false;  // 2^52; NaN fails too
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;  // a subnormal's
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    const std::uint64_t x = mantissa * fives[decimals - 1];
    const int shift = -(exponent + decimals);
    std::uint64_t scaled = 0;
    if (shift <= 0) {
        scaled = x << -shift;  // a whole number below 2^53
    } else if (shift < 64) {
        const std::uint64_t rest = x & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest == half) return false;  // a tie: rounded to even by to_chars
        scaled = (x >> shift) + (rest > half ? 1 : 0);
    }  // else below one half: 0
    if (std::signbit(v)) *end++ = '-';
    end = std::to_chars(end, end + 20, scaled / power).ptr;
    *end++ = '.';
    std::uint64_t fraction = scaled % power;
    for (int d = decimals - 1; d >= 0; --d, fraction /= 10) end[d] = static_cast<char>('0' + fraction % 10);
    end += decimals;
    return true;
}

// Appends `v` with `decimals` digits after the point, the text fmt's "{:.Nf}" gives (the exact binary value
// rounded to nearest, ties to even). Whole numbers below 2^53, the usual quantities, are written from their
// integer; the rest goes through std::to_chars, which rounds the same way.
void append_fixed(std::string& out, double v, int decimals) {
    char buf[400];  // DBL_MAX has 309 digits before the point
    char* end = buf;
    const double magnitude = std::fabs(v);
    if (magnitude < 9007199254740992.0 && magnitude == std::floor(magnitude)) {
        if (std::signbit(v)) *end++ = '-';
        end = std::to_chars(end, buf + sizeof buf, static_cast<std::uint64_t>(magnitude)).ptr;
        if (decimals > 0) {
            *end++ = '.';
            end = std::fill_n(end, decimals, '0');
        }
    } else if (!append_scaled(end, v, decimals)) {
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals).ptr;
    }
    out.append(buf, end);
}

void append_fixed(std::string& out, const OptionalNumber& v, int decimals) {
    if (v) append_fixed(out, *v, decimals);
}

}  // namespace

std::string_view time_key(const Order& order) {
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

std::vector<const Order*> sorted_by_time_key(const std::vector<Order>& orders) {
    // Each key's first 24 bytes (a whole time text such as 2024-03-15T12:34:56.789Z) are loaded as three
    // big-endian numbers, zero-padded: comparing those orders keys as their bytes do, wherever they differ
    // within them, without a trip to the text. Only keys alike in all 24 are compared as texts, in one
    // buffer side by side; equal keys keep their order by their position, as a stable sort does.
    constexpr std::size_t prefix_bytes = 24;
    struct Entry {
        std::uint64_t prefix[3];
        std::size_t offset;
        std::size_t size;
        std::size_t index;
    };
    std::string keys;
    std::vector<Entry> entries;
    entries.reserve(orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const std::string_view key = time_key(orders[i]);
        Entry e{{0, 0, 0}, keys.size(), key.size(), i};
        for (std::size_t b = 0; b < prefix_bytes && b < key.size(); ++b)
            e.prefix[b / 8] |= std::uint64_t{static_cast<unsigned char>(key[b])} << (56 - 8 * (b % 8));
        entries.push_back(e);
        keys.append(key);
    }
    const std::string_view all(keys);
    // std::string_view compares through char_traits<char>, which orders bytes as unsigned values.
    std::sort(entries.begin(), entries.end(), [all](const Entry& a, const Entry& b) {
        for (int k = 0; k < 3; ++k)
            if (a.prefix[k] != b.prefix[k]) return a.prefix[k] < b.prefix[k];
        const int by_text = all.substr(a.offset, a.size).compare(all.substr(b.offset, b.size));
        return by_text != 0 ? by_text < 0 : a.index < b.index;
    });
    std::vector<const Order*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& e : entries) sorted.push_back(&orders[e.index]);
    return sorted;
}

void write_orders_table(const std::vector<const Order*>& orders, std::ostream& out) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "{:<20} {:<8} {:>6} {:>8} {:>8} {:>10} {:>10} {:>8} {:>10}\n", "Time",
                   "Symbol", "Side", "Type", "Qty", "Limit", "Fill", "Filled", "Status");
    buf.append(std::string_view(std::string(96, '-') + "\n"));
    for (const Order* o : orders) {
        std::string_view time = (o->transactionTime || o->issueTime) ? truncate_chars(time_key(*o), 19) : "--";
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
    std::string field;
    append_csv_field(field, value);
    return field;
}

void write_orders_csv(const std::vector<const Order*>& orders, std::ostream& out) {
    // Each line is appended straight to the chunk, field by field: no format string to read again and no
    // text of its own per field.
    std::string chunk = "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    chunk.reserve((1 << 16) + 4096);
    for (const Order* o : orders) {
        append_csv_field(chunk, time_key(*o));
        chunk.push_back(',');
        append_csv_field(chunk, o->instrument);
        chunk.push_back(',');
        append_csv_field(chunk, o->side);
        chunk.push_back(',');
        append_csv_field(chunk, o->type);
        chunk.push_back(',');
        append_csv_field(chunk, o->status);
        chunk.push_back(',');
        append_fixed(chunk, o->quantity, 1);
        chunk.push_back(',');
        append_fixed(chunk, o->limitPrice, 4);
        chunk.push_back(',');
        append_fixed(chunk, o->averagePrice, 4);
        chunk.push_back(',');
        append_fixed(chunk, o->filledQuantity, 1);
        chunk.push_back(',');
        append_csv_field(chunk, o->tif ? o->tif : o->timeInForce);
        chunk.push_back(',');
        append_csv_field(chunk, o->orderChainId);
        chunk.push_back('\n');
        if (chunk.size() > (1 << 16)) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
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
