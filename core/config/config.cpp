/*
 * Turns a TOML configuration file into a Config record and moves login credentials out of it.
 * Config::load picks the path, reads the text, hands it to Config::parse and then strips the
 * credentials from the record, storing them and rewriting the file when both are usable.
 * Config::parse runs the TOML parser and passes the root table to map_config, which builds the
 * record one table at a time. The small readers beneath it tell an absent key from a wrong one,
 * and the first error ends the mapping with a reason text that parse wraps into a configuration
 * error.
 */
#include "core/config/config.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>
// The parser's internal assertions stay off in every build, as in the distribution's compiled library:
// one of them fires on malformed input (a key that starts with a character no key can start with),
// which the parser then reports as an ordinary parse error. A configuration file is outside input, so
// a debug build must not abort on it either.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include "core/config/config_file.hpp"
#include "core/config/toml_writer.hpp"
#include "core/util/debug.hpp"

namespace kestrix {

std::string_view broker_type_name(BrokerType type) { return type == BrokerType::Ibkr ? "Ibkr" : "Dxtrade"; }

// The spelling that parse_broker_type accepts, so a key written out reads back as the same type;
// the capitalised form from broker_type_name would be rejected there.
std::string_view broker_type_key(BrokerType type) { return type == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }

// The match is exact and case-sensitive: "ibkr" is known, while "IBKR" or an empty text gives
// nullopt, which map_broker reports as an error.
std::optional<BrokerType> parse_broker_type(std::string_view text) {
    if (text == "dxtrade") return BrokerType::Dxtrade;
    if (text == "ibkr") return BrokerType::Ibkr;
    return std::nullopt;
}

// Used by map_hotkeys only when the file has no `hotkeys` key at all. One binding in the file
// replaces this whole list, and an empty array leaves no bindings.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// An id set under [session] is taken as it stands. Otherwise the id is derived from the broker's
// own client id plus 100, so the two differ: a broker id of 7 gives 107.
std::int32_t session_client_id(const Config& config) {
    if (config.session.client_id) return *config.session.client_id;
    // The sum is done in 64 bits because a configured id may be as large as the 32-bit maximum,
    // where adding 100 in 32 bits would be signed overflow.
    std::int64_t id = std::int64_t{config.broker.client_id.value_or(kDefaultClientId)} + 100;
    // Wraps a sum past the 32-bit maximum round to the negative end, so the cast below stays in
    // range: 2147483647 + 100 = 2147483747, minus 4294967296, gives -2147483549.
    if (id > std::numeric_limits<std::int32_t>::max()) id -= std::int64_t{1} << 32;
    return static_cast<std::int32_t>(id);
}

Result<std::string> default_config_path() {
    // getenv returns null for an unset variable, so null is tested before the first character is
    // read. Unset, empty and non-UTF-8 values all end in the same error.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || !is_valid_utf8(home))
        return fail(Error::config("Cannot determine home directory"));
    std::string path = home;
    // back() needs a non-empty string, which the check above guarantees. "/home/ann" and
    // "/home/ann/" both end up as "/home/ann/.config/kestrix/config.toml".
    if (path.back() != '/') path += '/';
    path += ".config/kestrix/config.toml";
    return path;
}

namespace {

// Mapping of the parsed document onto the records. Each reader returns the value or the reason text.
template <class T>
using Mapped = std::expected<T, std::string>;

// The text starts with a space so that callers can append it directly to a message.
std::string position(const toml::node& n) {
    const auto& b = n.source().begin;
    return fmt::format(" at line {}, column {}", b.line, b.column);
}

std::string_view type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

// Returns a bare std::unexpected, which converts to a Mapped of whatever value type the calling
// reader has.
std::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected, const toml::node& n) {
    return std::unexpected(fmt::format("invalid type for `{}`: expected {}, found {}{}", key, expected,
                                       type_name(n), position(n)));
}

std::unexpected<std::string> missing(std::string_view key, std::string_view where, const toml::node& table) {
    return std::unexpected(fmt::format("missing key `{}` in {}{}", key, where, position(table)));
}

// Builds the key name for messages: "tui" and "refresh_ms" give "tui.refresh_ms", while an empty
// table name stands for the root and leaves the key alone, as for `theme`.
std::string dotted(std::string_view table, std::string_view key) {
    return table.empty() ? std::string(key) : fmt::format("{}.{}", table, key);
}

// Has three outcomes, shared by the other opt_ readers: an absent key is a success holding
// nullopt, a key of the right type gives its value, and a key of another type is an error. Callers
// must therefore check for the error first and for the value second.
Mapped<std::optional<std::string>> opt_string(const toml::table& t, std::string_view table, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_string()) return wrong_type(dotted(table, key), "a string", *n);
    return n->as_string()->get();
}

