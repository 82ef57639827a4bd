/*
 * Turns payloads into items on the queues of whoever asked for them. dispatch decodes a payload,
 * route takes the one mutex and picks the on() overload for the message type, and that handler
 * finds its queues by request id, by order id or by batch number. The registration methods, the id
 * counters and close work under the same mutex, so a queue is registered either before a close,
 * which ends it, or after, when it is refused. Threads in the wait methods sleep on changed_,
 * which the handshake messages and close signal.
 */
#include "core/ibkr/tws/router.hpp"

#include <climits>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/ibkr/tws/codes.hpp"
#include "core/ibkr/tws/decode.hpp"
#include "core/ibkr/tws/messages.hpp"

namespace kestrix::ibkr::tws::detail {

using std::chrono::milliseconds;

Router::Router(int client_id, std::function<void()> on_fatal)
    : client_id_(client_id), on_fatal_(std::move(on_fatal)), next_request_id_(kFirstRequestId) {}

// ---- Feeding ----

void Router::dispatch(std::string_view payload) {
    // Decoding runs before the lock is taken, so threads that register or wait are not held up by
    // parsing.
    auto message = decode_message(payload);
    if (!message) {
        drop_malformed(payload, message.error());
        return;
    }
    route(*message);
}

// The message is passed as non-const because handlers may move strings and lists out of it; the
// caller should not read it afterwards.
void Router::route(Incoming& message) {
    std::lock_guard lock(mutex_);
    std::visit([&](auto& m) { on(m); }, message);
}

// A message that cannot be decoded is dropped. An answer that carries a request id fails that request, so
// that its reader does not wait for an answer that will never be complete. Any other message (an open order,
// an order status, a position, an execution) is dropped alone and the user is told: the snapshots it belongs
// to carry on to their end marker with the messages that could be read.
void Router::drop_malformed(std::string_view payload, const Error& error) {
    log_line(DiagLevel::Debug, [&] { return fmt::format("[tws] dropped {}", error.message()); });
    // An id that names no open request is harmless here: fail_request finds nothing and the
    // message is just dropped.
    if (auto req = request_id_of(payload)) {
        std::lock_guard lock(mutex_);
        fail_request(*req, Error::io(fmt::format("TWS/Gateway sent a {}", error.message())));
        return;
    }
    KX_DIAG(DiagLevel::Progress, "[ibkr] skipped one message from TWS/Gateway that could not be decoded: {}\n",
            dropped_message_summary(payload));
    // An end marker is known by its message id alone: it still ends its snapshot.
    auto id = message_id(payload);
    Incoming end;
    if (id == static_cast<int>(In::PositionEnd)) {
        end = PositionEnd{};
    } else if (id == static_cast<int>(In::OpenOrderEnd)) {
        end = OpenOrderEnd{};
    } else {
        return;
    }
    // route takes the mutex itself, and the mutex is not recursive, so it must not be held at this
    // point.
    route(end);
}

void Router::close(Error why) {
    std::lock_guard lock(mutex_);
    // A fatal notice explains the close better than the socket error that follows it, so it wins
    // over `why`. The stored reason then stays fixed for every later registration and wait.
    if (!closed_error_) closed_error_ = fatal_error_ ? *fatal_error_ : why;
    const Error& reason = *closed_error_;
    auto end_all = [&](auto& queues) {
        for (auto& [id, ch] : queues) ch->finish(TakeKind::Ended, reason);
        queues.clear();
    };
    auto end_each = [&](auto& queues) {
        for (auto& ch : queues) ch->finish(TakeKind::Ended, reason);
        queues.clear();
    };
    end_all(summaries_);
    end_all(pnls_);
    end_all(symbols_);
    end_all(details_);
    end_all(market_data_);
    end_all(depth_);
    end_all(tick_by_tick_);
    end_all(cancels_);
    end_each(order_updates_);
    end_each(connectivity_);
    for (auto& s : positions_) s.channel->finish(TakeKind::Ended, reason);
    for (auto& s : open_orders_) s.channel->finish(TakeKind::Ended, reason);
    positions_.clear();
    open_orders_.clear();
    // Wakes the threads in wait_ready, await_accounts and await_next_valid_id, which would
    // otherwise sleep until their timeouts.
    changed_.notify_all();
}

std::optional<Error> Router::closed() const {
    std::lock_guard lock(mutex_);
    return closed_error_;
}

// ---- Managed accounts and order ids ----

std::vector<std::string> Router::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

// Tests that a message came, not that it named an account: an empty list still counts as listed.
bool Router::accounts_listed() const { return accounts_generation() > 0; }

std::uint64_t Router::accounts_generation() const {
    std::lock_guard lock(mutex_);
    return accounts_generation_;
}

std::uint64_t Router::next_id_generation() const {
    std::lock_guard lock(mutex_);
    return next_id_generation_;
}

Opening<void> Router::wait_ready(Clock::time_point deadline, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate needs both messages or a close, so a wait that ends on the deadline may still
    // have seen one of the two.
    bool ok = changed_.wait_until(lock, deadline, [&] {
        return (accounts_generation_ > 0 && next_id_generation_ > 0) || closed_error_.has_value();
    });
    // The order id alone is enough. If it came but the accounts did not, the wait lasts until the
    // deadline and still succeeds.
    ok = ok || next_id_generation_ > 0;
    // Checked before the close, since a fatal notice says more than the generic handshake text.
    // Both are checked before `ok`, because a close also satisfies the predicate and would
    // otherwise pass for success.
    if (fatal_error_) return failure(FailureKind::Rejected, *fatal_error_);
    if (closed_error_) {
        // TWS closes the socket when it does not accept the client (untrusted address, too many clients).
        return failure(FailureKind::Rejected,
                       Error::io(fmt::format("handshake failed: connection reset by TWS/Gateway ({})",
                                             closed_error_->message()))
                           .with_transport(closed_error_->transport().value_or(TransportKind::Closed)));
    }
    if (!ok) {
        return failure(FailureKind::TimedOut, Error::io(fmt::format(
            "handshake timed out after {} ms: TWS/Gateway sent no managed accounts and next order id "
            "(is the API connection waiting to be accepted in TWS?)",
            timeout.count())).with_transport(TransportKind::TimedOut));
    }
    return {};
}

// `before` must be read before the request is sent. If the answer arrives before this wait starts,
// the counter already differs and the call returns at once. Comparing counters also recognises an
// answer with the same accounts as before.
Result<std::vector<std::string>> Router::await_accounts(std::uint64_t before, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return accounts_generation_ != before || closed_error_.has_value(); });
    // Tested before the close, so an answer that arrived just ahead of it is still returned.
    if (accounts_generation_ != before) return accounts_;
    if (closed_error_) return fail(*closed_error_);
    return fail(Error::io(fmt::format("no managed accounts from TWS within {} ms", timeout.count())));
}

