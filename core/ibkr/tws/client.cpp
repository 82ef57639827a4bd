#include "core/ibkr/tws/client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/ibkr/tws/codes.hpp"
#include "core/ibkr/tws/decode.hpp"
#include "core/ibkr/tws/encode.hpp"
#include "core/ibkr/tws/socket.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using ContractDetailsItem = std::variant<ContractData, ContractDataEnd>;

namespace detail {

// The connection shared by the Client, its reader thread and (weakly) its subscriptions.
class Core {
    friend class tws::Client;

public:
    Core(transport::UniqueFd fd, int client_id, ServerHello hello)
        : fd_(std::move(fd)), client_id_(client_id), hello_(std::move(hello)) {}

    // ---- Facts ----
    int client_id() const { return client_id_; }
    const ServerHello& hello() const { return hello_; }
    bool open() const { return open_.load(); }

    // ---- Sending ----

    Status send(std::string_view payload) {
        std::lock_guard lock(send_mutex_);
        if (!open_.load()) return fail(Error::io("not connected to TWS/Gateway"));
        std::string bytes = frame(payload);
        if (auto sent = transport::write_all(fd_.get(), bytes, transport::no_deadline); !sent) {
            return fail(Error::io(fmt::format("send to TWS/Gateway failed: {}", sent.error().text())));
        }
        return {};
    }

    // Sends a symbol search no sooner than kSymbolSearchSpacing after the previous one was sent (TWS ignores
    // a search that follows the last within a second). Concurrent searches queue here, one after the other.
    Status send_symbol_search(std::string_view payload) {
        std::lock_guard pace(symbol_search_mutex_);
        if (last_symbol_search_) std::this_thread::sleep_until(*last_symbol_search_ + kSymbolSearchSpacing);
        Status sent = send(payload);
        last_symbol_search_ = Clock::now();
        return sent;
    }

    // Sends a market data message (reqMarketDataType, reqMktData, cancelMktData) no sooner than
    // kMarketDataSpacing after the previous one, which keeps a burst of quote requests under TWS's message
    // rate limit.
    Status send_market_data(std::string_view payload) {
        std::lock_guard pace(market_data_send_mutex_);
        if (last_market_data_send_) std::this_thread::sleep_until(*last_market_data_send_ + kMarketDataSpacing);
        Status sent = send(payload);
        last_market_data_send_ = Clock::now();
        return sent;
    }

    // reqMarketDataType, unless that type is already in force on this connection.
    Status set_market_data_type(int type) {
        std::lock_guard order(market_data_type_mutex_);
        {
            std::lock_guard lock(mutex_);
            if (data_type_ == type) return {};
        }
        KX_TRY(send_market_data(encode_req_market_data_type(type)));
        std::lock_guard lock(mutex_);
        data_type_ = type;
        return {};
    }

    Result<Subscription<MarketDataItem>> subscribe_market_data(const std::shared_ptr<Core>& self,
                                                               const Contract& contract, bool snapshot) {
        int id = new_request_id();
        auto payload = KX_TRY(encode_req_mkt_data(id, contract, snapshot));
        // The type in force is read and the request sent under the same lock as a type change, so the
        // request is classified by the type TWS applies to it.
        std::lock_guard order(market_data_type_mutex_);
        auto ch = add(market_data_, id);
        {
            std::lock_guard lock(mutex_);
            market_data_types_[id] = data_type_;
        }
        if (auto sent = send_market_data(payload); !sent) {
            end_market_data(id);
            return fail(sent.error());
        }
        std::weak_ptr<Core> weak = self;
        return Subscription<MarketDataItem>(ch, [weak, id] {
            // A request that already ended (snapshot end, failure) is not cancelled: TWS would answer 300.
            if (auto core = weak.lock(); core && core->end_market_data(id)) {
                (void)core->send_market_data(encode_cancel_mkt_data(id));
            }
        });
    }

    // Forgets a market data request; false when it had already ended.
    bool end_market_data(int id) {
        std::lock_guard lock(mutex_);
        market_data_types_.erase(id);
        return market_data_.erase(id) > 0;
    }

    Status send_encoded(const Result<std::string>& payload) {
        if (!payload) return fail(payload.error());
        return send(std::string_view(*payload));
    }

    // ---- Reader ----