Mapped<std::optional<bool>> opt_bool(const toml::table& t, std::string_view table, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_boolean()) return wrong_type(dotted(table, key), "a boolean", *n);
    return n->as_boolean()->get();
}

// Integer or float, read as a double.
Mapped<std::optional<double>> opt_number(const toml::table& t, std::string_view table, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    // Lets a file say `quantity = 1` as well as `quantity = 1.0`. Integers beyond 2^53 may be
    // rounded by the conversion.
    if (n->is_integer()) return static_cast<double>(n->as_integer()->get());
    if (n->is_floating_point()) return n->as_floating_point()->get();
    return wrong_type(dotted(table, key), "a number", *n);
}

// Both bounds are inclusive. `expected` words the wrong-type and the out-of-range message alike,
// so it should describe the range as well as the type.
Mapped<std::optional<std::int64_t>> opt_integer(const toml::table& t, std::string_view table, std::string_view key,
                                                std::int64_t min, std::int64_t max, std::string_view expected) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (!n->is_integer()) return wrong_type(dotted(table, key), expected, *n);
    const std::int64_t v = n->as_integer()->get();
    if (v < min || v > max)
        return std::unexpected(fmt::format("invalid value {} for `{}`: expected {}{}", v, dotted(table, key),
                                           expected, position(*n)));
    return v;
}

// A sub-table that may be missing; a present key of another type is an error.
Mapped<const toml::table*> opt_table(const toml::table& t, std::string_view key) {
    // The pointer borrows from the parsed document and is valid only while the root table lives. A
    // null pointer is a success and means that the table is absent.
    const toml::node* n = t.get(key);
    if (n == nullptr) return nullptr;
    if (!n->is_table()) return wrong_type(key, "a table", *n);
    return n->as_table();
}

// Unwraps a Mapped value inside an expression, or returns its reason from the enclosing function.
// Inside a lambda it leaves only the lambda, so the lambda's own result needs another KX_MAP at
// the call. It relies on the GNU statement-expression extension, and the local variable makes
// `expr` run once.
#define KX_MAP(expr)                                                       \
    __extension__({                                                        \
        auto kx_map_result_ = (expr);                                      \
        if (!kx_map_result_) return std::unexpected(std::move(kx_map_result_).error()); \
        std::move(kx_map_result_).value();                                 \
    })

Mapped<BrokerConfig> map_broker(const toml::table& root) {
    const toml::table* t = KX_MAP(opt_table(root, "broker"));
    // [broker] is the only table that must be present; the other map functions fall back to their
    // record's defaults.
    if (t == nullptr) return std::unexpected(std::string("missing table [broker]"));
    BrokerConfig b;
    // Without a broker_type the record keeps its default type; an unknown name is an error and
    // does not fall back to that default.
    if (auto type = KX_MAP(opt_string(*t, "broker", "broker_type"))) {
        auto parsed = parse_broker_type(*type);
        if (!parsed)
            return std::unexpected(fmt::format("unknown `broker.broker_type` \"{}\": expected \"dxtrade\" or \"ibkr\"{}",
                                               *type, position(*t->get("broker_type"))));
        b.broker_type = *parsed;
    }
    auto base_url = KX_MAP(opt_string(*t, "broker", "base_url"));
    // Required whichever broker type is chosen. Only the key's presence is checked, so an empty
    // string passes.
    if (!base_url) return missing("base_url", "[broker]", *t);
    b.base_url = std::move(*base_url);
    b.gateway_address = KX_MAP(opt_string(*t, "broker", "gateway_address"));
    if (auto id = KX_MAP(opt_integer(*t, "broker", "client_id", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), "a signed 32-bit integer")))
        b.client_id = static_cast<std::int32_t>(*id);
    // The credentials enter the record here and stay in it through parse; load takes them out
    // again.
    b.username = KX_MAP(opt_string(*t, "broker", "username"));
    b.password = KX_MAP(opt_string(*t, "broker", "password"));
    return b;
}

