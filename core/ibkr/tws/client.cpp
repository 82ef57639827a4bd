#include "core/ibkr/tws/client.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/ibkr/tws/connection.hpp"
#include "core/ibkr/tws/encode.hpp"
#include "core/ibkr/tws/handshake.hpp"
#include "core/ibkr/tws/router.hpp"

namespace kestrix::ibkr::tws {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace detail {

// A request registered under a fresh request id and sent.
template <class T>
struct OpenRequest {
    int id = 0;
    std::shared_ptr<Channel<T>> channel;
};

// The session shared by the Client, its reader thread and (weakly) its subscriptions: the router, the
// connection that feeds it, and the pacing of the messages TWS limits.
class Core {
public:
    using Send = Status (Core::*)(std::string_view);

    Core(Opened opened, int client_id)
        : client_id_(client_id),
          hello_(std::move(opened.hello)),
          router_(client_id, [this] { connection_.shut_down(); }),
          connection_(std::move(opened.fd)) {}

    int client_id() const { return client_id_; }
    const ServerHello& hello() const { return hello_; }
    bool open() const { return connection_.open(); }
    Router& router() { return router_; }

    // Starts the reader on the bytes that followed the server hello.
    Status start(std::string pending) {
        auto started = connection_.start(
            std::move(pending), [this](std::string_view payload) { router_.dispatch(payload); },
            [this](Error why) { close(std::move(why)); });
        if (!started) router_.close(started.error());
        return started;
    }

    // Closes the connection (once); every subscription ends with the reason.
    void close(Error why) {
        connection_.close();
        router_.close(std::move(why));
    }

    // Closes and joins the reader.
    void stop(std::string why) {
        close(Error::io(std::move(why)).with_transport(TransportKind::Closed));
        connection_.stop();
    }

    // ---- Sending ----

    // Every message goes out here, at most kMessagesPerSecond within any second (see client.hpp); senders
    // queue behind one that waits.
    Status send(std::string_view payload) {
        std::lock_guard pace(rate_mutex_);
        if (recent_sends_.size() >= static_cast<std::size_t>(kMessagesPerSecond)) {
            std::this_thread::sleep_until(recent_sends_.front() + std::chrono::seconds(1));
            recent_sends_.pop_front();
        }
        Status sent = connection_.send(payload);
        recent_sends_.push_back(Clock::now());
        return sent;
    }

    Status send_encoded(const Result<std::string>& payload) {
        if (!payload) return fail(payload.error());
        return send(*payload);
    }

    // Sends a symbol search no sooner than kSymbolSearchSpacing after the previous one was sent (TWS ignores
    // a search that follows the last within a second). Concurrent searches queue here, one after the other.
    Status send_symbol_search(std::string_view payload) {
        return send_paced(payload, symbol_search_mutex_, last_symbol_search_, kSymbolSearchSpacing);
    }

    // Sends a market data message (reqMarketDataType, reqMktData, cancelMktData, and the requests and cancels
    // of depth and tick-by-tick data) no sooner than kMarketDataSpacing after the previous one, which keeps a
    // burst of subscriptions under TWS's message rate limit.
    Status send_market_data(std::string_view payload) {
        return send_paced(payload, market_data_send_mutex_, last_market_data_send_, kMarketDataSpacing);
    }

    // reqMarketDataType, unless that type is already in force on this connection.
    Status set_market_data_type(int type) {
        std::lock_guard order(market_data_type_mutex_);
        if (router_.market_data_type() == type) return {};
        KX_TRY(send_market_data(encode_req_market_data_type(type)));
        router_.set_market_data_type(type);
        return {};
    }

    // ---- Requests ----

    // Registers a request under a fresh id in `registry`, then sends what `encode(id)` makes through `send`;
    // a failed send takes the registration back.
    template <class T, class Encode>
    Result<OpenRequest<T>> open_request(Requests<T> Router::*registry, Encode encode, Send send_with) {
        int id = router_.new_request_id();
        std::string payload = KX_TRY(encode(id));
        auto channel = router_.add(registry, id);
        if (auto sent = (this->*send_with)(payload); !sent) {
            router_.remove(registry, id);
            return fail(sent.error());
        }
        return OpenRequest<T>{id, std::move(channel)};
    }

