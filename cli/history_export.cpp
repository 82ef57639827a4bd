#include "cli/history_export.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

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

// The text being written, in a block of our own that goes to the stream once it holds 64 KB (`flush_if_full`,
// called where the writer may cut the text, at the end of a line or an element). The writer stores bytes
// straight into it through a pointer to the end of its text, after asking for room (`room`): the block
// grows when one line or element does not fit, so what is written since the last cut can still be dropped.
class OutputText {
public:
    static constexpr std::size_t block = std::size_t{64} << 10;

    explicit OutputText(std::ostream& out) : out_(out) { resize(2 * block); }
    OutputText(const OutputText&) = delete;
    OutputText& operator=(const OutputText&) = delete;

    // Where the text ends when nothing is stored yet.
    char* begin() { return data_.get(); }
    // `end` (the end of the text so far), with room for `n` more bytes after it; a new place if the block
    // had to grow.
    char* room(char* end, std::size_t n) {
        if (static_cast<std::size_t>(data_.get() + capacity_ - end) < n) [[unlikely]]
            end = grow(end, n);
        return end;
    }
    // Sends the text up to `end` to the stream when it is a block or longer; where the text ends after.
    char* flush_if_full(char* end) { return end - data_.get() >= static_cast<std::ptrdiff_t>(block) ? flush(end) : end; }
    char* flush(char* end) {
        out_.write(data_.get(), end - data_.get());
        return data_.get();
    }

private:
    char* grow(char* end, std::size_t n) {
        const auto used = static_cast<std::size_t>(end - data_.get());
        resize(std::max(2 * capacity_, used + n));
        return data_.get() + used;
    }
    void resize(std::size_t capacity) {
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (data_) std::memcpy(data.get(), data_.get(), capacity_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::ostream& out_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

constexpr std::uint64_t byte_ones = 0x0101010101010101, byte_highs = 0x8080808080808080;

// Nonzero when a byte of `x` is zero (exactly: the borrow only runs on above a byte that is zero).
constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - byte_ones) & ~x & byte_highs; }

// Whether a byte of `w` is a comma, a double quote or a line break: a byte that makes a CSV field quoted.
constexpr bool has_csv_special(std::uint64_t w) {
    return (has_zero_byte(w ^ (',' * byte_ones)) | has_zero_byte(w ^ ('"' * byte_ones)) |
            has_zero_byte(w ^ ('\r' * byte_ones)) | has_zero_byte(w ^ ('\n' * byte_ones))) != 0;
}
constexpr std::array<bool, 256> csv_special = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {',', '"', '\r', '\n'}) table[c] = true;
    return table;
}();

// The quoted form of a CSV field (see write_orders_csv), at `p` with room for 2 * size + 2 bytes; returns
// its end.
char* put_quoted_csv_field(char* p, std::string_view text) {
    *p++ = '"';
    for (char c : text) {
        *p++ = c;
        if (c == '"') *p++ = '"';
    }
    *p++ = '"';
    return p;
}

// A CSV field at `p`, with room for 2 * size + 2 bytes; returns its end. The text is copied eight bytes at a
// time while no byte of them needs the field quoted: the usual case, decided as it is copied.
char* put_csv_field(char* p, std::string_view text) {
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (has_csv_special(w)) return put_quoted_csv_field(p, text);
        std::memcpy(p + i, &w, 8);
    }
    if (i < n && n >= 8) {  // the last eight bytes, some of them checked already
        std::uint64_t w;
        std::memcpy(&w, s + n - 8, 8);
        if (has_csv_special(w)) return put_quoted_csv_field(p, text);
        std::memcpy(p + n - 8, &w, 8);
        i = n;
    }
    for (; i < n; ++i) {
        if (csv_special[static_cast<unsigned char>(s[i])]) return put_quoted_csv_field(p, text);
        p[i] = s[i];
    }
    return p + n;
}

