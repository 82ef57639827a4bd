#pragma once
// Router: where each decoded TWS message goes. It holds the open requests and subscriptions of one
// connection, the managed accounts and the order ids, and knows nothing of the socket: the connection's
// reader feeds it payloads (dispatch) and tells it when the connection ends (close).
//
// Routing:
//   - account summary, P&L, matching symbols, contract details, market data, depth, tick-by-tick data: by
//     request id;
//   - positions, all open orders: by message type (each subscription receives its own snapshot and end marker);
//   - order updates (openOrder, orderStatus, execDetails, commissionReport, order notices): to every open
//     order-update subscription, and to the cancel subscriptions of the order id;
//   - connectivity notices: to every open connectivity subscription (and the order updates);
//   - errors from TWS fail the request or order they name, or are notices, as classified in codes.hpp; a
//     connection-fatal one is kept as the reason of the close and reported through `on_fatal`.
// Every method may be called from any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/util/error.hpp"
#include "core/ibkr/tws/failure.hpp"
#include "core/ibkr/tws/records.hpp"
#include "core/ibkr/tws/subscription.hpp"

namespace kestrix::ibkr::tws::detail {

using ContractDetailsItem = std::variant<ContractData, ContractDataEnd>;

// The queues of the requests of one kind, by request id.
template <class T>
using Requests = std::map<int, std::shared_ptr<Channel<T>>>;

// The queues that receive every message of one kind (order updates, connectivity notices).
template <class T>
using Listeners = std::vector<std::shared_ptr<Channel<T>>>;

class Router {
public:
    using Clock = std::chrono::steady_clock;

    // `client_id`: the connection's client id (its orders raise the order-id counter). `on_fatal` runs
    // (under the router's lock, so it must not call back) when TWS sends a connection-fatal notice; the
    // connection then shuts its socket so that the reader sees the end.
    explicit Router(int client_id, std::function<void()> on_fatal = {});

    // ---- Feeding ----

    // Decodes one frame's payload and routes it; a message that cannot be decoded is dropped (see .cpp).
    void dispatch(std::string_view payload);
    void route(Incoming& message);
    // Ends every subscription with the reason (the fatal notice's, when one came); later registrations
    // end at once. Only the first close counts.
    void close(Error why);
    std::optional<Error> closed() const;

    // ---- Managed accounts and order ids ----

    std::vector<std::string> accounts() const;
    bool accounts_listed() const;
    // Counters of the managedAccounts / nextValidId messages received so far.
    std::uint64_t accounts_generation() const;
    std::uint64_t next_id_generation() const;
    // Waits until managedAccounts and nextValidId have both arrived, the connection closed, or the deadline;
    // ok when nextValidId came (the caller then checks accounts_listed()). A close is Rejected (TWS closes
    // the socket of a client it does not accept), the deadline TimedOut.
    Opening<void> wait_ready(Clock::time_point deadline, std::chrono::milliseconds timeout);
    // Waits for a managedAccounts / nextValidId message after the generation `before`.
    Result<std::vector<std::string>> await_accounts(std::uint64_t before, std::chrono::milliseconds timeout);
    Result<int> await_next_valid_id(std::uint64_t before, std::chrono::milliseconds timeout);
    // A fresh order id above every nextValidId and every order id of this client id seen.
    Result<int> take_order_id();
    int new_request_id();

    // ---- Registration ----

    // Registers a queue under `id`; an already closed router ends it at once. A market data request also
    // remembers the market data type in force.
    template <class T>
    std::shared_ptr<Channel<T>> add(Requests<T> Router::*registry, int id);
    // Forgets a request; false when it was not registered (already ended or failed).
    template <class T>
    bool remove(Requests<T> Router::*registry, int id);

    template <class T>
    Result<std::shared_ptr<Channel<T>>> listen(Listeners<T> Router::*list);
    template <class T>
    void unlisten(Listeners<T> Router::*list, const Channel<T>* key);

    // Positions and all-open-orders answers carry no request id: the k-th request's answer is the batch
    // after the (k-1)-th end marker, so each subscription remembers its request number.
    Result<std::shared_ptr<Channel<PositionItem>>> add_positions();
    // True when it was the last subscription of its kind (for positions, cancelPositions is then due).
    bool remove_positions(const Channel<PositionItem>* key);
    Result<std::shared_ptr<Channel<OpenOrdersItem>>> add_open_orders();
    bool remove_open_orders(const Channel<OpenOrdersItem>* key);
    Result<std::shared_ptr<Channel<CancelUpdate>>> add_cancel(int order_id);
    void remove_cancel(int order_id, const Channel<CancelUpdate>* key);