    Status start_reader(std::string pending) {
        try {
            reader_ = std::thread([this, buffer = std::move(pending)]() mutable { read_loop(std::move(buffer)); });
        } catch (const std::system_error& e) {
            close_connection(Error::io(fmt::format("cannot start the TWS reader thread: {}", e.what())));
            return fail(Error::io(fmt::format("cannot start the TWS reader thread: {}", e.what())));
        }
        return {};
    }

    // Closes the connection (once) and joins the reader; every subscription ends.
    void stop(std::string why) {
        close_connection(Error::io(std::move(why)));
        if (reader_.joinable()) reader_.join();
    }

    // ---- Connect wait ----

    // Waits until managedAccounts and nextValidId have both arrived, the connection failed, or the deadline.
    // A TWS that sent nextValidId but no account list by the deadline is connected all the same: the caller
    // sees accounts_listed() false and asks for the accounts itself.
    Status wait_ready(Clock::time_point deadline, milliseconds timeout) {
        std::unique_lock lock(mutex_);
        bool ok = changed_.wait_until(lock, deadline, [&] {
            return (accounts_generation_ > 0 && next_id_generation_ > 0) || closed_error_.has_value();
        });
        ok = ok || next_id_generation_ > 0;
        if (fatal_error_) return fail(*fatal_error_);
        if (closed_error_) {
            // TWS closes the socket when it does not accept the client (untrusted address, too many clients).
            return fail(Error::io(fmt::format("handshake failed: connection reset by TWS/Gateway ({})",
                                              closed_error_->message())));
        }
        if (!ok) {
            return fail(Error::io(fmt::format(
                "handshake timed out after {} ms: TWS/Gateway sent no managed accounts and next order id "
                "(is the API connection waiting to be accepted in TWS?)",
                timeout.count())));
        }
        return {};
    }

    // ---- Managed accounts and order ids ----

    std::vector<std::string> accounts() const {
        std::lock_guard lock(mutex_);
        return accounts_;
    }

    bool accounts_listed() const {
        std::lock_guard lock(mutex_);
        return accounts_generation_ > 0;
    }

    Result<std::vector<std::string>> request_accounts(milliseconds timeout) {
        std::uint64_t before;
        {
            std::lock_guard lock(mutex_);
            before = accounts_generation_;
        }
        KX_TRY(send(encode_req_managed_accounts()));
        std::unique_lock lock(mutex_);
        bool ok = changed_.wait_for(lock, timeout, [&] {
            return accounts_generation_ != before || closed_error_.has_value();
        });
        if (accounts_generation_ != before) return accounts_;
        if (closed_error_) return fail(*closed_error_);
        (void)ok;
        return fail(Error::io(fmt::format("no managed accounts from TWS within {} ms", timeout.count())));
    }

    Result<int> take_order_id() {
        std::lock_guard lock(mutex_);
        if (!open_.load()) return fail(Error::io("not connected to TWS/Gateway"));
        if (next_order_id_ == INT32_MAX) return fail(Error::io("order ids exhausted"));
        return next_order_id_++;
    }