// Writes `v` with `decimals` (1 to 4) digits after the point at `end` and moves `end` past it, when `v`
// scaled by 10^decimals is below 2^52 and not exactly half way between two integers; false (nothing
// written) otherwise. Exact in integers: `v` is M * 2^E (M below 2^53), so v * 10^d is M * 5^d (below
// 2^63) times 2^(E + d), and the rounded text is that number shifted, rounded to nearest by the bits
// shifted out.
template <int decimals>
bool append_scaled(char*& end, double v) {
    static constexpr std::uint64_t powers[] = {10, 100, 1'000, 10'000};
    static constexpr std::uint64_t fives[] = {5, 25, 125, 625};
    static_assert(decimals >= 1 && decimals <= 4);
    constexpr std::uint64_t power = powers[decimals - 1];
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

// The orders are written in time order, which is not the order they lie in memory in: each one read is a
// few cache misses (its record of seven lines, its time text and legs on the heap), which cost more than
// writing it. So the writers ask for an order's lines `prefetch_distance` orders ahead, and for the blocks
// its record points to half as far ahead, when the record has come in.
constexpr std::size_t prefetch_distance = 16;

void prefetch_record(const Order& o) {
    const auto* bytes = reinterpret_cast<const char*>(&o);
    for (std::size_t at = 0; at < sizeof(Order); at += 64) __builtin_prefetch(bytes + at);
    __builtin_prefetch(bytes + sizeof(Order) - 1);
}

void prefetch_blocks(const Order& o) {
    if (o.transactionTime) __builtin_prefetch(o.transactionTime->data());
    if (o.issueTime) __builtin_prefetch(o.issueTime->data());
    if (o.legs && !o.legs->empty()) __builtin_prefetch(o.legs->data());
}

void prefetch_ahead(const std::vector<const Order*>& orders, std::size_t i) {
    if (i + prefetch_distance < orders.size()) prefetch_record(*orders[i + prefetch_distance]);
    if (i + prefetch_distance / 2 < orders.size()) prefetch_blocks(*orders[i + prefetch_distance / 2]);
}

// The most bytes put_fixed writes: DBL_MAX has 309 digits before the point.
constexpr std::size_t fixed_room = 400;

// Writes `v` with `decimals` (1 to 4) digits after the point at `p` (room for fixed_room bytes) and returns
// its end: the text fmt's "{:.Nf}" gives (the exact binary value rounded to nearest, ties to even). Whole
// numbers below 2^53, the usual quantities, are written from their integer; the rest goes through
// std::to_chars, which rounds the same way.
template <int decimals>
char* put_fixed(char* p, double v) {
    const double magnitude = std::fabs(v);
    if (magnitude < 9007199254740992.0 && static_cast<double>(static_cast<std::uint64_t>(magnitude)) == magnitude) {
        if (std::signbit(v)) *p++ = '-';
        p = std::to_chars(p, p + 20, static_cast<std::uint64_t>(magnitude)).ptr;
        *p++ = '.';
        return std::fill_n(p, decimals, '0');
    }
    char* end = p;
    if (append_scaled<decimals>(end, v)) return end;
    return std::to_chars(p, p + fixed_room, v, std::chars_format::fixed, decimals).ptr;
}

template <int decimals>
char* put_fixed(char* p, const OptionalNumber& v) {
    return v ? put_fixed<decimals>(p, *v) : p;
}

}  // namespace

std::string_view time_key(const Order& order) {
    // Presence decides, not content: a transactionTime that is present but empty still wins over
    // issueTime.
    if (order.transactionTime) return *order.transactionTime;
    if (order.issueTime) return *order.issueTime;
    return {};
}

