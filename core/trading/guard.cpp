// The account an order goes to and the guard on it.
#include "core/trading/guard.hpp"

namespace kestrix {

std::optional<Account> order_account(const AppState& state, const BrokerHandle& handle) {
    std::optional<std::string> id = handle.order_account();
    if (!id) return state.current_account();
    if (state.current_account() && state.current_account()->id == *id) return state.current_account();
    for (const Account& account : state.accounts())
        if (account.id == *id) return account;
    // An account the state does not know: only its id, so the guard's policy decides.
    return Account{.id = *id};
}

Status guard_before_sending(const AppState& state, const BrokerHandle& handle) {
    return live_account_guard(order_account(state, handle), handle.live_trading_allowed(), handle.absent_paper_flag());
}

}  // namespace kestrix