    Result<int> request_next_id(milliseconds timeout) {
        std::uint64_t before;
        {
            std::lock_guard lock(mutex_);
            before = next_id_generation_;
        }
        KX_TRY(send(encode_req_ids()));
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] {
            return next_id_generation_ != before || closed_error_.has_value();
        });
        if (next_id_generation_ != before) return last_valid_id_;
        if (closed_error_) return fail(*closed_error_);
        return fail(Error::io(fmt::format("no next valid order id from TWS within {} ms", timeout.count())));
    }

    // ---- Registration ----

    int new_request_id() {
        std::lock_guard lock(mutex_);
        if (next_request_id_ == INT32_MAX) next_request_id_ = kFirstRequestId;
        return next_request_id_++;
    }

    // Registers a queue in `map` under `id`; an already closed connection ends it at once.
    template <class T>
    std::shared_ptr<Channel<T>> add(std::map<int, std::shared_ptr<Channel<T>>>& map, int id) {
        auto ch = std::make_shared<Channel<T>>();
        std::lock_guard lock(mutex_);
        if (closed_error_) {
            ch->finish(TakeKind::Ended, closed_error_);
        } else {
            map[id] = ch;
        }
        return ch;
    }

    template <class T>
    void remove(std::map<int, std::shared_ptr<Channel<T>>>& map, int id) {
        std::lock_guard lock(mutex_);
        map.erase(id);
    }

    std::map<int, std::shared_ptr<Channel<AccountSummaryItem>>> summaries_;
    std::map<int, std::shared_ptr<Channel<PnlUpdate>>> pnls_;
    std::map<int, std::shared_ptr<Channel<SymbolSamples>>> symbols_;
    std::map<int, std::shared_ptr<Channel<ContractDetailsItem>>> details_;
    std::map<int, std::shared_ptr<Channel<MarketDataItem>>> market_data_;

    // Positions and all-open-orders answers carry no request id: the k-th request's answer is the batch
    // after the (k-1)-th end marker, so each subscription remembers its request number.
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

    Result<Subscription<PositionItem>> subscribe_positions(const std::shared_ptr<Core>& self) {
        auto ch = std::make_shared<Channel<PositionItem>>();
        {
            std::lock_guard lock(mutex_);
            if (closed_error_) return fail(*closed_error_);
            positions_.push_back({ch, ++position_batches_.requested, false});
        }
        if (auto sent = send(encode_req_positions()); !sent) {
            unregister_positions(ch.get(), false);
            return fail(sent.error());
        }
        std::weak_ptr<Core> weak = self;
        Channel<PositionItem>* key = ch.get();
        return Subscription<PositionItem>(ch, [weak, key] {
            if (auto core = weak.lock()) core->unregister_positions(key, true);
        });
    }

    void unregister_positions(Channel<PositionItem>* key, bool send_cancel) {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(positions_.begin(), positions_.end(),
                                   [&](const auto& s) { return s.channel.get() == key; });
            if (it == positions_.end()) return;
            positions_.erase(it);
            last = positions_.empty();
            // Nobody waits for the answers still in flight: forget them, so that a later request is not
            // made to wait for an end marker TWS may never send after the cancel.
            if (last) position_batches_.ends_seen = position_batches_.requested;
        }
        if (last && send_cancel) (void)send(encode_cancel_positions());
    }

    Result<Subscription<OpenOrdersItem>> subscribe_open_orders(const std::shared_ptr<Core>& self) {
        auto ch = std::make_shared<Channel<OpenOrdersItem>>();
        {
            std::lock_guard lock(mutex_);
            if (closed_error_) return fail(*closed_error_);
            open_orders_.push_back({ch, ++open_order_batches_.requested, false});
        }
        if (auto sent = send(encode_req_all_open_orders()); !sent) {
            unregister_open_orders(ch.get());
            return fail(sent.error());
        }
        std::weak_ptr<Core> weak = self;
        Channel<OpenOrdersItem>* key = ch.get();
        return Subscription<OpenOrdersItem>(ch, [weak, key] {
            if (auto core = weak.lock()) core->unregister_open_orders(key);
        });
    }

    void unregister_open_orders(Channel<OpenOrdersItem>* key) {
        std::lock_guard lock(mutex_);
        std::erase_if(open_orders_, [&](const auto& s) { return s.channel.get() == key; });
        // As for positions: with nobody waiting, an answer that never ended is forgotten, so that the next
        // request's batch is not taken for the rest of it.
        if (open_orders_.empty()) open_order_batches_.ends_seen = open_order_batches_.requested;
    }

    // A subscription to every message of one kind from now on (order updates, connectivity notices): its
    // queue joins `list` until cancelled. Sends nothing.
    template <class T>
    Result<Subscription<T>> subscribe_to_all(const std::shared_ptr<Core>& self,
                                             std::vector<std::shared_ptr<Channel<T>>> Core::*list) {
        auto ch = std::make_shared<Channel<T>>();
        {
            std::lock_guard lock(mutex_);
            if (closed_error_) return fail(*closed_error_);
            (this->*list).push_back(ch);
        }
        std::weak_ptr<Core> weak = self;
        Channel<T>* key = ch.get();
        return Subscription<T>(ch, [weak, key, list] {
            if (auto core = weak.lock()) {
                std::lock_guard lock(core->mutex_);
                std::erase_if((*core).*list, [&](const auto& c) { return c.get() == key; });
            }
        });
    }

    Result<Subscription<CancelUpdate>> subscribe_cancel(const std::shared_ptr<Core>& self, int order_id) {
        auto ch = std::make_shared<Channel<CancelUpdate>>();
        {
            std::lock_guard lock(mutex_);
            if (closed_error_) return fail(*closed_error_);
            cancels_.emplace(order_id, ch);
        }
        std::weak_ptr<Core> weak = self;
        Channel<CancelUpdate>* key = ch.get();
        auto unregister = [weak, key, order_id] {
            if (auto core = weak.lock()) {
                std::lock_guard lock(core->mutex_);
                auto [first, last] = core->cancels_.equal_range(order_id);
                for (auto it = first; it != last; ++it) {
                    if (it->second.get() == key) {
                        core->cancels_.erase(it);
                        break;
                    }
                }
            }
        };
        if (auto sent = send(encode_cancel_order(order_id)); !sent) {
            unregister();
            return fail(sent.error());
        }
        return Subscription<CancelUpdate>(ch, unregister);
    }