Result<int> Router::await_next_valid_id(std::uint64_t before, milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return next_id_generation_ != before || closed_error_.has_value(); });
    // Returns the id as TWS sent it, which can be lower than the next id take_order_id hands out.
    if (next_id_generation_ != before) return last_valid_id_;
    if (closed_error_) return fail(*closed_error_);
    return fail(Error::io(fmt::format("no next valid order id from TWS within {} ms", timeout.count())));
}

Result<int> Router::take_order_id() {
    std::lock_guard lock(mutex_);
    if (closed_error_) return fail(Error::io("not connected to TWS/Gateway").with_transport(TransportKind::Closed));
    // The counter stops at INT32_MAX, which is never handed out, because incrementing past it
    // would overflow.
    if (next_order_id_ == INT32_MAX) return fail(Error::io("order ids exhausted"));
    return next_order_id_++;
}

int Router::new_request_id() {
    std::lock_guard lock(mutex_);
    // Request ids start over instead of running out, unlike order ids.
    if (next_request_id_ == INT32_MAX) next_request_id_ = kFirstRequestId;
    return next_request_id_++;
}

// ---- Registration ----

template <class T>
Result<std::shared_ptr<Channel<T>>> Router::add_batched(std::vector<Batched<T>>& list, Batches& batches) {
    auto ch = std::make_shared<Channel<T>>();
    std::lock_guard lock(mutex_);
    if (closed_error_) return fail(*closed_error_);
    // Numbers start at 1. With two requests open and no end marker seen, the queues hold numbers 1
    // and 2; the first marker completes number 1 and opens the batch of number 2.
    list.push_back({ch, ++batches.requested, false});
    return ch;
}