namespace {

// The first bytes of a time key that the sort orders by, zero-padded: a whole time text such as
// 2024-03-15T12:34:56.789Z.
constexpr std::size_t prefix_bytes = 24;
using Prefix = std::array<unsigned char, prefix_bytes>;

Prefix key_prefix(std::string_view key) {
    Prefix bytes{};
    if (!key.empty()) std::memcpy(bytes.data(), key.data(), std::min(key.size(), prefix_bytes));
    return bytes;
}

std::uint32_t key_size(std::string_view key) {  // longer keys count as 2^32 - 1 bytes long here
    return static_cast<std::uint32_t>(std::min<std::size_t>(key.size(), std::numeric_limits<std::uint32_t>::max()));
}

using Counts = std::vector<std::array<std::uint32_t, 256>>;

// Sorts `entries` stably by their digits, the least significant (0) first: one pass per digit, left out
// when every entry has the same one. `counts[d][v]`: the entries whose digit d is v.
template <class Entry, class Digit>
void radix_sort(std::vector<Entry>& entries, const Counts& counts, Digit digit) {
    const std::size_t n = entries.size();
    std::vector<Entry> spare;
    for (std::size_t d = 0; d < counts.size() && n > 1; ++d) {
        const auto& count = counts[d];
        if (count[digit(entries[0], d)] == n) continue;  // every entry has this digit
        std::array<std::uint32_t, 256> next;
        std::uint32_t at = 0;
        for (std::size_t v = 0; v < 256; ++v) {
            next[v] = at;
            at += count[v];
        }
        spare.resize(n);
        for (const Entry& e : entries) spare[next[digit(e, d)]++] = e;
        entries.swap(spare);
    }
}

// The orders of `entries`, sorted by their prefixes, with the runs of entries alike in all 24 bytes sorted
// as texts where they can differ (one longer than 24 bytes, or of different lengths), stably.
template <class Entry, class Same>
std::vector<const Order*> sorted_orders(std::vector<Entry>& entries, const std::vector<Order>& orders, Same same) {
    const std::size_t n = entries.size();
    for (std::size_t from = 0; from < n;) {
        std::size_t to = from + 1;
        bool alike = entries[from].size <= prefix_bytes;  // equal prefixes and sizes up to 24: equal keys
        for (; to < n && same(entries[from], entries[to]); ++to) alike = alike && entries[to].size == entries[from].size;
        // std::string_view compares through char_traits<char>, which orders bytes as unsigned values.
        if (!alike && to - from > 1)
            std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(from),
                             entries.begin() + static_cast<std::ptrdiff_t>(to), [&](const Entry& a, const Entry& b) {
                                 return time_key(orders[a.index]) < time_key(orders[b.index]);
                             });
        from = to;
    }
    std::vector<const Order*> sorted;
    sorted.reserve(n);
    for (const Entry& e : entries) sorted.push_back(&orders[e.index]);
    return sorted;
}

}  // namespace