private:
    // ---- Reader thread ----

    void read_loop(std::string buffer) {
        char chunk[65536];
        while (true) {
            // Cut every complete frame off the front of the buffer.
            std::size_t offset = 0;
            while (true) {
                Cut cut = cut_frame(std::string_view(buffer).substr(offset));
                if (cut.kind == CutKind::TooLong) {
                    close_connection(Error::io(fmt::format(
                        "TWS/Gateway sent a frame of {} bytes, above the {} byte limit; connection closed",
                        cut.length, kMaxPayload)));
                    return;
                }
                if (cut.kind == CutKind::Incomplete) break;
                offset += cut.consumed;
                dispatch(cut.payload);
                if (!open_.load()) return;
            }
            buffer.erase(0, offset);

            auto r = transport::read_some(fd_.get(), chunk, transport::no_deadline);
            if (r) {
                buffer.append(chunk, *r);
                continue;
            }
            if (r.error().kind() == transport::TransportError::Kind::Closed) {
                close_connection(Error::io(buffer.empty()
                                               ? std::string("connection closed by TWS/Gateway")
                                               : std::string("connection closed by TWS/Gateway in the middle "
                                                             "of a message")));
            } else {
                close_connection(Error::io(
                    fmt::format("connection to TWS/Gateway lost: {}", r.error().text())));
            }
            return;
        }
    }

    void dispatch(std::string_view payload) {
        auto message = decode_message(payload);
        if (!message) {
            drop_malformed(payload, message.error());
            return;
        }
        std::visit([&](auto& m) { route(m); }, *message);
    }

    // A message that cannot be decoded is dropped. An answer that carries a request id fails that request,
    // so that its reader does not wait for an answer that will never be complete. Any other message (an
    // open order, an order status, a position, an execution) is dropped alone and the user is told: the
    // snapshots it belongs to carry on to their end marker with the messages that could be read.
    void drop_malformed(std::string_view payload, const Error& error) {
        log_line(DiagLevel::Debug, [&] { return fmt::format("[tws] dropped {}", error.message()); });
        if (auto req = request_id_of(payload)) {
            std::lock_guard lock(mutex_);
            fail_request(*req, Error::io(fmt::format("TWS/Gateway sent a {}", error.message())));
            return;
        }
        KX_DIAG(DiagLevel::Progress, "[ibkr] skipped one message from TWS/Gateway that could not be decoded: {}\n",
                dropped_message_summary(payload, error));
        // An end marker is known by its message id alone: it still ends its snapshot.
        auto id = message_id(payload);
        if (id == 62) {
            PositionEnd end;
            route(end);
        } else if (id == 53) {
            OpenOrderEnd end;
            route(end);
        }
    }

    // Fails the request with this id, whichever kind it is; false when no request has it. Holds mutex_.
    bool fail_request(int id, const Error& why) {
        auto fail_in = [&](auto& map) {
            auto it = map.find(id);
            if (it == map.end()) return false;
            it->second->finish(TakeKind::Failed, why);
            map.erase(it);
            return true;
        };
        return fail_in(summaries_) || fail_in(pnls_) || fail_in(symbols_) || fail_in(details_) ||
               fail_in(market_data_);
    }

    bool names_request(int id) const {
        return summaries_.contains(id) || pnls_.contains(id) || symbols_.contains(id) || details_.contains(id) ||
               market_data_.contains(id);
    }

    template <class T>
    void push_to(std::map<int, std::shared_ptr<Channel<T>>>& map, int id, auto item) {
        auto it = map.find(id);
        if (it != map.end()) it->second->push(std::move(item));
    }

    void to_order_updates(const OrderUpdate& update) {
        for (auto& ch : order_updates_) ch->push(update);
    }

    void route(Notice& n) {
        std::lock_guard lock(mutex_);
        if (is_connectivity_notice(n.code)) {
            for (auto& ch : connectivity_) ch->push(ConnectivityNotice{n.code, n.message});
        }
        // A market data request sees its notices; the failures among them end it.
        if (auto md = market_data_.find(n.id); n.id != -1 && md != market_data_.end()) {
            if (debug_enabled()) log_always(fmt::format("[tws] market data notice id={} {}", n.id, notice_text(n)));
            md->second->push(n);
            if (ends_market_data(n.code, market_data_types_[n.id])) {
                md->second->finish(TakeKind::Ended, std::nullopt);
                market_data_.erase(md);
                market_data_types_.erase(n.id);
            }
            return;
        }
        bool is_request = n.id != -1 && names_request(n.id);
        NoticeKind kind = classify_notice(n.code, n.id, is_request);
        log_line(DiagLevel::Debug, [&] { return fmt::format("[tws] notice id={} {}", n.id, notice_text(n)); });
        if (is_request) {
            if (kind == NoticeKind::RequestFailed) fail_request(n.id, notice_error(n));
            return;
        }
        to_order_updates(n);
        if (kind == NoticeKind::ConnectionFatal) {
            fatal_error_ = Error::io(fmt::format("{} (connection reset by TWS/Gateway)", notice_text(n)));
            changed_.notify_all();
            ::shutdown(fd_.get(), SHUT_RDWR);
            return;
        }
        if (n.id == -1) return;
        auto [first, last] = cancels_.equal_range(n.id);
        for (auto it = first; it != last; ++it) {
            if (kind == NoticeKind::CancelFailed) {
                it->second->finish(TakeKind::Failed, notice_error(n));
            } else {
                it->second->push(n);
                if (kind == NoticeKind::OrderCancelled) it->second->finish(TakeKind::Ended, std::nullopt);
            }
        }
    }

    void route(NextValidId& m) {
        std::lock_guard lock(mutex_);
        last_valid_id_ = m.order_id;
        next_order_id_ = std::max(next_order_id_, m.order_id);
        ++next_id_generation_;
        changed_.notify_all();
    }

    void route(ManagedAccounts& m) {
        std::lock_guard lock(mutex_);
        accounts_ = std::move(m.accounts);
        ++accounts_generation_;
        changed_.notify_all();
    }

    void route(AccountSummaryRow& m) {
        std::lock_guard lock(mutex_);
        push_to(summaries_, m.req_id, AccountSummaryItem(std::move(m)));
    }

    void route(AccountSummaryEnd& m) {
        std::lock_guard lock(mutex_);
        push_to(summaries_, m.req_id, AccountSummaryItem(m));
    }

    void route(PositionRow& m) {
        std::lock_guard lock(mutex_);
        for (auto& s : positions_) {
            if (position_batches_.ends_seen + 1 >= s.number) s.channel->push(m);
        }
    }

    void route(PositionEnd&) {
        std::lock_guard lock(mutex_);
        if (position_batches_.ends_seen >= position_batches_.requested) return;  // nobody's end marker
        ++position_batches_.ends_seen;
        for (auto& s : positions_) {
            if (!s.ended && position_batches_.ends_seen >= s.number) {
                s.ended = true;
                s.channel->push(PositionEnd{});
            }
        }
    }

    void route(OpenOrder& m) {
        std::lock_guard lock(mutex_);
        if (m.order.client_id == client_id_ && m.order.order_id < INT32_MAX) {
            next_order_id_ = std::max(next_order_id_, m.order.order_id + 1);
        }
        // A what-if answer is no order of TWS's book.
        for (auto& s : open_orders_) {
            if (!m.order.what_if && open_order_batches_.ends_seen + 1 >= s.number) s.channel->push(m);
        }
        to_order_updates(m);
    }

    void route(OrderStatus& m) {
        std::lock_guard lock(mutex_);
        for (auto& s : open_orders_) {
            if (open_order_batches_.ends_seen + 1 >= s.number) s.channel->push(m);
        }
        to_order_updates(m);
        auto [first, last] = cancels_.equal_range(m.order_id);
        for (auto it = first; it != last; ++it) it->second->push(m);
    }

    void route(OpenOrderEnd&) {
        std::lock_guard lock(mutex_);
        if (open_order_batches_.ends_seen >= open_order_batches_.requested) return;  // unsolicited
        ++open_order_batches_.ends_seen;
        std::erase_if(open_orders_, [&](auto& s) {
            if (open_order_batches_.ends_seen < s.number) return false;
            s.channel->push(OpenOrderEnd{});
            s.channel->finish(TakeKind::Ended, std::nullopt);
            return true;
        });
    }

    void route(Execution& m) {
        std::lock_guard lock(mutex_);
        to_order_updates(m);
    }

    void route(CommissionReport& m) {
        std::lock_guard lock(mutex_);
        to_order_updates(m);
    }

    void route(PnlUpdate& m) {
        std::lock_guard lock(mutex_);
        push_to(pnls_, m.req_id, m);
    }

    void route(SymbolSamples& m) {
        std::lock_guard lock(mutex_);
        auto it = symbols_.find(m.req_id);
        if (it == symbols_.end()) return;
        it->second->push(std::move(m));
        it->second->finish(TakeKind::Ended, std::nullopt);
        symbols_.erase(it);
    }

    void route(ContractData& m) {
        std::lock_guard lock(mutex_);
        push_to(details_, m.req_id, ContractDetailsItem(std::move(m)));
    }

    void route(ContractDataEnd& m) {
        std::lock_guard lock(mutex_);
        auto it = details_.find(m.req_id);
        if (it == details_.end()) return;
        it->second->push(ContractDetailsItem(m));
        it->second->finish(TakeKind::Ended, std::nullopt);
        details_.erase(it);
    }

    void route(MarketDataType& m) {
        std::lock_guard lock(mutex_);
        push_to(market_data_, m.req_id, MarketDataItem(m));
    }

    void route(TickPrice& m) {
        std::lock_guard lock(mutex_);
        push_to(market_data_, m.req_id, MarketDataItem(m));
    }

    void route(TickSize& m) {
        std::lock_guard lock(mutex_);
        push_to(market_data_, m.req_id, MarketDataItem(m));
    }

    void route(TickString& m) {
        std::lock_guard lock(mutex_);
        push_to(market_data_, m.req_id, MarketDataItem(std::move(m)));
    }

    void route(TickSnapshotEnd& m) {
        std::lock_guard lock(mutex_);
        auto it = market_data_.find(m.req_id);
        if (it == market_data_.end()) return;
        it->second->push(MarketDataItem(m));
        it->second->finish(TakeKind::Ended, std::nullopt);
        market_data_.erase(it);
        market_data_types_.erase(m.req_id);
    }

    void route(Skipped&) {}

    // Marks the connection closed (first reason wins), shuts the socket down and ends every subscription.
    void close_connection(Error why) {
        // The shutdown also wakes a sender blocked on a full socket; the descriptor stays valid until ~Core.
        open_.store(false);
        ::shutdown(fd_.get(), SHUT_RDWR);
        std::lock_guard lock(mutex_);
        if (!closed_error_) closed_error_ = fatal_error_ ? *fatal_error_ : why;
        const Error& reason = *closed_error_;
        auto end_all = [&](auto& map) {
            for (auto& [id, ch] : map) ch->finish(TakeKind::Ended, reason);
            map.clear();
        };
        end_all(summaries_);
        end_all(pnls_);
        end_all(symbols_);
        end_all(details_);
        end_all(market_data_);
        for (auto& s : positions_) s.channel->finish(TakeKind::Ended, reason);
        for (auto& s : open_orders_) s.channel->finish(TakeKind::Ended, reason);
        for (auto& ch : order_updates_) ch->finish(TakeKind::Ended, reason);
        for (auto& ch : connectivity_) ch->finish(TakeKind::Ended, reason);
        for (auto& [id, ch] : cancels_) ch->finish(TakeKind::Ended, reason);
        positions_.clear();
        open_orders_.clear();
        order_updates_.clear();
        connectivity_.clear();
        cancels_.clear();
        changed_.notify_all();
    }

    const transport::UniqueFd fd_;
    const int client_id_;
    const ServerHello hello_;
    std::atomic<bool> open_{true};
    std::mutex send_mutex_;
    std::thread reader_;
    std::mutex symbol_search_mutex_;                       // held while pacing and sending a symbol search
    std::optional<Clock::time_point> last_symbol_search_;  // when the last one was sent
    std::mutex market_data_send_mutex_;                    // held while pacing and sending market data messages
    std::optional<Clock::time_point> last_market_data_send_;
    std::mutex market_data_type_mutex_;                    // a type change and the requests it applies to

    mutable std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    std::vector<std::string> accounts_;
    std::uint64_t accounts_generation_ = 0;
    int next_order_id_ = 0;
    int last_valid_id_ = 0;
    std::uint64_t next_id_generation_ = 0;
    int next_request_id_ = kFirstRequestId;
    int data_type_ = 1;                                    // the market data type in force (TWS starts at 1)
    std::map<int, int> market_data_types_;                 // request id -> the type in force when it was sent
    std::optional<Error> closed_error_;
    std::optional<Error> fatal_error_;
    std::vector<Batched<PositionItem>> positions_;
    Batches position_batches_;
    std::vector<Batched<OpenOrdersItem>> open_orders_;
    Batches open_order_batches_;
    std::vector<std::shared_ptr<Channel<OrderUpdate>>> order_updates_;
    std::vector<std::shared_ptr<Channel<ConnectivityNotice>>> connectivity_;
    std::multimap<int, std::shared_ptr<Channel<CancelUpdate>>> cancels_;
};

}  // namespace detail

