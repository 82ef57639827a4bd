#pragma once
// Compact optional values for records held by the hundred thousand (a year of orders).
//
// `OptionalText` is an optional string in 16 bytes (std::optional<std::string> takes 40): texts of up to
// 15 bytes are kept inline, longer ones in one heap block. `OptionalNumber` is an optional double in 8
// bytes (std::optional<double> takes 16), absent being NaN: it is for values where NaN means "none" anyway.
//
// Both read like std::optional: `has_value()`, `operator bool`, `*x`, `x->...`, `value()`, `value_or()`,
// `reset()`, comparison with values and with std::nullopt, and conversion to the std::optional they stand
// for. The difference: `*text` is a std::string_view (valid until the text is changed or destroyed), and
// `*number` is a double by value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrix {

class OptionalText {
public:
    static constexpr std::size_t inline_capacity = 15;

    OptionalText() noexcept { tag() = absent_tag; }
    OptionalText(std::nullopt_t) noexcept : OptionalText() {}
    OptionalText(std::string_view text) { assign(text); }
    OptionalText(const std::string& text) : OptionalText(std::string_view(text)) {}
    OptionalText(const char* text) : OptionalText(std::string_view(text)) {}
    OptionalText(const std::optional<std::string>& text) : OptionalText() {
        if (text) assign(*text);
    }
    OptionalText(const OptionalText& other) : OptionalText() {
        if (other) assign(*other);
    }
    OptionalText(OptionalText&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.tag() = absent_tag;
    }
    OptionalText& operator=(const OptionalText& other) {
        if (this != &other) {
            OptionalText copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    OptionalText& operator=(OptionalText&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.tag() = absent_tag;
        }
        return *this;
    }
    ~OptionalText() { release(); }

    bool has_value() const noexcept { return tag() != absent_tag; }
    explicit operator bool() const noexcept { return has_value(); }

    // The text; the value must be present.
    std::string_view operator*() const noexcept {
        if (tag() == heap_tag) return {heap_data(), heap_size()};
        return {reinterpret_cast<const char*>(bytes_), tag()};
    }
    // `text->size()` and the like, on the string_view.
    struct Arrow {
        std::string_view view;
        const std::string_view* operator->() const noexcept { return &view; }
    };
    Arrow operator->() const noexcept { return {**this}; }

    std::string_view value() const {
        if (!has_value()) throw std::bad_optional_access();
        return **this;
    }
    std::string value_or(std::string_view fallback) const { return std::string(has_value() ? **this : fallback); }

    void reset() noexcept {
        release();
        tag() = absent_tag;
    }
    // `text` may be a view of this value's own text.
    OptionalText& emplace(std::string_view text) { return *this = OptionalText(text); }

    operator std::optional<std::string>() const {
        if (!has_value()) return std::nullopt;
        return std::string(**this);
    }

    friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalText& a, std::string_view b) noexcept { return a.has_value() && *a == b; }
    friend bool operator==(const OptionalText& a, const std::string& b) noexcept {
        return a == std::string_view(b);
    }
    friend bool operator==(const OptionalText& a, const char* b) noexcept { return a == std::string_view(b); }
    friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept {
        return b ? a == std::string_view(*b) : !a.has_value();
    }

private:
    // Byte 15: the inline length (0-15), or one of the tags below. A heap text keeps its pointer in bytes 0-7
    // and its length in bytes 8-11.
    static constexpr unsigned char heap_tag = 0xFE;
    static constexpr unsigned char absent_tag = 0xFF;

    unsigned char& tag() noexcept { return bytes_[15]; }
    unsigned char tag() const noexcept { return bytes_[15]; }
    const char* heap_data() const noexcept {
        const char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::uint32_t heap_size() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, bytes_ + 8, sizeof n);
        return n;
    }
    // Stores `text` into an object that holds nothing on the heap.
    void assign(std::string_view text) {
        if (text.size() <= inline_capacity) {
            if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
            tag() = static_cast<unsigned char>(text.size());
            return;
        }
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("OptionalText: text too long");
        char* p = new char[text.size()];
        std::memcpy(p, text.data(), text.size());
        const auto n = static_cast<std::uint32_t>(text.size());
        std::memcpy(bytes_, &p, sizeof p);
        std::memcpy(bytes_ + 8, &n, sizeof n);
        tag() = heap_tag;
    }
    void release() noexcept {
        if (tag() == heap_tag) delete[] heap_data();
    }

    alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(OptionalText) == 16);

class OptionalNumber {
public:
    constexpr OptionalNumber() noexcept = default;
    constexpr OptionalNumber(std::nullopt_t) noexcept {}
    // NaN reads as absent.
    constexpr OptionalNumber(double value) noexcept : value_(value) {}
    constexpr OptionalNumber(const std::optional<double>& value) noexcept : value_(value ? *value : none) {}

    bool has_value() const noexcept { return !std::isnan(value_); }
    explicit operator bool() const noexcept { return has_value(); }
    // The number; the value must be present.
    double operator*() const noexcept { return value_; }
    double value() const {
        if (!has_value()) throw std::bad_optional_access();
        return value_;
    }
    double value_or(double fallback) const noexcept { return has_value() ? value_ : fallback; }
    void reset() noexcept { value_ = none; }
    OptionalNumber& emplace(double value) noexcept {
        value_ = value;
        return *this;
    }

    operator std::optional<double>() const noexcept {
        if (!has_value()) return std::nullopt;
        return value_;
    }

    friend bool operator==(const OptionalNumber& a, const OptionalNumber& b) noexcept {
        return a.has_value() == b.has_value() && (!a.has_value() || a.value_ == b.value_);
    }
    friend bool operator==(const OptionalNumber& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const OptionalNumber& a, double b) noexcept { return a.has_value() && a.value_ == b; }
    friend bool operator==(const OptionalNumber& a, const std::optional<double>& b) noexcept {
        return a == OptionalNumber(b);
    }

private:
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();
    double value_ = none;
};

static_assert(sizeof(OptionalNumber) == 8);

}  // namespace kestrix