std::vector<const Order*> sorted_by_time_key(const std::vector<Order>& orders) {
    // The keys' first 24 bytes are sorted as their bytes by a stable least-significant-first radix sort, so
    // equal keys keep their position; keys alike in those 24 are then sorted as texts (sorted_orders).
    // Most byte positions hold few values (a month of times: 13 positions hold one, the rest at most ten
    // digits): each position's bytes are replaced by their rank among the values it holds, and when those
    // ranks fit in 64 bits together, most significant position first, the sort is of one number per key
    // (16 bytes an entry, a pass per 8 bits of it). Otherwise it is of the 24 bytes themselves, as three
    // big-endian numbers (32 bytes an entry, a pass per byte position where the keys differ).
    const std::size_t n = orders.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("sorted_by_time_key: too many orders");
    if (n < 2) return n == 0 ? std::vector<const Order*>{} : std::vector<const Order*>{&orders[0]};
    Counts bytes(prefix_bytes);  // bytes[b][v]: the keys whose byte b is v
    for (const Order& o : orders) {
        const Prefix key = key_prefix(time_key(o));
        for (std::size_t b = 0; b < prefix_bytes; ++b) ++bytes[b][key[b]];
    }
    std::array<std::array<std::uint8_t, 256>, prefix_bytes> rank{};
    std::array<int, prefix_bytes> shift{};
    int bits = 0;
    for (std::size_t b = 0; b < prefix_bytes; ++b) {
        int values = 0;
        for (std::size_t v = 0; v < 256; ++v)
            if (bytes[b][v] != 0) rank[b][v] = static_cast<std::uint8_t>(values++);
        shift[b] = std::bit_width(static_cast<unsigned>(std::max(values, 1) - 1));  // its width, for now
        bits += shift[b];
    }
    if (bits <= 64) {
        struct Entry {
            std::uint64_t key;
            std::uint32_t index;
            std::uint32_t size;
        };
        for (int b = prefix_bytes, low = 0; b-- > 0;) {  // the widths become shifts, the last position lowest
            const int width = shift[static_cast<std::size_t>(b)];
            shift[static_cast<std::size_t>(b)] = low;
            low += width;
        }
        std::array<std::size_t, prefix_bytes> varying;  // the positions whose bytes differ
        std::size_t varying_count = 0;
        for (std::size_t b = 0; b < prefix_bytes; ++b)
            if (bytes[b][key_prefix(time_key(orders[0]))[b]] != n) varying[varying_count++] = b;
        const std::size_t digits = (static_cast<std::size_t>(bits) + 7) / 8;
        Counts counts(digits);
        std::vector<Entry> entries(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view key = time_key(orders[i]);
            const Prefix prefix = key_prefix(key);
            std::uint64_t packed = 0;
            for (std::size_t k = 0; k < varying_count; ++k) {
                const std::size_t b = varying[k];
                packed |= std::uint64_t{rank[b][prefix[b]]} << shift[b];
            }
            entries[i] = {packed, static_cast<std::uint32_t>(i), key_size(key)};
            for (std::size_t d = 0; d < digits; ++d) ++counts[d][(packed >> (8 * d)) & 0xFF];
        }
        radix_sort(entries, counts, [](const Entry& e, std::size_t d) { return (e.key >> (8 * d)) & 0xFF; });
        return sorted_orders(entries, orders, [](const Entry& a, const Entry& b) { return a.key == b.key; });
    }
    struct Entry {
        std::uint64_t prefix[3];  // big-endian: compared as numbers, they order as the bytes do
        std::uint32_t index;
        std::uint32_t size;
    };
    std::vector<Entry> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = time_key(orders[i]);
        const Prefix prefix = key_prefix(key);
        Entry& e = entries[i];
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint64_t w;
            std::memcpy(&w, prefix.data() + 8 * k, 8);
            e.prefix[k] = std::endian::native == std::endian::little ? std::byteswap(w) : w;
        }
        e.index = static_cast<std::uint32_t>(i);
        e.size = key_size(key);
    }
    std::reverse(bytes.begin(), bytes.end());  // digit d is byte position 23 - d
    radix_sort(entries, bytes, [](const Entry& e, std::size_t d) {
        const std::size_t b = prefix_bytes - 1 - d;
        return static_cast<unsigned char>(e.prefix[b / 8] >> (56 - 8 * (b % 8)));
    });
    return sorted_orders(entries, orders, [](const Entry& a, const Entry& b) {
        return a.prefix[0] == b.prefix[0] && a.prefix[1] == b.prefix[1] && a.prefix[2] == b.prefix[2];
    });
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
    std::string field(2 * value.size() + 2, '\0');
    field.resize(static_cast<std::size_t>(put_csv_field(field.data(), value) - field.data()));
    return field;
}