namespace {

struct Address {
    std::string host;
    std::string port;
};

Result<Address> parse_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return fail(Error::config(fmt::format("Invalid TWS address (expected host:port): {}", address)));
    }
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
        return fail(Error::config(fmt::format("Invalid TWS address (expected host:port): {}", address)));
    }
    return Address{std::string(host), std::string(port)};
}

// Reads frames until the server hello; returns it and the bytes that followed it.
Result<std::pair<ServerHello, std::string>> read_server_hello(int fd, Clock::time_point deadline,
                                                               milliseconds timeout) {
    std::string buffer;
    char chunk[4096];
    while (true) {
        while (true) {
            Cut cut = cut_frame(buffer);
            if (cut.kind == CutKind::TooLong) {
                return fail(Error::io("handshake failed: TWS/Gateway sent an oversized frame"));
            }
            if (cut.kind == CutKind::Incomplete) break;
            auto hello = decode_server_hello(cut.payload);
            std::string rest = buffer.substr(cut.consumed);
            if (hello) return std::pair{*hello, std::move(rest)};
            buffer = std::move(rest);  // not a hello: nothing can be routed before it, skip
        }
        auto r = transport::read_some(fd, chunk, deadline);
        if (r) {
            buffer.append(chunk, *r);
            continue;
        }
        switch (r.error().kind()) {
            case transport::TransportError::Kind::Closed:
                return fail(Error::io("handshake failed: connection reset by TWS/Gateway (end of stream)"));
            case transport::TransportError::Kind::TimedOut:
                return fail(Error::io(fmt::format(
                    "handshake timed out after {} ms: no server version from TWS/Gateway", timeout.count())));
            default:
                return fail(Error::io(fmt::format("handshake failed: connection reset by TWS/Gateway ({})",
                                                  r.error().text())));
        }
    }
}

}  // namespace

Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                const ConnectOptions& options) {
    // 1. TCP connect within the connect deadline.
    Address where = KX_TRY(parse_address(address));
    transport::UniqueFd fd = KX_TRY(detail::open_socket(where.host, where.port, options.connect_timeout));
    auto deadline = Clock::now() + options.handshake_timeout;

    // 2. Greeting and version range; the server answers with its version and connection time.
    if (auto sent = transport::write_all(fd.get(), encode_hello(), deadline); !sent) {
        return fail(Error::io(fmt::format("handshake failed: connection reset by TWS/Gateway ({})",
                                          sent.error().text())));
    }
    auto hello = read_server_hello(fd.get(), deadline, options.handshake_timeout);
    if (!hello) return fail(hello.error());

    // 3. Only version 178 has the layouts this client decodes; anything else is refused before startApi.
    int version = hello->first.server_version;
    if (version != kServerVersion) {
        if (version == -1) {
            return fail(Error::io("TWS/IB Gateway redirected the connection to another address; "
                                  "redirects are not supported"));
        }
        return fail(Error::io(fmt::format(
            "TWS/IB Gateway negotiated API server version {}; this client requires {} (upgrade TWS/IB Gateway)",
            version, kServerVersion)));
    }

    // 4. startApi, then the reader routes everything; ready once managedAccounts and nextValidId are in.
    auto core = std::make_shared<detail::Core>(std::move(fd), client_id, std::move(hello->first));
    std::shared_ptr<Client> client(new Client(core));
    if (auto sent = core->send(encode_start_api(client_id)); !sent) return fail(sent.error());
    KX_TRY(core->start_reader(std::move(hello->second)));
    if (auto ready = core->wait_ready(deadline, options.handshake_timeout); !ready) return fail(ready.error());
    return client;
}

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Client::~Client() { core_->stop("client dropped"); }

