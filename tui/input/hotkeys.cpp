/*
 * Checks the configured hotkey bindings and turns them into keys with actions. Two constant tables
 * drive the work: one pairs each action with its spelling and is searched in both directions, the
 * other lists the keys the terminal reserves. load_hotkeys takes the bindings in order and returns
 * at the first problem, so a caller gets either a complete list or one error, never a partial
 * list.
 */
#include "tui/input/hotkeys.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "tui/input/notation.hpp"

namespace kestrix::tui {
namespace {

// An action missing from this table cannot be configured, and hotkey_action_name gives "unknown"
// for it. The array size is written out, so it has to grow together with the entries.
constexpr std::array<std::pair<std::string_view, HotkeyAction>, 8> kActions{{
    {"limit_buy", HotkeyAction::LimitBuy},
    {"limit_sell", HotkeyAction::LimitSell},
    {"market_buy", HotkeyAction::MarketBuy},
    {"market_sell", HotkeyAction::MarketSell},
    {"close_position", HotkeyAction::ClosePosition},
    {"close_half", HotkeyAction::CloseHalf},
    {"cancel_all", HotkeyAction::CancelAll},
    {"flatten", HotkeyAction::Flatten},
}};

struct FixedKey {
    Key key;
    std::string_view use;
};

// Matching compares every field of Key, so a modifier makes a different key: the Up entry does not
// reserve Ctrl+Up, and Shift+Tab needs its own entry beside Tab.
const std::array<FixedKey, 15>& fixed_keys() {
    static const std::array<FixedKey, 15> keys{{
        {Key{.code = KeyCode::Char, .ch = U'/'}, "change the symbol"},
        {Key{.code = KeyCode::Char, .ch = U':'}, "the command line"},
        {Key{.code = KeyCode::Tab}, "next panel"},
        {Key{.code = KeyCode::Tab, .shift = true}, "previous panel"},
        {Key{.code = KeyCode::Up}, "select"},
        {Key{.code = KeyCode::Down}, "select"},
        {Key{.code = KeyCode::Left}, "select"},
        {Key{.code = KeyCode::Right}, "select"},
        {Key{.code = KeyCode::Enter}, "enter"},
        {Key{.code = KeyCode::Escape}, "leave an input or a question"},
        {Key{.code = KeyCode::Backspace}, "edit"},
        {Key{.code = KeyCode::Char, .ch = U'c', .ctrl = true}, "quit"},
        {Key{.code = KeyCode::Char, .ch = U'z', .ctrl = true}, "suspend"},
        {Key{.code = KeyCode::PageUp}, "scroll"},
        {Key{.code = KeyCode::PageDown}, "scroll"},
    }};
    return keys;
}

std::string action_list() {
    std::string out;
    for (const auto& [name, action] : kActions) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

std::string_view hotkey_action_name(HotkeyAction action) {
    for (const auto& [name, a] : kActions)
        if (a == action) return name;
    return "unknown";
}

// An action not listed here falls to the default, and load_hotkeys then refuses a quantity for it.
bool action_takes_quantity(HotkeyAction action) {
    switch (action) {
        case HotkeyAction::LimitBuy:
        case HotkeyAction::LimitSell:
        case HotkeyAction::MarketBuy:
        case HotkeyAction::MarketSell:
            return true;
        default:
            return false;
    }
}

bool action_takes_offset(HotkeyAction action) {
    return action == HotkeyAction::LimitBuy || action == HotkeyAction::LimitSell;
}

bool is_fixed_key(const Key& key) {
    for (const auto& fixed : fixed_keys())
        if (fixed.key == key) return true;
    return false;
}

Result<std::vector<Hotkey>> load_hotkeys(const std::vector<HotkeyBinding>& bindings) {
    std::vector<Hotkey> out;
    out.reserve(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const HotkeyBinding& b = bindings[i];
        // Quotes the key as it was configured, not the parsed one, so the message also works for a
        // key that failed to parse. The index counts from zero.
        const auto problem = [&](const std::string& why) {
            return fail(Error::config(fmt::format("hotkeys[{}] ({}): {}", i, b.key, why)));
        };
        auto key = parse_key(b.key);
        if (!key) return problem(key.error().message());

        std::optional<HotkeyAction> action;
        for (const auto& [name, a] : kActions)
            if (b.action == name) action = a;
        if (!action)
            return problem(fmt::format("unknown action \"{}\" (known: {})", b.action, action_list()));
        const std::string_view action_name = hotkey_action_name(*action);

        if (action_takes_quantity(*action)) {
            if (!b.quantity) return problem(fmt::format("{} needs a quantity", action_name));
            // The finite test is needed beside the comparison: NaN <= 0 is false, so NaN would
            // otherwise pass, as would infinity.
            if (!std::isfinite(*b.quantity) || *b.quantity <= 0)
                return problem(fmt::format("quantity must be a positive number, not {}", *b.quantity));
        } else if (b.quantity) {
            const bool closes = *action == HotkeyAction::ClosePosition || *action == HotkeyAction::CloseHalf;
            return problem(fmt::format("{} takes no quantity ({})", action_name,
                                       closes ? "it sizes from the live position" : "it sends no new order"));
        }
        if (b.price_offset) {
            if (!action_takes_offset(*action))
                return problem(fmt::format("{} takes no price_offset (only limit_buy and limit_sell do)", action_name));
            // Zero and negative offsets are accepted; only NaN and the infinities are refused.
            if (!std::isfinite(*b.price_offset))
                return problem(fmt::format("price_offset must be a number, not {}", *b.price_offset));
        }

        for (const auto& fixed : fixed_keys())
            if (fixed.key == *key)
                return problem(fmt::format("{} is a fixed key of the terminal ({})", key_name(*key), fixed.use));
        // Each earlier binding added exactly one entry, since a failure returns at once, so out[j]
        // came from bindings[j] and the index in the message is right. Parsed keys are compared,
        // so two spellings of one key still collide.
        for (std::size_t j = 0; j < out.size(); ++j)
            if (out[j].key == *key)
                return problem(fmt::format("the same key as hotkeys[{}] ({})", j, bindings[j].key));

        // The notation is rebuilt from the parsed key, so it does not depend on how the
        // configuration spelled it.
        out.push_back(Hotkey{.key = *key, .notation = key_name(*key), .action = *action, .quantity = b.quantity,
                             .price_offset = b.price_offset});
    }
    return out;
}

}  // namespace kestrix::tui