    // The market data type in force on the connection (TWS starts at 1).
    int market_data_type() const;
    void set_market_data_type(int type);

    Requests<AccountSummaryItem> summaries_;
    Requests<PnlUpdate> pnls_;
    Requests<SymbolSamples> symbols_;
    Requests<ContractDetailsItem> details_;
    Requests<MarketDataItem> market_data_;
    Requests<DepthItem> depth_;
    Requests<TickByTickItem> tick_by_tick_;
    Listeners<OrderUpdate> order_updates_;
    Listeners<ConnectivityNotice> connectivity_;

private:
    template <class T>
    struct Batched {
        std::shared_ptr<Channel<T>> channel;
        std::uint64_t number = 0;
        bool ended = false;
    };
    struct Batches {
        std::uint64_t requested = 0;
        std::uint64_t ends_seen = 0;
    };

    template <class T>
    Result<std::shared_ptr<Channel<T>>> add_batched(std::vector<Batched<T>>& list, Batches& batches);
    template <class T>
    bool remove_batched(std::vector<Batched<T>>& list, Batches& batches, const Channel<T>* key);
    void drop_malformed(std::string_view payload, const Error& error);
    bool fail_request(int id, const Error& why);
    bool to_stream_request(Notice& n);
    bool names_request(int id) const;
    void to_order_updates(const OrderUpdate& update);
    template <class T, class Item>
    void push_to(Requests<T>& registry, int id, Item&& item);
    template <class T, class Item>
    void push_last(Requests<T>& registry, int id, Item&& item);

    void on(Notice& n);
    void on(NextValidId& m);
    void on(ManagedAccounts& m);
    void on(AccountSummaryRow& m);
    void on(AccountSummaryEnd& m);
    void on(PositionRow& m);
    void on(PositionEnd&);
    void on(OpenOrder& m);
    void on(OrderStatus& m);
    void on(OpenOrderEnd&);
    void on(Execution& m);
    void on(CommissionReport& m);
    void on(PnlUpdate& m);
    void on(SymbolSamples& m);
    void on(ContractData& m);
    void on(ContractDataEnd& m);
    void on(MarketDataType& m);
    void on(TickPrice& m);
    void on(TickSize& m);
    void on(TickString& m);
    void on(TickSnapshotEnd& m);
    void on(TickGeneric& m);
    void on(MarketDepth& m);
    void on(TickByTick& m);
    void on(Skipped&) {}

    const int client_id_;
    const std::function<void()> on_fatal_;

    mutable std::mutex mutex_;  // everything of the router
    std::condition_variable changed_;
    std::vector<std::string> accounts_;
    std::uint64_t accounts_generation_ = 0;
    int next_order_id_ = 0;
    int last_valid_id_ = 0;
    std::uint64_t next_id_generation_ = 0;
    int next_request_id_;
    int data_type_ = 1;
    std::map<int, int> market_data_types_;  // request id -> the type in force when it was sent
    std::optional<Error> closed_error_;
    std::optional<Error> fatal_error_;
    std::vector<Batched<PositionItem>> positions_;
    Batches position_batches_;
    std::vector<Batched<OpenOrdersItem>> open_orders_;
    Batches open_order_batches_;
    std::multimap<int, std::shared_ptr<Channel<CancelUpdate>>> cancels_;
};

template <class T>
std::shared_ptr<Channel<T>> Router::add(Requests<T> Router::*registry, int id) {
    auto ch = std::make_shared<Channel<T>>();
    std::lock_guard lock(mutex_);
    if (closed_error_) {
        ch->finish(TakeKind::Ended, closed_error_);
        return ch;
    }
    (this->*registry)[id] = ch;
    if constexpr (std::is_same_v<T, MarketDataItem>) market_data_types_[id] = data_type_;
    return ch;
}

template <class T>
bool Router::remove(Requests<T> Router::*registry, int id) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_same_v<T, MarketDataItem>) market_data_types_.erase(id);
    return (this->*registry).erase(id) > 0;
}

template <class T>
Result<std::shared_ptr<Channel<T>>> Router::listen(Listeners<T> Router::*list) {
    auto ch = std::make_shared<Channel<T>>();
    std::lock_guard lock(mutex_);
    if (closed_error_) return fail(*closed_error_);
    (this->*list).push_back(ch);
    return ch;
}

template <class T>
void Router::unlisten(Listeners<T> Router::*list, const Channel<T>* key) {
    std::lock_guard lock(mutex_);
    std::erase_if(this->*list, [&](const auto& c) { return c.get() == key; });
}

}  // namespace kestrix::ibkr::tws::detail