template <class T>
bool Router::remove_batched(std::vector<Batched<T>>& list, Batches& batches, const Channel<T>* key) {
    std::lock_guard lock(mutex_);
    // The queue's address identifies the subscription. The result is true only if this call
    // removed it and left the list empty, so a repeated removal gives false.
    bool found = std::erase_if(list, [&](const auto& s) { return s.channel.get() == key; }) > 0;
    if (!list.empty()) return false;
    // Nobody waits for the answers still in flight: forget them, so that a later request is not made to wait
    // for an end marker TWS may never send after a cancel, nor takes the rest of an answer that never ended
    // for its own.
    batches.ends_seen = batches.requested;
    // By now the counters are level. With 3 requested and 1 end seen, ends_seen became 3; the next
    // request gets number 4 and accepts rows at once, since 3 + 1 >= 4.
    return found;
}

Result<std::shared_ptr<Channel<PositionItem>>> Router::add_positions() {
    return add_batched(positions_, position_batches_);
}

bool Router::remove_positions(const Channel<PositionItem>* key) {
    return remove_batched(positions_, position_batches_, key);
}

Result<std::shared_ptr<Channel<OpenOrdersItem>>> Router::add_open_orders() {
    return add_batched(open_orders_, open_order_batches_);
}

bool Router::remove_open_orders(const Channel<OpenOrdersItem>* key) {
    return remove_batched(open_orders_, open_order_batches_, key);
}

Result<std::shared_ptr<Channel<CancelUpdate>>> Router::add_cancel(int order_id) {
    auto ch = std::make_shared<Channel<CancelUpdate>>();
    std::lock_guard lock(mutex_);
    if (closed_error_) return fail(*closed_error_);
    // A multimap, so several callers can follow the cancel of one order at the same time.
    cancels_.emplace(order_id, ch);
    return ch;
}

void Router::remove_cancel(int order_id, const Channel<CancelUpdate>* key) {
    std::lock_guard lock(mutex_);
    // Matches on the queue as well as the order id, so that other callers waiting on the same
    // order keep theirs.
    auto [first, last] = cancels_.equal_range(order_id);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == key) {
            cancels_.erase(it);
            return;
        }
    }
}

int Router::market_data_type() const {
    std::lock_guard lock(mutex_);
    return data_type_;
}

// Affects only market data requests added later; those already open keep the type remembered for
// them in add.
void Router::set_market_data_type(int type) {
    std::lock_guard lock(mutex_);
    data_type_ = type;
}

// ---- Routing (every on() runs under mutex_) ----

bool Router::fail_request(int id, const Error& why) {
    // Ends the request in the first registry that holds the id. Erasing drops only the router's
    // share of the queue: its subscription can still take the queued items and then the error.
    auto fail_in = [&](auto& registry) {
        auto it = registry.find(id);
        if (it == registry.end()) return false;
        it->second->finish(TakeKind::Failed, why);
        registry.erase(it);
        return true;
    };
    return fail_in(summaries_) || fail_in(pnls_) || fail_in(symbols_) || fail_in(details_) ||
           fail_in(market_data_) || fail_in(depth_) || fail_in(tick_by_tick_);
}

// Must cover the same registries as fail_request, or a failure notice for a request would be
// treated as an order notice.
bool Router::names_request(int id) const {
    return summaries_.contains(id) || pnls_.contains(id) || symbols_.contains(id) || details_.contains(id) ||
           market_data_.contains(id) || depth_.contains(id) || tick_by_tick_.contains(id);
}

template <class T, class Item>
void Router::push_to(Requests<T>& registry, int id, Item&& item) {
    // An unknown id is normal: answers can still arrive after the request was removed or failed.
    auto it = registry.find(id);
    if (it != registry.end()) it->second->push(T(std::forward<Item>(item)));
}

// The last answer of a request: delivered, then the request ends.
template <class T, class Item>
void Router::push_last(Requests<T>& registry, int id, Item&& item) {
    // The item must be pushed before finish, because a finished queue ignores pushes.
    auto it = registry.find(id);
    if (it == registry.end()) return;
    it->second->push(T(std::forward<Item>(item)));
    it->second->finish(TakeKind::Ended, std::nullopt);
    registry.erase(it);
    if constexpr (std::is_same_v<T, MarketDataItem>) market_data_types_.erase(id);
}

