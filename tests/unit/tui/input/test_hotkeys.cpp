/*
 * Checks how a list of configured bindings, made of strings and optional numbers, becomes typed
 * hotkeys. The binding helper builds the input and load_hotkeys gives back either the whole list
 * or one error, so a single bad entry leaves nothing loaded. Loaded entries are compared by
 * position, which makes the order of the bindings part of what is tested. Errors are compared as
 * whole texts, so rewording a message in the loader means changing the tables here too. The last
 * test also holds is_fixed_key to the same answer as the loader.
 */
#include "tui/input/hotkeys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tui/input/notation.hpp"

namespace kestrix::tui {
namespace {

// The two numbers default to nullopt, which means "not given" and differs from 0: a limit_buy
// without a quantity fails with "needs a quantity", one with 0 fails with "must be a positive
// number". Tests may pass plain integers, since they convert to double on the way in.
HotkeyBinding binding(std::string key, std::string action, std::optional<double> quantity = std::nullopt,
                   std::optional<double> offset = std::nullopt) {
    return HotkeyBinding{.key = std::move(key), .action = std::move(action), .quantity = quantity,
                         .price_offset = offset};
}

// The defaults go through the same loader as a user's bindings, so a default that breaks a loading
// rule fails here.
TEST(LoadHotkeys, TheBuiltInSixLoad) {
    const auto hotkeys = load_hotkeys(default_hotkeys());
    ASSERT_TRUE(hotkeys) << hotkeys.error().message();
    // Shift on a letter is held in the character: "Shift+C" is the capital 'C' with no shift flag
    // set. Alt is a flag beside the unshifted '1'. The buys and the two closing actions expect no
    // offset at all, not an offset of 0.
    const std::vector<Hotkey> expected{
        {Key{.ch = U'!'}, "!", HotkeyAction::LimitBuy, 1.0, std::nullopt},
        {Key{.ch = U'@'}, "@", HotkeyAction::LimitBuy, 2.0, std::nullopt},
        {Key{.ch = U'1', .alt = true}, "Alt+1", HotkeyAction::LimitSell, 1.0, 0.05},
        {Key{.ch = U'2', .alt = true}, "Alt+2", HotkeyAction::LimitSell, 2.0, 0.05},
        {Key{.ch = U'C'}, "Shift+C", HotkeyAction::CloseHalf, std::nullopt, std::nullopt},
        {Key{.ch = U'X'}, "Shift+X", HotkeyAction::ClosePosition, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(*hotkeys, expected);
}

// Besides the names, the bindings show which numbers pass: a negative offset (-0.01), a fraction
// as quantity (0.5), and no quantity for the four actions that size themselves or send no new
// order.
TEST(LoadHotkeys, EveryActionByItsName) {
    const auto hotkeys = load_hotkeys({binding("a", "limit_buy", 1, -0.01), binding("b", "limit_sell", 3),
                                       binding("c", "market_buy", 0.5), binding("d", "market_sell", 100),
                                       binding("e", "close_position"), binding("f", "close_half"),
                                       binding("g", "cancel_all"), binding("F9", "flatten")});
    ASSERT_TRUE(hotkeys) << hotkeys.error().message();
    // Same order as the bindings above, since the loop pairs them by index.
    const std::vector<HotkeyAction> actions{HotkeyAction::LimitBuy,   HotkeyAction::LimitSell,
                                            HotkeyAction::MarketBuy,  HotkeyAction::MarketSell,
                                            HotkeyAction::ClosePosition, HotkeyAction::CloseHalf,
                                            HotkeyAction::CancelAll,  HotkeyAction::Flatten};
    // Must stop the test when the sizes differ, because the loop below indexes the loaded list by
    // the positions of this one.
    ASSERT_EQ(hotkeys->size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ((*hotkeys)[i].action, actions[i]);
        // The reverse direction, from action to name. The list of names runs parallel to the
        // actions and to the bindings, so a new action has to go into all three at the same place.
        EXPECT_EQ(hotkey_action_name(actions[i]), std::vector<std::string>({"limit_buy", "limit_sell", "market_buy",
                                                                            "market_sell", "close_position", "close_half",
                                                                            "cancel_all", "flatten"})[i]);
    }
    EXPECT_EQ((*hotkeys)[0].price_offset, -0.01);
    EXPECT_EQ((*hotkeys)[7].notation, "F9");
    // Keys told apart by case or by Alt are different keys.
    EXPECT_TRUE(load_hotkeys({binding("c", "close_half"), binding("C", "close_position"), binding("Alt+c", "cancel_all")}));
    // An empty list is a valid configuration. The check is on success, not on the number of
    // hotkeys loaded.
    EXPECT_TRUE(load_hotkeys({}));
}

// The prefix gives the binding's position counted from 0 and its key as the user wrote it. In the
// first case two good bindings come before Alt+Tab, so the error says hotkeys[2]; an index stuck
// at 0 would pass nearly all the other single-binding cases.
TEST(LoadHotkeys, EachProblemStopsTheLoadNamingTheBinding) {
    // NaN and infinity need cases of their own: NaN compares false with everything, so a test for
    // "zero or less" lets it through, and infinity is greater than zero.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<HotkeyBinding> bindings;
        std::string message;
    };
    // For a key bound twice the error belongs to the later binding and points back to the earlier
    // one. "Shift+!" and "!" both parse to the character '!', so the second is reported as the
    // same key as hotkeys[0], each shown in its own spelling.
    const std::vector<Case> cases{
        {{binding("!", "limit_buy", 1), binding("F2", "cancel_all"), binding("Alt+Tab", "flatten")},
         "hotkeys[2] (Alt+Tab): taken by the desktop to switch windows; it does not reach the terminal"},
        {{binding("Ctrl+M", "limit_buy", 1)},
         "hotkeys[0] (Ctrl+M): the same as Enter to a terminal (both send a carriage return)"},
        {{binding("Shift+1", "limit_buy", 1)},
         "hotkeys[0] (Shift+1): ambiguous: the character Shift gives with it depends on the keyboard layout; write "
         "that character itself (e.g. \"!\" rather than \"Shift+1\")"},
        {{binding("!", "limit_bye", 1)},
         "hotkeys[0] (!): unknown action \"limit_bye\" (known: limit_buy, limit_sell, market_buy, market_sell, "
         "close_position, close_half, cancel_all, flatten)"},
        {{binding("!", "", 1)},
         "hotkeys[0] (!): unknown action \"\" (known: limit_buy, limit_sell, market_buy, market_sell, "
         "close_position, close_half, cancel_all, flatten)"},
        {{binding("!", "Limit_Buy", 1)},
         "hotkeys[0] (!): unknown action \"Limit_Buy\" (known: limit_buy, limit_sell, market_buy, market_sell, "
         "close_position, close_half, cancel_all, flatten)"},
        {{binding("!", "limit_buy")}, "hotkeys[0] (!): limit_buy needs a quantity"},
        {{binding("!", "market_sell")}, "hotkeys[0] (!): market_sell needs a quantity"},
        {{binding("!", "limit_buy", 0)}, "hotkeys[0] (!): quantity must be a positive number, not 0"},
        {{binding("!", "limit_sell", -1)}, "hotkeys[0] (!): quantity must be a positive number, not -1"},
        {{binding("!", "market_buy", nan)}, "hotkeys[0] (!): quantity must be a positive number, not nan"},
        {{binding("!", "market_buy", inf)}, "hotkeys[0] (!): quantity must be a positive number, not inf"},
        {{binding("C", "close_half", 1)}, "hotkeys[0] (C): close_half takes no quantity (it sizes from the live position)"},
        {{binding("X", "close_position", 5)},
         "hotkeys[0] (X): close_position takes no quantity (it sizes from the live position)"},
        {{binding("K", "cancel_all", 1)}, "hotkeys[0] (K): cancel_all takes no quantity (it sends no new order)"},
        {{binding("!", "market_buy", 1, 0.05)},
         "hotkeys[0] (!): market_buy takes no price_offset (only limit_buy and limit_sell do)"},
        {{binding("X", "close_position", std::nullopt, 0.05)},
         "hotkeys[0] (X): close_position takes no price_offset (only limit_buy and limit_sell do)"},
        {{binding("!", "limit_buy", 1, nan)}, "hotkeys[0] (!): price_offset must be a number, not nan"},
        {{binding("!", "limit_buy", 1, -inf)}, "hotkeys[0] (!): price_offset must be a number, not -inf"},
        // Two bindings on one key, however each is written.
        {{binding("!", "limit_buy", 1), binding("Shift+!", "limit_sell", 1)},
         "hotkeys[1] (Shift+!): the same key as hotkeys[0] (!)"},
        {{binding("Shift+C", "close_half"), binding("F1", "flatten"), binding("C", "close_position")},
         "hotkeys[2] (C): the same key as hotkeys[0] (Shift+C)"},
        {{binding("Alt+c", "cancel_all"), binding("alt+C", "flatten")},
         "hotkeys[1] (alt+C): the same key as hotkeys[0] (Alt+c)"},
        {{binding("Ctrl+@", "cancel_all"), binding("Ctrl+Space", "flatten")},
         "hotkeys[1] (Ctrl+Space): the same key as hotkeys[0] (Ctrl+@)"},
    };
    for (const auto& c : cases) {
        const auto hotkeys = load_hotkeys(c.bindings);
        // Has to be an ASSERT, since the lines below read the error, which exists only when the
        // load failed.
        ASSERT_FALSE(hotkeys) << c.message;
        EXPECT_EQ(hotkeys.error().kind(), Error::Kind::Config);
        EXPECT_EQ(hotkeys.error().message(), c.message);
    }
}

// Keys the terminal keeps for itself are refused whatever spelling reaches them, because the check
// works on the parsed key and not on the text.
TEST(LoadHotkeys, TheFixedKeysCannotBeBound) {
    struct Case {
        std::string notation;
        // Only the part after the prefix, which the loop adds. It uses the canonical name: for
        // "Return" the full text is "hotkeys[1] (Return): Enter is a fixed key of the terminal
        // (enter)".
        std::string message;
    };
    const std::vector<Case> cases{
        {"/", "/ is a fixed key of the terminal (change the symbol)"},
        {":", ": is a fixed key of the terminal (the command line)"},
        {"Shift+:", ": is a fixed key of the terminal (the command line)"},
        {"Tab", "Tab is a fixed key of the terminal (next panel)"},
        {"Shift+Tab", "Shift+Tab is a fixed key of the terminal (previous panel)"},
        {"Up", "Up is a fixed key of the terminal (select)"},
        {"Down", "Down is a fixed key of the terminal (select)"},
        {"Left", "Left is a fixed key of the terminal (select)"},
        {"Right", "Right is a fixed key of the terminal (select)"},
        {"Enter", "Enter is a fixed key of the terminal (enter)"},
        {"Return", "Enter is a fixed key of the terminal (enter)"},
        {"Esc", "Esc is a fixed key of the terminal (leave an input or a question)"},
        {"Backspace", "Backspace is a fixed key of the terminal (edit)"},
        {"Ctrl+C", "Ctrl+C is a fixed key of the terminal (quit)"},
        {"ctrl+c", "Ctrl+C is a fixed key of the terminal (quit)"},
        {"Ctrl+Z", "Ctrl+Z is a fixed key of the terminal (suspend)"},
        {"PageUp", "PageUp is a fixed key of the terminal (scroll)"},
        {"PgDn", "PageDown is a fixed key of the terminal (scroll)"},
    };
    for (const auto& c : cases) {
        // A good binding goes first, so the reported index must be 1.
        const auto hotkeys = load_hotkeys({binding("F1", "flatten"), binding(c.notation, "cancel_all")});
        ASSERT_FALSE(hotkeys) << c.notation;
        EXPECT_EQ(hotkeys.error().message(), "hotkeys[1] (" + c.notation + "): " + c.message);
        // The notation itself parses without error, so the refusal above comes from the fixed-key
        // rule and not from the parser.
        EXPECT_TRUE(is_fixed_key(*parse_key(c.notation))) << c.notation;
    }
    // Their neighbours are free.
    for (const char* free : {"Alt+/", "Ctrl+Up", "Alt+Enter", "Shift+PageUp", "Ctrl+X", "Alt+Backspace"}) {
        // Modifiers count in the comparison: Enter is fixed but Alt+Enter is not, and PageUp is
        // fixed but Shift+PageUp is not.
        EXPECT_TRUE(load_hotkeys({binding(free, "cancel_all")})) << free;
        EXPECT_FALSE(is_fixed_key(*parse_key(free))) << free;
    }
}

}  // namespace
}  // namespace kestrix::tui
