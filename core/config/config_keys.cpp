/*
 * Compares the keys of a TOML document with a fixed list for each table and collects those not on
 * it. `unknown_config_keys` parses the text, then passes the root, the four plain tables and each
 * `[[hotkeys]]` entry to `unknown_in`, which looks up the list for that kind of table and appends
 * to one shared result. A value of the wrong type, such as `broker = 3`, is passed over without a
 * report, since only its key is compared here.
 */
#include "core/config/config_keys.hpp"

#include <exception>

#include <fmt/format.h>
// As in config.cpp: the parser's assertions stay off, malformed input is an ordinary parse error.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "core/util/text.hpp"

namespace kestrix {
namespace {

// Every key Config::parse reads, by table ("" the root, "hotkeys" each [[hotkeys]] entry).
struct TableKeys {
    std::string_view table;
    std::vector<std::string_view> keys;
};

// Must change together with `Config::parse`: a key read there but not listed here would be
// reported as unknown although it takes effect. The views point at string literals, so the
// references handed out stay valid.
const std::vector<TableKeys>& known_keys() {
    static const std::vector<TableKeys> keys = {
        {"", {"broker", "account", "tui", "session", "hotkeys", "theme"}},
        {"broker", {"broker_type", "base_url", "gateway_address", "client_id", "username", "password"}},
        {"account", {"id", "allow_live"}},
        {"tui", {"refresh_ms", "debug_log", "client_id", "esc_timeout_ms", "max_order_quantity", "max_order_value",
                 "max_price_deviation", "max_quote_age_ms", "debounce_ms"}},
        {"session", {"idle_minutes", "client_id"}},
        {"hotkeys", {"key", "action", "quantity", "price_offset"}},
    };
    return keys;
}

const std::vector<std::string_view>& keys_of(std::string_view table) {
    for (const auto& t : known_keys())
        if (t.table == table) return t.keys;
    // A table name without a list gets an empty one, which makes every key in that table count as
    // unknown.
    static const std::vector<std::string_view> none;
    return none;
}

bool known(const std::vector<std::string_view>& keys, std::string_view key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// The unknown keys of one table; `prefix` is its dotted name as shown ("broker", "hotkeys[0]").
void unknown_in(const toml::table& table, std::string_view kind, std::string_view prefix,
                std::vector<UnknownConfigKey>& out) {
    const auto& keys = keys_of(kind);
    // Prefix "hotkeys[2]" and key "qty" give "hotkeys[2].qty"; the root's empty prefix gives the
    // bare key, without a leading dot.
    const auto dotted = [&](std::string_view key) {
        return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
    };
    for (const auto& [k, node] : table) {
        const std::string_view key = k.str();
        if (known(keys, key)) continue;
        // A quoted TOML key may hold control characters, so the name is escaped for display. The
        // suggestion needs no escaping, being built from the known list.
        UnknownConfigKey unknown{escape_control(dotted(key)), std::nullopt};
        if (auto near = nearest_name(key, keys)) unknown.suggestion = dotted(*near);
        out.push_back(std::move(unknown));
    }
}

}  // namespace

std::vector<UnknownConfigKey> unknown_config_keys(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<UnknownConfigKey> out;
    unknown_in(root, "", "", out);
    for (std::string_view table : {"broker", "account", "tui", "session"})
        if (const toml::table* t = root.get_as<toml::table>(table)) unknown_in(*t, table, table, out);
    if (const toml::array* hotkeys = root.get_as<toml::array>("hotkeys")) {
        std::size_t index = 0;
        for (const toml::node& entry : *hotkeys) {
            if (const toml::table* t = entry.as_table())
                unknown_in(*t, "hotkeys", fmt::format("hotkeys[{}]", index), out);
            // Counts entries that are not tables too, so the number is the position in the array:
            // `hotkeys = [1, {qty = 2}]` reports "hotkeys[1].qty".
            ++index;
        }
    }
    return out;
}

}  // namespace kestrix