    // The subscription of an open request. Cancelling it forgets the request and sends `cancel(id)` through
    // `send_with` (when `only_while_open`, only if the request had not ended: TWS would refuse the cancel).
    template <class T>
    static Subscription<T> subscription(const std::shared_ptr<Core>& self, Requests<T> Router::*registry,
                                        OpenRequest<T> request, std::function<std::string(int)> cancel,
                                        Send send_with, bool only_while_open) {
        std::weak_ptr<Core> weak = self;
        int id = request.id;
        return Subscription<T>(std::move(request.channel), [weak, registry, id, cancel = std::move(cancel), send_with,
                                                            only_while_open] {
            if (auto core = weak.lock()) {
                bool was_open = core->router_.remove(registry, id);
                if (was_open || !only_while_open) (void)((*core).*send_with)(cancel(id));
            }
        });
    }

    // A subscription to every message of one kind from now on (order updates, connectivity notices).
    template <class T>
    static Result<Subscription<T>> listen(const std::shared_ptr<Core>& self, Listeners<T> Router::*list) {
        auto channel = KX_TRY(self->router_.listen(list));
        std::weak_ptr<Core> weak = self;
        const Channel<T>* key = channel.get();
        return Subscription<T>(std::move(channel), [weak, list, key] {
            if (auto core = weak.lock()) core->router_.unlisten(list, key);
        });
    }

    // A request answered by message type (positions, all open orders): registered, then sent; a failed send
    // takes the registration back. When the last subscription of its kind goes, `cancel_last()` is sent
    // (when given).
    template <class T>
    static Result<Subscription<T>> snapshot(const std::shared_ptr<Core>& self,
                                            Result<std::shared_ptr<Channel<T>>> (Router::*add)(),
                                            bool (Router::*remove)(const Channel<T>*), const std::string& request,
                                            std::string (*cancel_last)()) {
        auto channel = KX_TRY((self->router_.*add)());
        const Channel<T>* key = channel.get();
        if (auto sent = self->send(request); !sent) {
            (self->router_.*remove)(key);
            return fail(sent.error());
        }
        std::weak_ptr<Core> weak = self;
        return Subscription<T>(std::move(channel), [weak, key, remove, cancel_last] {
            if (auto core = weak.lock(); core && (core->router_.*remove)(key) && cancel_last) {
                (void)core->send(cancel_last());
            }
        });
    }

    // A one-shot request: waits for its answer within `timeout` and forgets the request.
    template <class T>
    Take<T> await(Requests<T> Router::*registry, const OpenRequest<T>& request, milliseconds timeout) {
        auto take = request.channel->take(std::max(timeout, milliseconds(0)));
        if (take.kind != TakeKind::Item) router_.remove(registry, request.id);
        return take;
    }

    std::mutex market_data_type_mutex_;  // a type change and the requests it applies to

private:
    Status send_paced(std::string_view payload, std::mutex& pace_mutex, std::optional<Clock::time_point>& last,
                      milliseconds spacing) {
        std::lock_guard pace(pace_mutex);
        if (last) std::this_thread::sleep_until(*last + spacing);
        Status sent = send(payload);
        last = Clock::now();
        return sent;
    }