void write_orders_csv(const std::vector<const Order*>& orders, std::ostream& out) {
    // Each line is stored straight into the block, field by field: no format string to read again and no
    // text of its own per field.
    constexpr std::string_view header =
        "time,symbol,side,type,status,qty,limit_price,fill_price,filled_qty,tif,order_chain_id\n";
    OutputText text(out);
    char* p = std::copy(header.begin(), header.end(), text.room(text.begin(), header.size()));
    const auto field = [&](std::string_view value, char after) {
        p = put_csv_field(text.room(p, 2 * value.size() + 3), value);
        *p++ = after;
    };
    const auto optional_field = [&](const OptionalText& value, char after) {
        field(value ? *value : std::string_view(), after);
    };
    for (std::size_t i = 0; i < orders.size(); ++i) {
        prefetch_ahead(orders, i);
        const Order* o = orders[i];
        field(time_key(*o), ',');
        optional_field(o->instrument, ',');
        optional_field(o->side, ',');
        optional_field(o->type, ',');
        optional_field(o->status, ',');
        p = text.room(p, 4 * fixed_room + 4);
        p = put_fixed<1>(p, o->quantity);
        *p++ = ',';
        p = put_fixed<4>(p, o->limitPrice);
        *p++ = ',';
        p = put_fixed<4>(p, o->averagePrice);
        *p++ = ',';
        p = put_fixed<1>(p, o->filledQuantity);
        *p++ = ',';
        optional_field(o->tif ? o->tif : o->timeInForce, ',');
        optional_field(o->orderChainId, '\n');
        p = text.flush_if_full(p);
    }
    text.flush(p);
}

namespace {

// A fixed text stored at once: up to 64 bytes by one copy of all 64 (the room asked for covers them).
class Piece {
public:
    Piece() = default;
    explicit Piece(std::string_view text) : size_(text.size()), text_(text) {
        std::copy_n(text.data(), std::min(text.size(), bytes_.size()), bytes_.data());
    }
    std::size_t room() const { return std::max(size_, bytes_.size()); }
    // Stores the text at `p`, which has room() bytes of room; returns its end.
    [[gnu::always_inline]] char* put(char* p) const {
        if (size_ <= bytes_.size()) [[likely]]
            std::memcpy(p, bytes_.data(), bytes_.size());
        else
            std::memcpy(p, text_.data(), size_);
        return p + size_;
    }

private:
    std::array<char, 64> bytes_{};
    std::size_t size_ = 0;
    std::string text_;
};

// What a JsonTextWriter at `level` writes from where `steps` mark (the text's size they return) to the
// end: the separators and indents of one position, made by the writer itself so that they are its bytes.
template <class Steps>
std::string writer_text(int level, Steps steps) {
    std::string text;
    JsonTextWriter writer(text, 2, level);
    const std::size_t from = steps(writer, text);
    return text.substr(from);
}

// The bytes a JSON string holds as they are: printable ASCII but the double quote and the backslash.
constexpr std::array<bool, 256> plain_json_byte = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();
constexpr bool plain_json_word(std::uint64_t w) {
    return ((w & byte_highs) | has_zero_byte(w & (0xE0 * byte_ones)) | has_zero_byte(w ^ ('"' * byte_ones)) |
            has_zero_byte(w ^ ('\\' * byte_ones))) == 0;
}

// A JSON string of the bytes a JSON string holds as they are (printable ASCII but the double quote and the
// backslash), stored at `p` with room for size + 2 bytes and copied eight bytes at a time as they are
// checked; null when another byte needs an escape or a UTF-8 check.
char* put_plain_json_string(char* p, std::string_view text) {
    const char* s = text.data();
    const std::size_t n = text.size();
    char* q = p + 1;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (!plain_json_word(w)) return nullptr;
        std::memcpy(q + i, &w, 8);
    }
    if (i < n && n >= 8) {  // the last eight bytes, some of them checked already
        std::uint64_t w;
        std::memcpy(&w, s + n - 8, 8);
        if (!plain_json_word(w)) return nullptr;
        std::memcpy(q + n - 8, &w, 8);
        i = n;
    }
    for (; i < n; ++i) {
        if (!plain_json_byte[static_cast<unsigned char>(s[i])]) return nullptr;
        q[i] = s[i];
    }
    *p = '"';
    q[n] = '"';
    return q + n + 1;
}

