#pragma once
// Positions as a close sees them: the open one in a symbol, and the plan of a close sized from it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/capabilities.hpp"
#include "core/domain/order.hpp"
#include "core/domain/types.hpp"

namespace kestrix {

// The open position in `symbol` (any letter case) of a list of positions, the last one listed; nullptr
// when none is open.
const Position* open_position(const std::vector<Position>& positions, std::string_view symbol);

// The signed quantity held in `symbol`; nullopt when no position in it is open.
std::optional<double> held_in(const std::vector<Position>& positions, std::string_view symbol);

// How much of a position to close.
struct CloseAmount {
    enum class Kind { Whole, Half, Quantity };
    Kind kind = Kind::Whole;
    double quantity = 0.0;  // Quantity: how many

    static CloseAmount whole() { return {}; }
    // Half the position rounded down to whole shares.
    static CloseAmount half() { return {.kind = Kind::Half, .quantity = 0.0}; }
    static CloseAmount part(double quantity) { return {.kind = Kind::Quantity, .quantity = quantity}; }
};

// A close as it will go out, planned from the position at hand.
struct ClosePlan {
    std::string symbol;
    double position = 0.0;  // the signed quantity held when planned: what the user is shown and confirms
    Side side = Side::Sell; // the side that reduces it
    double quantity = 0.0;  // how much closes
    bool whole = false;     // the whole position
    std::optional<std::string> position_code;  // the broker's code of the position, when it has one
    // True when the broker's own close of the position (by its code) carries it out; otherwise an opposite
    // order of exactly `quantity`, sent only while the position is still `position`.
    bool by_position_code = false;

    double held() const { return position < 0 ? -position : position; }
    // The opposite order: MARKET, DAY, closing.
    OrderRequest order() const;
};

// Why a close cannot be planned.
struct CloseRefusal {
    enum class Why {
        NoPosition,     // nothing open in the symbol
        MoreThanHeld,   // a part larger than the position
        NothingToClose, // half of a position of one share
    };
    Why why;
    double quantity = 0.0;  // MoreThanHeld: the part asked for
    double held = 0.0;      // the position's size
};

// Plans closing `amount` of the open position in `symbol`, choosing the method from the capabilities.
std::expected<ClosePlan, CloseRefusal> plan_close(const std::vector<Position>& positions, std::string_view symbol,
                                                 CloseAmount amount, const BrokerCapabilities& capabilities);

}  // namespace kestrix