Mapped<AccountConfig> map_account(const toml::table& root) {
    AccountConfig a;
    const toml::table* t = KX_MAP(opt_table(root, "account"));
    if (t == nullptr) return a;
    a.id = KX_MAP(opt_string(*t, "account", "id"));
    // The flag is overwritten only when the key is present, so an absent allow_live keeps the
    // default set by AccountConfig.
    if (auto live = KX_MAP(opt_bool(*t, "account", "allow_live"))) a.allow_live = *live;
    return a;
}

Mapped<TuiConfig> map_tui(const toml::table& root) {
    TuiConfig tui;
    const toml::table* t = KX_MAP(opt_table(root, "tui"));
    if (t == nullptr) return tui;
    // A TOML integer is a signed 64-bit number, so with a lower bound of 0 the cast to unsigned
    // cannot change the value.
    if (auto ms = KX_MAP(opt_integer(*t, "tui", "refresh_ms", 0, std::numeric_limits<std::int64_t>::max(),
                                      "a non-negative integer")))
        tui.refresh_ms = static_cast<std::uint64_t>(*ms);
    tui.debug_log = KX_MAP(opt_string(*t, "tui", "debug_log"));
    if (auto id = KX_MAP(opt_integer(*t, "tui", "client_id", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), "a signed 32-bit integer")))
        tui.client_id = static_cast<std::int32_t>(*id);
    // Keeps an absent key distinct from 0: absent stays nullopt, while a written 0 is accepted and
    // stored as 0.
    const auto millis = [&](std::string_view key) -> Mapped<std::optional<std::uint64_t>> {
        auto v = KX_MAP(opt_integer(*t, "tui", key, 0, std::numeric_limits<std::int64_t>::max(),
                                    "a non-negative integer"));
        if (!v) return std::nullopt;
        return static_cast<std::uint64_t>(*v);
    };
    tui.esc_timeout_ms = KX_MAP(millis("esc_timeout_ms"));
    tui.max_quote_age_ms = KX_MAP(millis("max_quote_age_ms"));
    tui.debounce_ms = KX_MAP(millis("debounce_ms"));
    const auto positive = [&](std::string_view key) -> Mapped<std::optional<double>> {
        auto v = KX_MAP(opt_number(*t, "tui", key));
        // TOML floats can be `inf` and `nan`. The condition is a negated "greater than 0 and
        // finite" because every comparison with NaN is false, so a plain `*v <= 0` would let NaN
        // through as a limit.
        if (v && !(*v > 0 && std::isfinite(*v)))
            return std::unexpected(fmt::format("invalid value {} for `{}`: expected a positive number{}", *v,
                                               dotted("tui", key), position(*t->get(key))));
        return v;
    };
    tui.max_order_quantity = KX_MAP(positive("max_order_quantity"));
    tui.max_order_value = KX_MAP(positive("max_order_value"));
    tui.max_price_deviation = KX_MAP(positive("max_price_deviation"));
    return tui;
}

Mapped<SessionConfig> map_session(const toml::table& root) {
    SessionConfig session;
    const toml::table* t = KX_MAP(opt_table(root, "session"));
    if (t == nullptr) return session;
    // The range starts at 1, so `idle_minutes = 0` is an error and not a way to switch the idle
    // time off.
    if (auto minutes = KX_MAP(opt_integer(*t, "session", "idle_minutes", 1, std::numeric_limits<std::int32_t>::max(),
                                           "a positive integer")))
        session.idle_minutes = *minutes;
    if (auto id = KX_MAP(opt_integer(*t, "session", "client_id", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), "a signed 32-bit integer")))
        session.client_id = static_cast<std::int32_t>(*id);
    return session;
}

Mapped<std::vector<HotkeyBinding>> map_hotkeys(const toml::table& root) {
    const toml::node* n = root.get("hotkeys");
    if (n == nullptr) return default_hotkeys();
    if (!n->is_array()) return wrong_type("hotkeys", "an array of tables", *n);
    std::vector<HotkeyBinding> out;
    std::size_t index = 0;
    for (const toml::node& el : *n->as_array()) {
        // The index counts from 0 and serves as the table name in messages, so a bad quantity in
        // the second entry is reported as `hotkeys[1].quantity`.
        const std::string where = fmt::format("hotkeys[{}]", index++);
        if (!el.is_table()) return wrong_type(where, "a table", el);
        const toml::table& t = *el.as_table();
        HotkeyBinding h;
        auto key = KX_MAP(opt_string(t, where, "key"));
        if (!key) return missing("key", where, el);
        auto action = KX_MAP(opt_string(t, where, "action"));
        if (!action) return missing("action", where, el);
        h.key = std::move(*key);
        h.action = std::move(*action);
        // Both numbers are optional and are not range-checked here; key and action texts are
        // likewise taken as written, without a check that they are known.
        h.quantity = KX_MAP(opt_number(t, where, "quantity"));
        h.price_offset = KX_MAP(opt_number(t, where, "price_offset"));
        out.push_back(std::move(h));
    }
    return out;
}