// The texts of the numbers written last, by their bits: a leg repeats its order's price and quantity, and
// the shortest form of a fraction costs a few hundred instructions.
class NumberTexts {
public:
    // put_json_number(p, v), `p` having room for json_number_room bytes.
    char* put(char* p, double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        Entry& e = entries_[(bits * 0x9E3779B97F4A7C15) >> 56];
        if (e.size == 0 || e.bits != bits) {
            e.size = static_cast<std::size_t>(put_json_number(e.text.data(), v) - e.text.data());
            e.bits = bits;
        }
        std::memcpy(p, e.text.data(), e.text.size());
        return p + e.size;
    }

private:
    struct Entry {
        std::uint64_t bits = 0;
        std::size_t size = 0;  // none yet
        std::array<char, json_number_room> text;
    };
    std::array<Entry, 256> entries_{};
};

// What writing one array of records carries along: the first error, and the numbers' texts.
struct JsonState {
    std::optional<Error> error;
    NumberTexts numbers;
};

template <class T> struct is_record_list : std::false_type {};
template <JsonRecord R> struct is_record_list<std::vector<R>> : std::true_type { using record = R; };
template <JsonRecord R> struct is_record_list<std::optional<std::vector<R>>> : std::true_type { using record = R; };

template <JsonRecord T>
class RecordText;
template <JsonRecord R>
struct RecordListText;

// The layout of a member's value when it is a list of records, `int` (none) otherwise.
template <class M> struct list_text { using type = int; };
template <JsonRecord R> struct list_text<std::vector<R>> { using type = std::unique_ptr<RecordListText<R>>; };
template <JsonRecord R> struct list_text<std::optional<std::vector<R>>> { using type = std::unique_ptr<RecordListText<R>>; };

// The indented JSON text of records of type T at one nesting level (order_to_json's form at two blanks per
// level, moved in), with the texts around the values made once for that level by a JsonTextWriter: the
// comma, line break, indent and quoted key before each member's value, and the closing brace. A member
// that is a list of records is laid out the same way one level further in. The values the record fields of
// the orders hold (texts, numbers, whole numbers, booleans, each optional) are stored straight as the codecs
// of their fields write them; any other value, and a text with a byte to escape or check, is written by
// its field's codec through a JsonTextWriter. The bytes are those of write_json_text.
template <JsonRecord T>
class RecordText {
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(JsonFields<T>::fields)>>;

public:
    explicit RecordText(int level) : level_(level) {
        std::string_view last_key;
        for_each_field([&]<std::size_t I>(const auto& f) {
            if (!f.is_written) return;
            const std::string key = writer_text(level, [&](JsonTextWriter& w, std::string& text) {
                w.begin_object();
                if (written_ > 0) {
                    w.key(last_key);
                    w.null();
                }
                const std::size_t from = text.size();
                w.key(f.key);
                return from;
            });
            keys_[I] = Piece(key);
            keys_null_[I] = Piece(key + "null");
            last_key = f.key;
            ++written_;
        });
        close_ = Piece(writer_text(level, [&](JsonTextWriter& w, std::string& text) {
            w.begin_object();
            w.key(last_key);
            w.null();
            const std::size_t from = text.size();
            w.end_object();
            return from;
        }));
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if constexpr (laid_out_list<I>)
                        std::get<I>(lists_) =
                            std::make_unique<RecordListText<typename is_record_list<member_t<I>>::record>>(level + 1);
                }(),
                ...);
        }(std::make_index_sequence<count>{});
    }

    // Stores `value`'s text at `p` (the end of `text`) and returns its end; null, with the codec's error in
    // `state.error`, when a value cannot be written (text that is not UTF-8).
    char* write(const T& value, OutputText& text, char* p, JsonState& state) const {
        if (written_ == 0) return through_writer(level_, text, p, state, [&](JsonTextWriter& w) { write_json_text(value, w); });
        p = text.room(p, 1);
        *p++ = '{';
        for_each_field([&]<std::size_t I>(const auto& f) {
            if (p == nullptr || !f.is_written) return;
            if constexpr (absent_as_null<I>) {
                if (!(value.*(f.member))) {  // the key and null, as one text
                    p = keys_null_[I].put(text.room(p, keys_null_[I].room()));
                    return;
                }
            }
            p = keys_[I].put(text.room(p, keys_[I].room()));
            p = write_value<I>(f, value.*(f.member), text, p, state);
        });
        if (p != nullptr) p = close_.put(text.room(p, close_.room()));
        return p;
    }