    const int client_id_;
    const ServerHello hello_;
    Router router_;          // before the connection: the reader feeds it until the connection is gone
    Connection connection_;
    std::mutex symbol_search_mutex_;                       // held while pacing and sending a symbol search
    std::optional<Clock::time_point> last_symbol_search_;  // when the last one was sent
    std::mutex market_data_send_mutex_;                    // held while pacing and sending market data messages
    std::optional<Clock::time_point> last_market_data_send_;
    std::mutex rate_mutex_;                                // held while pacing and sending any message
    std::deque<Clock::time_point> recent_sends_;           // the last kMessagesPerSecond sends, oldest first
};

}  // namespace detail

using detail::Core;
using detail::Router;

Opening<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                 const ConnectOptions& options) {
    // TCP connect, greeting and server version, then startApi; the reader routes everything from then on,
    // and the client is ready once managedAccounts and nextValidId are in.
    auto opened = detail::open_session(address, options.connect_timeout, options.handshake_timeout, kServerVersion);
    if (!opened) return std::unexpected(std::move(opened).error());
    auto deadline = opened->deadline;
    std::string pending = std::move(opened->pending);
    auto core = std::make_shared<Core>(std::move(*opened), client_id);
    std::shared_ptr<Client> client(new Client(core));
    if (auto sent = core->send(encode_start_api(client_id)); !sent) return failure(FailureKind::Closed, sent.error());
    if (auto started = core->start(std::move(pending)); !started) return failure(FailureKind::Other, started.error());
    if (auto ready = core->router().wait_ready(deadline, options.handshake_timeout); !ready) {
        return std::unexpected(std::move(ready).error());
    }
    return client;
}

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() { core_->stop("client dropped"); }

int Client::server_version() const { return core_->hello().server_version; }
const std::string& Client::connection_time() const { return core_->hello().connection_time; }
int Client::client_id() const { return core_->client_id(); }
bool Client::is_connected() const { return core_->open(); }
std::optional<Error> Client::closed() const { return core_->router().closed(); }

std::vector<std::string> Client::managed_accounts() const { return core_->router().accounts(); }
bool Client::accounts_listed() const { return core_->router().accounts_listed(); }

Result<std::vector<std::string>> Client::request_managed_accounts(milliseconds timeout) {
    auto before = core_->router().accounts_generation();
    KX_TRY(core_->send(encode_req_managed_accounts()));
    return core_->router().await_accounts(before, timeout);
}

Result<int> Client::next_order_id() {
    if (!core_->open()) return fail(Error::io("not connected to TWS/Gateway").with_transport(TransportKind::Closed));
    return core_->router().take_order_id();
}

Result<int> Client::request_next_valid_id(milliseconds timeout) {
    auto before = core_->router().next_id_generation();
    KX_TRY(core_->send(encode_req_ids()));
    return core_->router().await_next_valid_id(before, timeout);
}

Result<Subscription<AccountSummaryItem>> Client::account_summary(std::string_view group,
                                                                 const std::vector<std::string>& tags) {
    auto request = KX_TRY(core_->open_request(
        &Router::summaries_, [&](int id) { return encode_req_account_summary(id, group, tags); }, &Core::send));
    return Core::subscription(core_, &Router::summaries_, std::move(request), encode_cancel_account_summary,
                              &Core::send, false);
}

Result<Subscription<PositionItem>> Client::positions() {
    return Core::snapshot(core_, &Router::add_positions, &Router::remove_positions, encode_req_positions(),
                          encode_cancel_positions);
}

Result<Subscription<OpenOrdersItem>> Client::all_open_orders() {
    return Core::snapshot(core_, &Router::add_open_orders, &Router::remove_open_orders,
                          encode_req_all_open_orders(), nullptr);
}

Result<Subscription<OrderUpdate>> Client::order_updates() { return Core::listen(core_, &Router::order_updates_); }

Result<Subscription<ConnectivityNotice>> Client::connectivity() {
    return Core::listen(core_, &Router::connectivity_);
}

Result<Subscription<PnlUpdate>> Client::pnl(std::string_view account, std::string_view model_code) {
    auto request = KX_TRY(core_->open_request(
        &Router::pnls_, [&](int id) { return encode_req_pnl(id, account, model_code); }, &Core::send));
    return Core::subscription(core_, &Router::pnls_, std::move(request), encode_cancel_pnl, &Core::send, false);
}

Status Client::place_order(int order_id, const Contract& contract, const OrderRequest& order) {
    return core_->send_encoded(encode_place_order(order_id, contract, order));
}

