#pragma once
// The frame's ScreenModel from the live picture: the account state, the active symbol's market, and what
// the loop itself knows (connection, the desk's arming and previews, the open input line, the focus).
// A pure function: the same inputs give the same model, so an unchanged picture draws nothing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/market/market_state.hpp"
#include "core/state/state.hpp"
#include "tui/screen/model.hpp"

namespace kestrix::tui {

// Where each print of the tape went off, oldest first, decided when it arrived against the quote of that
// moment (the tape itself keeps no quote).
class PrintSides {
public:
    explicit PrintSides(std::size_t capacity) : capacity_(capacity) {}
    void push(PrintSide side) {
        sides_.push_back(side);
        while (sides_.size() > capacity_) sides_.pop_front();
    }
    void clear() { sides_.clear(); }
    // The side of the i-th newest print; Between when it is not known.
    PrintSide newest(std::size_t i) const {
        return i < sides_.size() ? sides_[sides_.size() - 1 - i] : PrintSide::Between;
    }

private:
    std::size_t capacity_;
    std::deque<PrintSide> sides_;
};

// A print at or above the ask went off at the ask, at or below the bid at the bid.
PrintSide print_side(double price, const std::optional<MarketQuote>& quote);

struct FrameInputs {
    const AppState& state;
    const SymbolMarket* market = nullptr;  // the active symbol's, when there is one
    std::string active_symbol{};
    const PrintSides* print_sides = nullptr;
    std::string broker{};
    ConnectionState connection = ConnectionState::Connecting;
    std::optional<std::int64_t> connection_since_ms{};
    std::optional<std::int64_t> last_event_age_ms{};
    std::chrono::steady_clock::time_point now{};
    std::int64_t now_epoch_ms = 0;
    bool armed = false;
    std::vector<HotkeyEntry> hotkeys{};
    MessageLine message{};
    std::optional<InputLine> input{};
    std::optional<std::string> question{};
    Panel focus = Panel::Ladder;
    std::optional<std::size_t> selected_order{};
    bool help = false;
    std::size_t ladder_levels = 25;  // per side at most
    std::size_t tape_rows = 40;
};

ScreenModel build_model(const FrameInputs& in);

// The working orders as the Orders panel lists them (the order of the account state).
std::vector<OrderRow> order_rows(const AppState& state);

}  // namespace kestrix::tui
