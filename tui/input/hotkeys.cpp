#include "tui/input/hotkeys.hpp"

namespace kestrix::tui {

// The bindings' checks follow in the next change.
std::string_view hotkey_action_name(HotkeyAction) { return {}; }
bool action_takes_quantity(HotkeyAction) { return false; }
bool action_takes_offset(HotkeyAction) { return false; }
Result<std::vector<Hotkey>> load_hotkeys(const std::vector<HotkeyBinding>&) {
    return fail(Error::config("hotkeys not read yet"));
}
bool is_fixed_key(const Key&) { return false; }

}  // namespace kestrix::tui
