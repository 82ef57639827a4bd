#pragma once
// The terminal's loop: the one thread that owns the screen.
//
// It polls the keyboard, the live connection's following channel, the desk's results, the signal pipe,
// with the input decoder's ESC deadline and the refresh period as timeouts. Every event is applied to the
// account state and the market state at once; the screen is drawn at most once per refresh period, and
// only when something it shows changed. A key is decided and its order handed to the desk at once, never
// after the next frame.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/live/live_connection.hpp"
#include "tui/input/hotkeys.hpp"
#include "tui/screen/screen.hpp"

namespace kestrix::tui {

class TerminalModes;
class SignalPipe;

struct AppParts {
    const Config& config;
    std::vector<Hotkey> hotkeys;
    std::optional<std::string> symbol;  // the active symbol asked for at start
    LiveConnection& live;
    FollowingLease lease;
    TerminalModes& modes;
    SignalPipe& signals;
    Screen& screen;
    int input_fd = 0;
    std::optional<std::string> first_message;  // shown on the message line at start
    std::optional<std::string>* farewell = nullptr;  // set to what to print once the terminal is given back
};

// Runs until quit, Ctrl+C or a quitting signal; the exit status (0, or 1 after a failure it showed).
int run_app(AppParts parts);

}  // namespace kestrix::tui
