/*
 * Reads an account's summary, positions and open orders from TWS and turns the rows into the
 * program's own types. Each kind of data has one reading loop, which takes items from a
 * subscription until the end marker, a missing item or the deadline, then cancels it. The loops
 * are reached in two ways: the fetch functions send a request and read it at once, while
 * request_snapshot sends all three requests together and the read functions consume them one by
 * one. A failed request or a timeout is not returned as an error: the caller gets whatever rows
 * arrived, or an empty result.
 */
#include "core/ibkr/fetch.hpp"

#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/number.hpp"

namespace kestrix::ibkr {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The time left until `deadline`, never negative.
milliseconds left_until(Clock::time_point deadline) {
    // The cast drops fractions of a millisecond, so 0.4 ms left counts as 0.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

// Picks the known tags out of the collected values. A tag that never arrived leaves its field
// empty instead of zero, so a missing figure can be told from a real 0.
AccountMetrics metrics_from_summary(const std::map<std::string, double>& values) {
    auto get = [&](const char* tag) -> std::optional<double> {
        auto it = values.find(tag);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    AccountMetrics m;
    m.availableFunds = get("AvailableFunds");
    m.openPl = get("UnrealizedPnL");
    m.equity = get("EquityWithLoanValue");
    m.initialMargin = get("InitMarginReq");
    m.maintenanceMargin = get("MaintMarginReq");
    m.netLiquidation = get("NetLiquidation");
    m.cashWithoutLoan = get("TotalCashValue");
    m.stockBuyingPower = get("BuyingPower");
    m.dayClosedPl = get("RealizedPnL");
    return m;
}

namespace {

using PositionRequest = Result<tws::Subscription<tws::PositionItem>>;
using OpenOrdersRequest = Result<tws::Subscription<tws::OpenOrdersItem>>;
using SummaryRequest = Result<tws::Subscription<tws::AccountSummaryItem>>;

// A failed request and an answer with no usable row both give nullopt. After a timeout, the values
// read so far still become metrics, with the missing ones left empty.
std::optional<AccountMetrics> take_account_summary(SummaryRequest sub, const std::string& account,
                                                   milliseconds timeout) {
    if (!sub) return std::nullopt;
    std::map<std::string, double> values;
    // One deadline covers the whole answer, not each row: with a 5000 ms timeout and 1200 ms
    // already spent, the next wait is at most 3800 ms.
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto take = sub->next(left_until(deadline));
        if (!take.has_item()) {
            // Only running out of time is reported here; any other reason for having no item ends
            // the loop quietly.
            if (take.kind == tws::TakeKind::Empty) {
                KX_DIAG(DiagLevel::Progress, "[ibkr] account summary incomplete: no end marker from TWS within {} ms\n",
                        timeout.count());
            }
            break;
        }
        const auto* row = std::get_if<tws::AccountSummaryRow>(&*take.item);
        if (!row) break;  // the end marker
        // The request covers the group "All", so rows of other accounts can arrive and are skipped
        // here.
        if (row->account != account) continue;
        // Text that does not parse as a number is left out, and a repeated tag keeps its latest
        // parsed value.
        if (auto value = parse_number(row->value)) values[row->tag] = *value;
    }
    sub->cancel();
    if (values.empty()) return std::nullopt;
    return metrics_from_summary(values);
}

// The request itself names no account, so rows are filtered here. An empty result can mean no open
// position, a failed request or a timeout before the first row; only the diagnostics tell these
// apart.
std::vector<Position> take_positions(PositionRequest sub, const std::string& account, milliseconds timeout) {
    std::vector<Position> out;
    if (!sub) {
        KX_DIAG(DiagLevel::Progress, "[ibkr] failed to fetch positions: {}\n", sub.error().message());
        return out;
    }
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto take = sub->next(left_until(deadline));
        if (!take.has_item()) {
            if (take.kind == tws::TakeKind::Empty) {
                KX_DIAG(DiagLevel::Progress, "[ibkr] positions incomplete: no end marker from TWS within {} ms\n",
                        timeout.count());
            }
            break;
        }
        const auto* row = std::get_if<tws::PositionRow>(&*take.item);
        if (!row) break;  // the end marker
        if (row->account != account) continue;
        // A size TWS sent as "no value" is not known to be zero: the row is kept.
        if (row->position && *row->position == 0) continue;
        out.push_back(position_from_ibkr(*row, account));
    }
    sub->cancel();
    return out;
}

std::vector<Order> take_open_orders(OpenOrdersRequest sub, milliseconds timeout) {
    std::vector<Order> out;
    if (!sub) {
        KX_DIAG(DiagLevel::Progress, "[ibkr] failed to fetch open orders: {}\n", sub.error().message());
        return out;
    }
    // Statuses and open orders come mixed on one subscription, so statuses are kept by order id
    // until the order they belong to is read.
    std::unordered_map<int, tws::OrderStatus> statuses;
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto take = sub->next(left_until(deadline));
        if (!take.has_item()) {
            if (take.kind == tws::TakeKind::Empty) {
                KX_DIAG(DiagLevel::Progress, "[ibkr] open orders incomplete: no end marker from TWS within {} ms\n",
                        timeout.count());
            }
            break;
        }
        if (auto* status = std::get_if<tws::OrderStatus>(&*take.item)) {
            // A later status for the same order replaces the earlier one.
            statuses.insert_or_assign(status->order_id, *status);
        } else if (auto* open = std::get_if<tws::OpenOrder>(&*take.item)) {
            // Joins the order with the latest status read for its id so far, or passes null when
            // there is none.
            auto it = statuses.find(open->order.order_id);
            out.push_back(order_from_ibkr(*open, it != statuses.end() ? &it->second : nullptr));
        } else {
            break;  // the end marker
        }
    }
    sub->cancel();
    return out;
}

// A request sent ahead of its turn, at its turn: when the connection closed before then, it fails with the
// connection's end, as a request made only now would.
template <class T>
Result<tws::Subscription<T>> at_its_turn(const tws::Client& client, Result<tws::Subscription<T>> request) {
    // A request that already failed keeps its own error; the connection is checked only for one
    // that was sent successfully.
    if (request) {
        if (auto closed = client.closed()) return fail(std::move(*closed));
    }
    return request;
}

}  // namespace

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account,
                                                    milliseconds timeout) {
    return take_account_summary(client.account_summary("All", account_summary_tags()), account, timeout);
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account, milliseconds timeout) {
    return take_positions(client.positions(), account, timeout);
}