int Client::server_version() const { return core_->hello().server_version; }
const std::string& Client::connection_time() const { return core_->hello().connection_time; }
int Client::client_id() const { return core_->client_id(); }
bool Client::is_connected() const { return core_->open(); }

std::vector<std::string> Client::managed_accounts() const { return core_->accounts(); }
bool Client::accounts_listed() const { return core_->accounts_listed(); }

Result<std::vector<std::string>> Client::request_managed_accounts(milliseconds timeout) {
    return core_->request_accounts(timeout);
}

Result<int> Client::next_order_id() { return core_->take_order_id(); }

Result<int> Client::request_next_valid_id(milliseconds timeout) { return core_->request_next_id(timeout); }

Result<Subscription<AccountSummaryItem>> Client::account_summary(std::string_view group,
                                                                 const std::vector<std::string>& tags) {
    int id = core_->new_request_id();
    auto payload = KX_TRY(encode_req_account_summary(id, group, tags));
    auto ch = core_->add(core_->summaries_, id);
    if (auto sent = core_->send(payload); !sent) {
        core_->remove(core_->summaries_, id);
        return fail(sent.error());
    }
    std::weak_ptr<detail::Core> weak = core_;
    return Subscription<AccountSummaryItem>(ch, [weak, id] {
        if (auto core = weak.lock()) {
            core->remove(core->summaries_, id);
            (void)core->send(encode_cancel_account_summary(id));
        }
    });
}