Status Client::market_data_type(int type) { return core_->set_market_data_type(type); }

Result<Subscription<MarketDataItem>> Client::market_data(const Contract& contract, bool snapshot) {
    // The type in force is recorded and the request sent under the same lock as a type change, so the
    // request is classified by the type TWS applies to it.
    std::lock_guard order(core_->market_data_type_mutex_);
    auto request = KX_TRY(core_->open_request(
        &Router::market_data_, [&](int id) { return encode_req_mkt_data(id, contract, snapshot); },
        &Core::send_market_data));
    // A request that already ended (snapshot end, failure) is not cancelled: TWS would answer 300.
    return Core::subscription(core_, &Router::market_data_, std::move(request), encode_cancel_mkt_data,
                              &Core::send_market_data, true);
}

Result<Subscription<DepthItem>> Client::market_depth(const Contract& contract, int rows, bool smart_depth) {
    auto request = KX_TRY(core_->open_request(
        &Router::depth_, [&](int id) { return encode_req_mkt_depth(id, contract, rows, smart_depth); },
        &Core::send_market_data));
    // A request TWS has failed is not cancelled: it would answer 310.
    return Core::subscription(
        core_, &Router::depth_, std::move(request),
        [smart_depth](int id) { return encode_cancel_mkt_depth(id, smart_depth); }, &Core::send_market_data, true);
}

Result<Subscription<TickByTickItem>> Client::tick_by_tick(const Contract& contract, std::string_view tick_type) {
    auto request = KX_TRY(core_->open_request(
        &Router::tick_by_tick_, [&](int id) { return encode_req_tick_by_tick(id, contract, tick_type); },
        &Core::send_market_data));
    return Core::subscription(core_, &Router::tick_by_tick_, std::move(request), encode_cancel_tick_by_tick,
                              &Core::send_market_data, true);
}

Result<Subscription<CancelUpdate>> Client::cancel_order(int order_id) {
    auto channel = KX_TRY(core_->router().add_cancel(order_id));
    const detail::Channel<CancelUpdate>* key = channel.get();
    std::weak_ptr<Core> weak = core_;
    auto unregister = [weak, key, order_id] {
        if (auto core = weak.lock()) core->router().remove_cancel(order_id, key);
    };
    if (auto sent = core_->send(encode_cancel_order(order_id)); !sent) {
        unregister();
        return fail(sent.error());
    }
    return Subscription<CancelUpdate>(std::move(channel), unregister);
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern, milliseconds timeout) {
    auto request = KX_TRY(core_->open_request(
        &Router::symbols_, [&](int id) { return encode_req_matching_symbols(id, pattern); },
        &Core::send_symbol_search));
    auto take = core_->await(&Router::symbols_, request, timeout);
    switch (take.kind) {
        case TakeKind::Item:
            return std::move(take.item->descriptions);
        case TakeKind::Empty:
            return fail(Error::io(fmt::format("no matching-symbols answer from TWS within {} ms", timeout.count())));
        default:
            return fail(take.error.value_or(Error::io("matching-symbols request ended without an answer")));
    }
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract, milliseconds timeout) {
    auto request = KX_TRY(core_->open_request(
        &Router::details_, [&](int id) { return encode_req_contract_details(id, contract); }, &Core::send));
    auto deadline = Clock::now() + timeout;
    std::vector<ContractDetails> out;
    while (true) {
        auto take = core_->await(&Router::details_, request,
                                 std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        if (take.kind == TakeKind::Item) {
            if (auto* data = std::get_if<ContractData>(&*take.item)) {
                out.push_back(std::move(data->details));
                continue;
            }
            return out;  // ContractDataEnd
        }
        if (take.kind == TakeKind::Empty) {
            return fail(Error::io(fmt::format("no complete contract-details answer from TWS within {} ms",
                                              timeout.count())));
        }
        return fail(take.error.value_or(Error::io("contract-details request ended without an answer")));
    }
}

}  // namespace kestrix::ibkr::tws