// The tables are mapped in this order and the first failure is returned, so a file with several
// mistakes reports one at a time. Keys that no reader asks for are ignored, which means that a
// misspelt optional key counts as absent.
Mapped<Config> map_config(const toml::table& root) {
    Config c;
    c.broker = KX_MAP(map_broker(root));
    c.account = KX_MAP(map_account(root));
    c.tui = KX_MAP(map_tui(root));
    c.session = KX_MAP(map_session(root));
    c.hotkeys = KX_MAP(map_hotkeys(root));
    c.theme = KX_MAP(opt_string(root, "", "theme"));
    return c;
}

#undef KX_MAP

// Moves credentials found in the file into the credential store, then rewrites the file without them.
// Best effort: whatever fails, the load goes on. A failed store leaves the credentials in the file,
// silently. Once they are stored, the file is replaced atomically; where its directory refuses that
// (no temporary file or no rename there) it is rewritten in place. When neither works, the credentials
// would stay in the file in clear text on every run, so a warning names the file and the lines to remove.
void migrate_credentials(const Config& config, const std::string& path, const std::string& username,
                         const std::string& password, Config::CredentialStore store) {
    // Storing comes before any change to the file, so the credentials are not removed from it
    // before the store has reported success.
    if (!store(username, password)) return;
    // `config` already has no credentials in it; the writer never emits them anyway.
    const std::string document = write_config_toml(config);
    // The new text is generated from the record, not edited from the old text, so comments and
    // layout of the existing file are not carried over.
    if (replace_file_contents(path, document)) return;
    auto in_place = rewrite_file_in_place(path, document);
    if (in_place) return;
    KX_DIAG(DiagLevel::Progress, "Warning: the credentials were moved to the keyring but {} could not be rewritten "
            "({}); remove its username and password lines by hand.\n",
            path, in_place.error());
}

}  // namespace

// `path` only labels the messages; nothing is read from it. The returned record still holds any
// username and password found in the text.
Result<Config> Config::parse(std::string_view text, std::string_view path) {
    auto parse_failed = [&](std::string_view reason) {
        return fail(Error::config(fmt::format("Failed to parse {}: {}", path, reason)));
    };
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        // parse_error derives from std::exception, so its handler must come first or the line and
        // column would be lost.
        const auto& b = e.source().begin;
        return parse_failed(fmt::format("{} at line {}, column {}", e.description(), b.line, b.column));
    } catch (const std::exception& e) {
        return parse_failed(e.what());
    }
    auto mapped = map_config(root);
    // Reasons from the mapping already carry their position where there is one, so only the path
    // is put in front.
    if (!mapped) return parse_failed(mapped.error());
    return std::move(*mapped);
}

Result<Config> Config::load(std::optional<std::string> path, CredentialStore store) {
    // 1. The file: the given path literally, or the default under HOME.
    std::string file = path ? std::move(*path) : KX_TRY(default_config_path());

    // 2. It must exist.
    struct stat st {};
    // A path with an embedded NUL is refused first because c_str() would end at it and stat would
    // test a shorter, different name. Any stat failure, including a directory that may not be
    // searched, is reported as not found.
    if (file.find('\0') != std::string::npos || ::stat(file.c_str(), &st) != 0)
        return fail(Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}", file, file)));

    // 3. Read it as UTF-8 text.
    auto text = read_text_file(file);
    if (!text) return fail(Error::config(fmt::format("Failed to read {}: {}", file, text.error())));

    // 4. Parse and map.
    Config config = KX_TRY(parse(*text, file));

    // 5. The credentials never leave this function in the record.
    std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
    // exchange leaves nullopt behind, whereas moving from the optional would leave it engaged with
    // an emptied string. Both fields are cleared before the migration, which writes the file from
    // this same record.
    std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);

    // 6. One-way migration, only when both are present and non-empty. The file rewritten is the one that
    // was read.
    if (username && password && !username->empty() && !password->empty())
        migrate_credentials(config, file, *username, *password, store);
    // The result does not depend on the migration's outcome. With only one credential present, or
    // an empty one, the file stays untouched and the record still comes back without either.
    return config;
}

}  // namespace kestrix