Result<Subscription<PositionItem>> Client::positions() { return core_->subscribe_positions(core_); }

Result<Subscription<OpenOrdersItem>> Client::all_open_orders() { return core_->subscribe_open_orders(core_); }

Result<Subscription<OrderUpdate>> Client::order_updates() {
    return core_->subscribe_to_all(core_, &detail::Core::order_updates_);
}

Result<Subscription<ConnectivityNotice>> Client::connectivity() {
    return core_->subscribe_to_all(core_, &detail::Core::connectivity_);
}

Result<Subscription<PnlUpdate>> Client::pnl(std::string_view account, std::string_view model_code) {
    int id = core_->new_request_id();
    auto payload = KX_TRY(encode_req_pnl(id, account, model_code));
    auto ch = core_->add(core_->pnls_, id);
    if (auto sent = core_->send(payload); !sent) {
        core_->remove(core_->pnls_, id);
        return fail(sent.error());
    }
    std::weak_ptr<detail::Core> weak = core_;
    return Subscription<PnlUpdate>(ch, [weak, id] {
        if (auto core = weak.lock()) {
            core->remove(core->pnls_, id);
            (void)core->send(encode_cancel_pnl(id));
        }
    });
}

Status Client::place_order(int order_id, const Contract& contract, const OrderRequest& order) {
    return core_->send_encoded(encode_place_order(order_id, contract, order));
}

