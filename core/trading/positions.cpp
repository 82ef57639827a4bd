// The open position in a symbol and the plan of a close.
#include "core/trading/positions.hpp"

#include <cmath>

namespace kestrix {
namespace {

bool same_symbol(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds ASCII letters only, independent of the locale.
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (up(a[i]) != up(b[i])) return false;
    return true;
}

}  // namespace

// Records without a symbol or quantity, or with quantity zero, are passed over, so callers may
// dereference the quantity of the result. The pointer goes into `positions` and is valid only
// while that vector is unchanged.
const Position* open_position(const std::vector<Position>& positions, std::string_view symbol) {
    const Position* found = nullptr;
    for (const Position& p : positions)
        if (p.symbol && same_symbol(*p.symbol, symbol) && p.quantity && *p.quantity != 0.0) found = &p;
    return found;
}

// A closed position gives nullopt, not 0.
std::optional<double> held_in(const std::vector<Position>& positions, std::string_view symbol) {
    const Position* p = open_position(positions, symbol);
    return p ? p->quantity : std::nullopt;
}

OrderRequest ClosePlan::order() const {
    return OrderRequest{.symbol = symbol,
                        .side = side,
                        .quantity = quantity,
                        .order_type = OrderType::Market,
                        .limit_price = std::nullopt,
                        .stop_price = std::nullopt,
                        .time_in_force = TimeInForce::Day,
                        .position_effect = PositionEffect::Closing,
                        .instrument_id = std::nullopt};
}

std::expected<ClosePlan, CloseRefusal> plan_close(const std::vector<Position>& positions, std::string_view symbol,
                                                 CloseAmount amount, const BrokerCapabilities& capabilities) {
    const Position* record = open_position(positions, symbol);
    if (!record) return std::unexpected(CloseRefusal{.why = CloseRefusal::Why::NoPosition});
    ClosePlan plan;
    plan.symbol = std::string(symbol);
    plan.position = *record->quantity;
    // A position of 100 is reduced by selling, one of -100 by buying; `held` is 100 for both.
    plan.side = plan.position > 0 ? Side::Sell : Side::Buy;
    if (record->positionKey) plan.position_code = record->positionKey->positionCode;
    const double held = plan.held();
    switch (amount.kind) {
        case CloseAmount::Kind::Whole: plan.quantity = held; break;
        // Half of 5 closes 2; half of 1 gives 0 and is refused below as NothingToClose.
        case CloseAmount::Kind::Half: plan.quantity = std::floor(held / 2); break;
        case CloseAmount::Kind::Quantity: plan.quantity = amount.quantity; break;
    }
    // Refused rather than cut down to `held`, since a larger order would open a position on the
    // other side.
    if (plan.quantity > held)
        return std::unexpected(
            CloseRefusal{.why = CloseRefusal::Why::MoreThanHeld, .quantity = plan.quantity, .held = held});
    // Also catches a requested part of zero or less; the refusal then reports quantity 0.
    if (plan.quantity <= 0)
        return std::unexpected(CloseRefusal{.why = CloseRefusal::Why::NothingToClose, .quantity = 0, .held = held});
    // A part equal to the full size counts as whole too, so asking for 100 of 100 can use the
    // broker's own close.
    plan.whole = plan.quantity == held;
    // The broker sizes its own close from the position it holds; anything less than the whole is an order.
    plan.by_position_code =
        plan.whole && plan.position_code && capabilities.close == PositionCloseMethod::ByPositionCode;
    // A whole close without a position code, or with a broker lacking that method, goes out as an
    // opposite order.
    return plan;
}

}  // namespace kestrix
