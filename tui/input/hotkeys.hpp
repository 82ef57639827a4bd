#pragma once
// Hotkey bindings: the configuration's [[hotkeys]] entries checked and turned into keys and actions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/util/error.hpp"
#include "tui/input/key.hpp"

namespace kestrix::tui {

enum class HotkeyAction { LimitBuy, LimitSell, MarketBuy, MarketSell, ClosePosition, CloseHalf, CancelAll, Flatten };

// The spelling in the configuration ("limit_buy", ...).
std::string_view hotkey_action_name(HotkeyAction action);
// Whether the action sends an order of a size the binding gives (and so needs `quantity`).
bool action_takes_quantity(HotkeyAction action);
// Whether the action prices from the quote (and so may carry `price_offset`).
bool action_takes_offset(HotkeyAction action);

struct Hotkey {
    Key key;
    std::string notation;  // the key's canonical notation (key_name), as the hotkey bar shows it
    HotkeyAction action;
    std::optional<double> quantity;      // present, finite and positive exactly for the sized order actions
    std::optional<double> price_offset;  // only on limit_buy / limit_sell; finite
    bool operator==(const Hotkey&) const = default;
};

// Every binding checked, in their order: the key parsed (parse_key), the action known, a quantity present
// and positive for the order actions and absent for the others, an offset only where it means something,
// and no key that is a fixed key of the terminal or another binding's. The first problem is an
// Error::config naming the binding: "hotkeys[2] (Alt+Tab): ...".
Result<std::vector<Hotkey>> load_hotkeys(const std::vector<HotkeyBinding>& bindings);

// The keys the terminal keeps for itself: `/`, `:`, Tab, Shift+Tab, the arrows, Enter, Esc, Backspace,
// Ctrl+C, Ctrl+Z, PageUp and PageDown.
bool is_fixed_key(const Key& key);

}  // namespace kestrix::tui