Status Client::market_data_type(int type) { return core_->set_market_data_type(type); }

Result<Subscription<MarketDataItem>> Client::market_data(const Contract& contract, bool snapshot) {
    return core_->subscribe_market_data(core_, contract, snapshot);
}

Result<Subscription<CancelUpdate>> Client::cancel_order(int order_id) {
    return core_->subscribe_cancel(core_, order_id);
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern, milliseconds timeout) {
    int id = core_->new_request_id();
    auto payload = KX_TRY(encode_req_matching_symbols(id, pattern));
    auto ch = core_->add(core_->symbols_, id);
    if (auto sent = core_->send_symbol_search(payload); !sent) {
        core_->remove(core_->symbols_, id);
        return fail(sent.error());
    }
    auto take = ch->take(timeout);
    core_->remove(core_->symbols_, id);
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
    int id = core_->new_request_id();
    auto payload = KX_TRY(encode_req_contract_details(id, contract));
    auto ch = core_->add(core_->details_, id);
    if (auto sent = core_->send(payload); !sent) {
        core_->remove(core_->details_, id);
        return fail(sent.error());
    }
    auto deadline = Clock::now() + timeout;
    std::vector<ContractDetails> out;
    while (true) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        auto take = ch->take(std::max(left, milliseconds(0)));
        if (take.kind == TakeKind::Item) {
            if (auto* data = std::get_if<ContractData>(&*take.item)) {
                out.push_back(std::move(data->details));
                continue;
            }
            return out;  // ContractDataEnd
        }
        core_->remove(core_->details_, id);
        if (take.kind == TakeKind::Empty) {
            return fail(Error::io(fmt::format("no complete contract-details answer from TWS within {} ms",
                                              timeout.count())));
        }
        return fail(take.error.value_or(Error::io("contract-details request ended without an answer")));
    }
}

}  // namespace kestrix::ibkr::tws