private:
    template <class F>
    static void for_each_field(F&& visit) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (visit.template operator()<I>(std::get<I>(JsonFields<T>::fields)), ...);
        }(std::make_index_sequence<count>{});
    }

    template <std::size_t I>
    using member_t = std::remove_cvref_t<decltype(std::declval<const T&>().*(std::get<I>(JsonFields<T>::fields).member))>;
    template <std::size_t I>
    using codec_t = std::remove_cvref_t<decltype(std::get<I>(JsonFields<T>::fields).codec)>;
    template <std::size_t I>
    static constexpr bool laid_out_list = std::is_same_v<codec_t<I>, Plain> && is_record_list<member_t<I>>::value;
    // Whether the field is written null exactly when its member is absent (as write_value writes it).
    template <std::size_t I>
    static constexpr bool absent_as_null =
        (std::is_same_v<member_t<I>, OptionalText> &&
         (std::is_same_v<codec_t<I>, Plain> || std::is_same_v<codec_t<I>, StringOrNumber>)) ||
        (std::is_same_v<member_t<I>, OptionalNumber> && std::is_same_v<codec_t<I>, NanAsNone>) ||
        ((std::is_same_v<member_t<I>, std::optional<std::int64_t>> || std::is_same_v<member_t<I>, std::optional<bool>> ||
          (laid_out_list<I> && json_detail::is_optional<member_t<I>>::value)) &&
         std::is_same_v<codec_t<I>, Plain>);
    template <std::size_t I>
    using list_slot = std::conditional_t<laid_out_list<I>, typename list_text<member_t<I>>::type, int>;
    template <class Seq> struct lists_of;
    template <std::size_t... I>
    struct lists_of<std::index_sequence<I...>> {
        using type = std::tuple<list_slot<I>...>;
    };

    // What `write` gives to a JsonTextWriter at `level` (an appended string), stored at `p`.
    template <class Write>
    static char* through_writer(int level, OutputText& text, char* p, JsonState& state, Write write) {
        std::string written;
        JsonTextWriter writer(written, 2, level);
        write(writer);
        if (!writer.ok()) {
            state.error = writer.error();
            return nullptr;
        }
        return std::copy(written.begin(), written.end(), text.room(p, written.size()));
    }

    template <std::size_t I, class F, class M>
    char* write_value(const F& f, const M& member, OutputText& text, char* p, JsonState& state) const {
        using Codec = codec_t<I>;
        constexpr std::string_view null = "null";
        if constexpr (laid_out_list<I>) {
            const std::vector<typename is_record_list<M>::record>* items = nullptr;
            if constexpr (json_detail::is_optional<M>::value) {
                if (!member) return std::copy(null.begin(), null.end(), text.room(p, null.size()));
                items = &*member;
            } else {
                items = &member;
            }
            p = text.room(p, 2);
            if (items->empty()) return std::copy_n("[]", 2, p);
            *p++ = '[';
            const auto& list = *std::get<I>(lists_);
            for (std::size_t k = 0; k < items->size() && p != nullptr; ++k) {
                const Piece& before = k == 0 ? list.first : list.next;
                p = list.element.write((*items)[k], text, before.put(text.room(p, before.room())), state);
            }
            return p == nullptr ? p : list.close.put(text.room(p, list.close.room()));
        } else if constexpr (std::is_same_v<M, OptionalText> &&
                             (std::is_same_v<Codec, Plain> || std::is_same_v<Codec, StringOrNumber>)) {
            // Plain and string_or_number both write a present text as a string, an absent one as null.
            if (!member) return std::copy(null.begin(), null.end(), text.room(p, null.size()));
            const std::string_view value = *member;
            p = text.room(p, value.size() + 2);
            if (char* end = put_plain_json_string(p, value)) return end;
        } else if constexpr (std::is_same_v<M, OptionalNumber> && std::is_same_v<Codec, NanAsNone>) {
            return state.numbers.put(text.room(p, json_number_room), member ? *member : std::nan(""));
        } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>> && std::is_same_v<Codec, Plain>) {
            if (!member) return std::copy(null.begin(), null.end(), text.room(p, null.size()));
            p = text.room(p, 24);
            return std::to_chars(p, p + 24, *member).ptr;
        } else if constexpr (std::is_same_v<M, std::optional<bool>> && std::is_same_v<Codec, Plain>) {
            const std::string_view word = !member ? null : *member ? "true" : "false";
            return std::copy(word.begin(), word.end(), text.room(p, word.size()));
        }
        return through_writer(level_ + 1, text, p, state, [&](JsonTextWriter& w) { f.codec.write(w, member); });
    }

    int level_;
    std::size_t written_ = 0;
    std::array<Piece, count> keys_, keys_null_;
    Piece close_;
    typename lists_of<std::make_index_sequence<count>>::type lists_;
};

