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
#include "core/domain/types.hpp"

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

// The three snapshot requests of a connect, sent back to back so that their answers overlap instead of
// each waiting for the one before. Read in that order with the `read_*` functions below, each given the same
// `timeout` from the moment its reading starts, as the fetch functions would have had.
struct SnapshotRequests {
    Result<tws::Subscription<tws::PositionItem>> positions;
    Result<tws::Subscription<tws::OpenOrdersItem>> open_orders;
    Result<tws::Subscription<tws::AccountSummaryItem>> account_summary;
};

// Sends reqPositions, reqAllOpenOrders and reqAccountSummary (group "All", the 30 tags), in this order.
SnapshotRequests request_snapshot(tws::Client& client);

// The answer to a request of request_snapshot, read as fetch_positions, fetch_open_orders and
// fetch_account_summary read theirs. The open orders and the account summary are sent ahead of their turn: when
// the connection closed before their turn to be read, they count as requests that could not be made, as they
// would have been had they been sent only then.
std::vector<Position> read_positions(Result<tws::Subscription<tws::PositionItem>> request,
                                     const std::string& account, std::chrono::milliseconds timeout);
std::vector<Order> read_open_orders(tws::Client& client, Result<tws::Subscription<tws::OpenOrdersItem>> request,
                                    std::chrono::milliseconds timeout);
std::optional<AccountMetrics> read_account_summary(tws::Client& client,
                                                   Result<tws::Subscription<tws::AccountSummaryItem>> request,
                                                   const std::string& account, std::chrono::milliseconds timeout);

// AccountMetrics from tag values: AvailableFunds, UnrealizedPnL, EquityWithLoanValue, InitMarginReq,
// MaintMarginReq, NetLiquidation, TotalCashValue, BuyingPower, RealizedPnL; a missing tag leaves its field
// absent.
AccountMetrics metrics_from_summary(const std::map<std::string, double>& values);

}  // namespace kestrix::ibkr
