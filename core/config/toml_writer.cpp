#include "core/config/toml_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace kestrix {

std::string toml_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // Other control characters (and DEL) are not allowed raw in a basic string.
                if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{:04X}", u);
                else out += c;
        }
    }
    out += '"';
    return out;
}

std::string toml_float(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, ec == std::errc{} ? end : buf);
    // TOML needs a fraction or an exponent to read the number as a float.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    // An exponent without a fraction ("1e+20") is valid TOML; a leading "+" in the exponent is too.
    return out;
}

std::string write_config_toml(const Config& config) {
    std::string out;
    auto line = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += " = ";
        out += value;
        out += '\n';
    };

    // Root keys must precede the first table header.
    if (config.theme) line("theme", toml_string(*config.theme));
    // An empty list cannot be written as [[hotkeys]] blocks; it must stay empty rather than go missing
    // (a missing key means the built-in bindings).
    if (config.hotkeys.empty()) line("hotkeys", "[]");
    if (!out.empty()) out += '\n';

    const BrokerConfig& b = config.broker;
    out += "[broker]\n";
    line("broker_type", toml_string(broker_type_key(b.broker_type)));
    line("base_url", toml_string(b.base_url));
    if (b.gateway_address) line("gateway_address", toml_string(*b.gateway_address));
    if (b.client_id) line("client_id", fmt::format("{}", *b.client_id));

    out += "\n[account]\n";
    if (config.account.id) line("id", toml_string(*config.account.id));
    line("allow_live", config.account.allow_live ? "true" : "false");

    out += "\n[tui]\n";
    line("refresh_ms", fmt::format("{}", config.tui.refresh_ms));
    if (config.tui.debug_log) line("debug_log", toml_string(*config.tui.debug_log));
    if (config.tui.client_id) line("client_id", fmt::format("{}", *config.tui.client_id));
    if (config.tui.esc_timeout_ms) line("esc_timeout_ms", fmt::format("{}", *config.tui.esc_timeout_ms));
    if (config.tui.max_order_quantity) line("max_order_quantity", toml_float(*config.tui.max_order_quantity));
    if (config.tui.max_order_value) line("max_order_value", toml_float(*config.tui.max_order_value));
    if (config.tui.max_price_deviation) line("max_price_deviation", toml_float(*config.tui.max_price_deviation));
    if (config.tui.max_quote_age_ms) line("max_quote_age_ms", fmt::format("{}", *config.tui.max_quote_age_ms));
    if (config.tui.debounce_ms) line("debounce_ms", fmt::format("{}", *config.tui.debounce_ms));

    if (config.session != SessionConfig{}) {
        out += "\n[session]\n";
        line("idle_minutes", fmt::format("{}", config.session.idle_minutes));
        if (config.session.client_id) line("client_id", fmt::format("{}", *config.session.client_id));
    }

    for (const HotkeyBinding& h : config.hotkeys) {
        out += "\n[[hotkeys]]\n";
        line("key", toml_string(h.key));
        line("action", toml_string(h.action));
        if (h.quantity) line("quantity", toml_float(*h.quantity));
        if (h.price_offset) line("price_offset", toml_float(*h.price_offset));
    }
    return out;
}

}  // namespace kestrix