// A list of records as a member's value at `level`: the texts before its first element, between two
// elements and before its closing bracket.
template <JsonRecord R>
struct RecordListText {
    explicit RecordListText(int level) : element(level + 1) {
        // The writer's text of a list of two nulls, cut around them.
        const std::string two = writer_text(level, [](JsonTextWriter& w, std::string&) {
            w.begin_array();
            w.null();
            w.null();
            w.end_array();
            return std::size_t{0};
        });
        const std::size_t one = two.find("null"), other = two.find("null", one + 4);
        first = Piece(std::string_view(two).substr(1, one - 1));
        next = Piece(std::string_view(two).substr(one + 4, other - one - 4));
        close = Piece(std::string_view(two).substr(other + 4));
    }
    RecordText<R> element;
    Piece first, next, close;
};

}  // namespace

Status write_orders_json(const std::vector<const Order*>& orders, std::ostream& out) {
    if (orders.empty()) {
        out << "[]\n";
        return {};
    }
    // Each order is stored straight into the block as the array's element, one level in, which is the
    // shared order form (order_to_json) indented one level further. The block is cut only between orders,
    // so that the text ends with the last order written whole when one cannot be written.
    static const RecordText<Order> order_text(1);
    OutputText text(out);
    char* p = std::copy_n("[\n", 2, text.room(text.begin(), 2));
    auto state = std::make_unique<JsonState>();
    for (std::size_t i = 0; i < orders.size(); ++i) {
        prefetch_ahead(orders, i);
        const std::ptrdiff_t start = p - text.begin();  // the block may move as it grows
        char* element = order_text.write(*orders[i], text, std::copy_n("  ", 2, text.room(p, 2)), *state);
        if (element == nullptr) {
            text.flush(text.begin() + start);
            return fail(*state->error);
        }
        p = text.room(element, 2);
        p = i + 1 < orders.size() ? std::copy_n(",\n", 2, p) : std::copy_n("\n", 1, p);
        p = text.flush_if_full(p);
    }
    text.flush(std::copy_n("]\n", 2, text.room(p, 2)));
    return {};
}

}  // namespace kestrix::cli
