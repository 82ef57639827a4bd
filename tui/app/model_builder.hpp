#pragma once
// The frame's ScreenModel from the live picture: the account state, the active symbol's market, and what
// the loop itself knows (connection, the desk's arming and previews, the open input line, the focus).
// A pure function: the same inputs give the same model, so an unchanged picture draws nothing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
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

// The Orders panel's selection, held by the order's id: it stays on that order while the orders around it
// come and go, and is gone once the order stops working. Nothing takes its place then, so a `cancel` typed
// after the list changed never falls on a neighbour.
class OrderSelection {
public:
    // The selected order's row among the panel's rows; nullopt when nothing is selected or it is not listed.
    std::optional<std::size_t> row(const std::vector<OrderRow>& rows) const;
    // One row up (step < 0) or down from the selected order, kept within the rows; from no selection, or
    // from an order no longer listed, the first row.
    void move(const std::vector<OrderRow>& rows, int step);
    const std::optional<std::string>& order_id() const { return id_; }

private:
    std::optional<std::string> id_;
};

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
    OrderSelection selection{};
    bool help = false;
    std::size_t ladder_levels = 25;  // per side at most
    std::size_t tape_rows = 40;
};

ScreenModel build_model(const FrameInputs& in);

// The working orders as the Orders panel lists them (the order of the account state); finished ones
// (filled, cancelled, rejected, expired) are left out.
std::vector<OrderRow> order_rows(const AppState& state);

// The order `cancel` acts on: the selected one, looked up in the account state as it is now, and only while
// it is still working; else the words why nothing is sent.
std::expected<const Order*, std::string> order_to_cancel(const AppState& state, const OrderSelection& selection);

}  // namespace kestrix::tui
