#pragma once
// The account snapshot requests shared by connect, the stream threads and the operations. Each makes one
// request on the given client, reads the answer up to its end marker and returns records. None fails:
// a request that cannot be made gives an empty answer (positions and open orders say so on standard error).
// `timeout` bounds the wait for the end marker; what arrived before it counts.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ibkr/tws/client.hpp"
#include "core/types.hpp"

namespace kestrix::ibkr {

// The account summary (group "All", the 30 tags) of `account`: the numeric value of each tag, the row
// received last winning (ledger tags come once per currency). nullopt when nothing numeric arrived.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account,
                                                    std::chrono::milliseconds timeout);

// The non-zero positions of `account`, in TWS's order.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account,
                                      std::chrono::milliseconds timeout);

// Every open order (all clients, all accounts), in arrival order; each built with the status record of its
// order received before it.
std::vector<Order> fetch_open_orders(tws::Client& client, std::chrono::milliseconds timeout);

// AccountMetrics from tag values: AvailableFunds, UnrealizedPnL, EquityWithLoanValue, InitMarginReq,
// MaintMarginReq, NetLiquidation, TotalCashValue, BuyingPower, RealizedPnL; a missing tag leaves its field
// absent.
AccountMetrics metrics_from_summary(const std::map<std::string, double>& values);

}  // namespace kestrix::ibkr
