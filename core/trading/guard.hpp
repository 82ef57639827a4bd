#pragma once
// The account an order goes to and the live-account guard on it, checked right before anything is sent.

#include <optional>

#include "core/broker/broker.hpp"

namespace kestrix {

// The account orders go to (the handle's, else the state's current one) with what the state knows of it.
std::optional<Account> order_account(const AppState& state, const BrokerHandle& handle);

// The live-account guard on the account the request goes to, with the handle's allow_live and policy.
Status guard_before_sending(const AppState& state, const BrokerHandle& handle);

}  // namespace kestrix