void Router::to_order_updates(const OrderUpdate& update) {
    for (auto& ch : order_updates_) ch->push(update);
}

// Offers the notice to its possible owners in turn: connectivity listeners, the stream request it
// names, another request it names, then order updates and cancels. An id of -1 names nothing.
// Connectivity notices are not consumed by the first step and carry on down.
void Router::on(Notice& n) {
    if (is_connectivity_notice(n.code)) {
        for (auto& ch : connectivity_) ch->push(ConnectivityNotice{n.code, n.message});
    }
    // Streams come first because they receive notices as items. Past this line, names_request can
    // only match the other kinds of request.
    if (n.id != -1 && to_stream_request(n)) return;
    bool is_request = n.id != -1 && names_request(n.id);
    NoticeKind kind = classify_notice(n.code, n.id, is_request);
    log_line(DiagLevel::Debug, [&] { return fmt::format("[tws] notice id={} {}", n.id, notice_text(n)); });
    if (is_request) {
        // A notice that does not fail its request is only logged, and the request stays open.
        if (kind == NoticeKind::RequestFailed) fail_request(n.id, notice_error(n));
        return;
    }
    to_order_updates(n);
    if (kind == NoticeKind::ConnectionFatal) {
        // Stored before on_fatal_ runs, so that the close that follows finds it and gives it as
        // the reason to every queue.
        fatal_error_ = Error::io(fmt::format("{} (connection reset by TWS/Gateway)", notice_text(n)))
                           .with_broker_code(n.code)
                           .with_transport(TransportKind::Reset);
        changed_.notify_all();
        if (on_fatal_) on_fatal_();
        return;
    }
    if (n.id == -1) return;
    auto [first, last] = cancels_.equal_range(n.id);
    // Finished queues stay in the map until remove_cancel or close takes them out. Later messages
    // for the order are harmless, as a finished queue ignores them.
    for (auto it = first; it != last; ++it) {
        if (kind == NoticeKind::CancelFailed) {
            it->second->finish(TakeKind::Failed, notice_error(n));
        } else {
            it->second->push(n);
            // The notice is pushed first, so the reader sees the confirmation and then the end.
            if (kind == NoticeKind::OrderCancelled) it->second->finish(TakeKind::Ended, std::nullopt);
        }
    }
}

// A market data, depth or tick-by-tick request sees its notices; the failures among them end it. False when
// the notice names none of them.
bool Router::to_stream_request(Notice& n) {
    if (auto md = market_data_.find(n.id); md != market_data_.end()) {
        if (debug_enabled()) log_always(fmt::format("[tws] market data notice id={} {}", n.id, notice_text(n)));
        md->second->push(n);
        // Judged by the type in force when the request was added, not by data_type_, which may
        // have changed since.
        if (ends_market_data(n.code, market_data_types_[n.id])) {
            // Ended without an error, not Failed: the notice just pushed already tells the reader
            // why.
            md->second->finish(TakeKind::Ended, std::nullopt);
            market_data_.erase(md);
            market_data_types_.erase(n.id);
        }
        return true;
    }
    auto deliver = [&](auto& registry) {
        auto it = registry.find(n.id);
        if (it == registry.end()) return false;
        log_line(DiagLevel::Debug, [&] { return fmt::format("[tws] stream notice id={} {}", n.id, notice_text(n)); });
        it->second->push(n);
        if (ends_live_stream(n.code)) {
            it->second->finish(TakeKind::Ended, std::nullopt);
            registry.erase(it);
        }
        return true;
    };
    return deliver(depth_) || deliver(tick_by_tick_);
}

void Router::on(NextValidId& m) {
    last_valid_id_ = m.order_id;
    // The counter only rises. If it stands at 105 and TWS sends 103, last_valid_id_ becomes 103
    // but the next order still gets 105.
    next_order_id_ = std::max(next_order_id_, m.order_id);
    ++next_id_generation_;
    changed_.notify_all();
}

void Router::on(ManagedAccounts& m) {
    accounts_ = std::move(m.accounts);
    ++accounts_generation_;
    changed_.notify_all();
}

// std::move is only a cast here, so reading m.req_id in the same call is fine; the row is moved
// later, inside push_to.
void Router::on(AccountSummaryRow& m) { push_to(summaries_, m.req_id, std::move(m)); }