std::vector<Order> fetch_open_orders(tws::Client& client, milliseconds timeout) {
    return take_open_orders(client.all_open_orders(), timeout);
}

// Only sends; nothing is read here. Each result, including a failure, is stored for its own read
// function, so one failed request does not stop the others.
SnapshotRequests request_snapshot(tws::Client& client) {
    // Sent one after the other, in the order they are read.
    auto positions = client.positions();
    auto open_orders = client.all_open_orders();
    auto account_summary = client.account_summary("All", account_summary_tags());
    return SnapshotRequests{std::move(positions), std::move(open_orders), std::move(account_summary)};
}

std::vector<Position> read_positions(PositionRequest request, const std::string& account,
                                     milliseconds timeout) {
    // The first request goes out where it always did: a connection that closed after it fails its reading,
    // not the request.
    return take_positions(std::move(request), account, timeout);
}

// The timeout starts when this reading begins, not when the request was sent, so time spent
// reading positions does not shorten it.
std::vector<Order> read_open_orders(tws::Client& client, OpenOrdersRequest request, milliseconds timeout) {
    return take_open_orders(at_its_turn(client, std::move(request)), timeout);
}

std::optional<AccountMetrics> read_account_summary(tws::Client& client, SummaryRequest request,
                                                   const std::string& account, milliseconds timeout) {
    return take_account_summary(at_its_turn(client, std::move(request)), account, timeout);
}

}  // namespace kestrix::ibkr