// The end marker is an ordinary item: the request stays registered and keeps receiving rows until
// it is removed, fails or the connection closes.
void Router::on(AccountSummaryEnd& m) { push_to(summaries_, m.req_id, m); }

void Router::on(PositionRow& m) {
    for (auto& s : positions_) {
        // True once the batch now arriving is this subscription's own or a later one. With
        // ends_seen at 1, numbers 1 and 2 receive the row and number 3 waits for another end
        // marker.
        if (position_batches_.ends_seen + 1 >= s.number) s.channel->push(m);
    }
}

void Router::on(PositionEnd&) {
    if (position_batches_.ends_seen >= position_batches_.requested) return;  // nobody's end marker
    ++position_batches_.ends_seen;
    for (auto& s : positions_) {
        // `ended` limits each subscription to one end marker. It stays in the list afterwards and
        // goes on receiving rows as updates.
        if (!s.ended && position_batches_.ends_seen >= s.number) {
            s.ended = true;
            s.channel->push(PositionEnd{});
        }
    }
}

void Router::on(OpenOrder& m) {
    // Only this client's orders move the counter: order 41 raises it to at least 42. INT32_MAX is
    // left out because adding 1 would overflow.
    if (m.order.client_id == client_id_ && m.order.order_id < INT32_MAX) {
        next_order_id_ = std::max(next_order_id_, m.order.order_id + 1);
    }
    // A what-if answer is no order of TWS's book.
    for (auto& s : open_orders_) {
        if (!m.order.what_if && open_order_batches_.ends_seen + 1 >= s.number) s.channel->push(m);
    }
    to_order_updates(m);
}

void Router::on(OrderStatus& m) {
    for (auto& s : open_orders_) {
        if (open_order_batches_.ends_seen + 1 >= s.number) s.channel->push(m);
    }
    to_order_updates(m);
    auto [first, last] = cancels_.equal_range(m.order_id);
    // A status never ends the cancel queue; the reader has to judge from it whether the order is
    // done.
    for (auto it = first; it != last; ++it) it->second->push(m);
}

void Router::on(OpenOrderEnd&) {
    if (open_order_batches_.ends_seen >= open_order_batches_.requested) return;  // unsolicited
    ++open_order_batches_.ends_seen;
    // Unlike positions, open orders are a one-shot snapshot: the subscription leaves the list with
    // its end marker, and a later remove_open_orders for it returns false.
    std::erase_if(open_orders_, [&](auto& s) {
        if (open_order_batches_.ends_seen < s.number) return false;
        s.channel->push(OpenOrderEnd{});
        s.channel->finish(TakeKind::Ended, std::nullopt);
        return true;
    });
}

void Router::on(Execution& m) { to_order_updates(m); }
void Router::on(CommissionReport& m) { to_order_updates(m); }
void Router::on(PnlUpdate& m) { push_to(pnls_, m.req_id, m); }
// The whole answer is one message, so it also ends the request. Contract details instead arrive
// through push_to until their end message.
void Router::on(SymbolSamples& m) { push_last(symbols_, m.req_id, std::move(m)); }
void Router::on(ContractData& m) { push_to(details_, m.req_id, std::move(m)); }
void Router::on(ContractDataEnd& m) { push_last(details_, m.req_id, m); }
// Passed on as an item only; it does not change the type remembered for the request.
void Router::on(MarketDataType& m) { push_to(market_data_, m.req_id, m); }
void Router::on(TickPrice& m) { push_to(market_data_, m.req_id, m); }
void Router::on(TickSize& m) { push_to(market_data_, m.req_id, m); }
void Router::on(TickString& m) { push_to(market_data_, m.req_id, std::move(m)); }
// Ends the request and also forgets its remembered market data type.
void Router::on(TickSnapshotEnd& m) { push_last(market_data_, m.req_id, m); }
void Router::on(TickGeneric& m) { push_to(market_data_, m.req_id, m); }
// Ticks of a request no longer active (already on their way when it was cancelled) are dropped.
void Router::on(MarketDepth& m) { push_to(depth_, m.req_id, std::move(m)); }
void Router::on(TickByTick& m) { push_to(tick_by_tick_, m.req_id, std::move(m)); }

}  // namespace kestrix::ibkr::tws::detail
