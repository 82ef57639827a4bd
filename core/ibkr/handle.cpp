#include "core/ibkr/handle.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/tws/codes.hpp"
#include "core/util/text.hpp"

namespace kestrix::ibkr {

IbkrHandle::IbkrHandle(std::shared_ptr<tws::Client> client, std::string current_account, bool allow_live,
                       const Timings& timings)
    : shutdown_flag_(std::make_shared<std::atomic<bool>>(false)),
      client_slot_(std::move(client)),
      current_account_(std::move(current_account)),
      allow_live_(allow_live),
      timings_(timings) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
    std::lock_guard lock(client_mutex_);
    if (!client_slot_) return fail(Error::broker(std::string(client_disconnected)).with_transport(TransportKind::Closed));
    return *client_slot_;
}

std::string IbkrHandle::current_account() const {
    std::shared_lock lock(account_mutex_);
    return current_account_;
}

std::optional<int> parse_order_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// ---- Orders ----

namespace {

// The order TWS is sent for a MARKET or LIMIT order.
Result<tws::OrderRequest> order_request(const OrderRequest& request, std::string account) {
    tws::OrderRequest order;
    order.action = std::string(side_text(request.side));
    if (request.order_type == OrderType::Market) {
        order.order_type = "MKT";
    } else if (request.order_type == OrderType::Limit) {
        if (!request.limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
        order.order_type = "LMT";
        order.lmt_price = request.limit_price;
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", order_type_text(request.order_type))));
    }
    // Every other time in force goes as DAY.
    bool passed_on = request.time_in_force == TimeInForce::Gtc || request.time_in_force == TimeInForce::Ioc;
    order.tif = std::string(time_in_force_text(passed_on ? request.time_in_force : TimeInForce::Day));
    order.total_quantity = request.quantity;
    order.account = std::move(account);
    return order;
}

}  // namespace

Result<OrderAck> IbkrHandle::place_order(const OrderRequest& request) const {
    // Everything is validated before the client is asked for, so a bad request is reported even when TWS
    // is gone. The stop price, position effect and instrument id are not used.
    tws::Contract contract = tws::Contract::stock(request.symbol);
    tws::OrderRequest order = KX_TRY(order_request(request, current_account()));
    auto client = KX_TRY(this->client());
    auto order_id = client->next_order_id();
    if (!order_id) {
        return fail(Error::broker(fmt::format("Failed to place order: {}", order_id.error().message()), order_id.error()));
    }
    if (auto placed = client->place_order(*order_id, contract, order); !placed) {
        return fail(Error::broker(fmt::format("Failed to place order: {}", placed.error().message()), placed.error())
                        .with_outcome_unknown(placed.error().outcome_unknown()));
    }
    return OrderAck{.order_id = std::to_string(*order_id), .chain_id = std::nullopt,
                    .reply = fmt::format("Order {} submitted", *order_id)};
}

Result<std::string> IbkrHandle::preview_order(const OrderRequest& request) const {
    tws::Contract contract = tws::Contract::stock(request.symbol);
    tws::OrderRequest order = KX_TRY(order_request(request, current_account()));
    order.what_if = true;
    auto client = KX_TRY(this->client());
    // Listening starts before the order goes out, so that the answer cannot be missed.
    auto updates = client->order_updates();
    if (!updates) {
        return fail(Error::broker(fmt::format("What-if order failed: {}", updates.error().message()), updates.error()));
    }
    // A what-if order takes its own id, never used again for a real order.
    auto order_id = client->next_order_id();
    if (!order_id) {
        return fail(Error::broker(fmt::format("What-if order failed: {}", order_id.error().message()), order_id.error()));
    }
    if (auto sent = client->place_order(*order_id, contract, order); !sent) {
        return fail(Error::broker(fmt::format("What-if order failed: {}", sent.error().message()), sent.error()));
    }

    // The answer is the first what-if openOrder of this id with figures; a warning may come in an earlier
    // one. An error naming the id ends it, unless it is only a warning.
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timings_.tws_answer_timeout;
    std::string warning;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto take = updates->next(std::max(left, std::chrono::milliseconds(0)));
        if (take.kind == tws::TakeKind::Empty) {
            return fail(Error::broker(fmt::format("No what-if answer from TWS for order {} within {} ms", *order_id,
                                                  timings_.tws_answer_timeout.count())));
        }
        if (!take.has_item()) {
            Error why = take.error.value_or(Error::io("the connection ended").with_transport(TransportKind::Closed));
            return fail(Error::broker(fmt::format("What-if order failed: {}", why.message()), why));
        }
        if (auto* open = std::get_if<tws::OpenOrder>(&*take.item)) {
            if (open->order.order_id != *order_id || !open->order.what_if) continue;
            if (!open->state.warning_text.empty()) warning = open->state.warning_text;
            if (what_if_complete(open->state)) return what_if_text(open->state, warning);
        } else if (auto* notice = std::get_if<tws::Notice>(&*take.item)) {
            if (notice->id != *order_id) continue;
            if (tws::classify_notice(notice->code, notice->id, false) == tws::NoticeKind::Information) continue;
            return fail(Error::broker(fmt::format("What-if order refused: {}", tws::notice_text(*notice)))
                            .with_broker_code(notice->code));
        }
    }
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/,
                                             const std::string& order_chain_id) const {
    std::optional<int> order_id = parse_order_id(order_chain_id);
    if (!order_id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_chain_id)));
    auto client = KX_TRY(this->client());
    auto sub = client->cancel_order(*order_id);
    if (!sub) {
        return fail(Error::broker(fmt::format("Failed to cancel order: {}", sub.error().message()), sub.error())
                        .with_outcome_unknown(sub.error().outcome_unknown()));
    }

    // Wait for TWS's confirmation. Once the cancel is sent it counts as done, whichever way the wait ends,
    // except when TWS answers that the order cannot be cancelled (unknown order, already filled or
    // cancelled): that is reported, not turned into a success.
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timings_.tws_answer_timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto take = sub->next(std::max(left, std::chrono::milliseconds(0)));
        if (take.kind == tws::TakeKind::Failed) {
            Error why = take.error.value_or(Error::io("refused by TWS"));
            return fail(Error::broker(fmt::format("Failed to cancel order: {}", why.message()), why));
        }
        if (!take.has_item()) break;  // ended or timed out
        if (auto* status = std::get_if<tws::OrderStatus>(&*take.item)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
        }
    }
    return fmt::format("Order {} cancelled", *order_id);
}

Result<OrderAck> IbkrHandle::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) const {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<OrderAck> IbkrHandle::close_symbol_position(const std::string& symbol) const {
    std::string account = current_account();
    std::optional<double> held;
    for (const Position& p : KX_TRY(get_positions()))
        if (p.symbol == symbol && p.accountId == account && p.quantity && *p.quantity != 0.0) held = p.quantity;
    if (!held) return fail(Error::config(fmt::format("No open position in {}", symbol)));
    OrderRequest order;
    order.symbol = symbol;
    order.side = *held > 0 ? Side::Sell : Side::Buy;
    order.quantity = std::fabs(*held);
    order.order_type = OrderType::Market;
    order.time_in_force = TimeInForce::Day;
    return place_order(order);
}

// ---- Lookups ----

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) const {
    auto client = KX_TRY(this->client());
    auto found = client->matching_symbols(text, timings_.tws_answer_timeout);
    if (!found) return fail(Error::broker(fmt::format("Symbol search failed: {}", found.error().message()), found.error()));
    std::vector<SymbolSuggest> out;
    out.reserve(found->size());
    for (const auto& d : *found) out.push_back(suggest_from_ibkr(d));
    return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) const {
    auto client = KX_TRY(this->client());
    auto details = client->contract_details(tws::Contract::stock(symbol), timings_.tws_answer_timeout);
    if (!details) {
        // TWS answers a contract it does not know with error 200: no such contract, not a failed request.
        if (details.error().broker_code() == tws::kNoSecurityDefinition) {
            return fail(Error::broker(fmt::format("No contract found for {}", symbol), details.error()));
        }
        return fail(Error::broker(fmt::format("Contract details failed: {}", details.error().message()), details.error()));
    }
    if (details->empty()) return fail(Error::broker(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details->front());
}

// ---- Quotes ----

namespace {

// Market data lines a quote keeps open at once: TWS allows 100 per user by default, shared with the TWS
// windows of the same user.
constexpr std::size_t kQuoteLines = 50;

struct QuoteRequest {
    std::size_t index;  // into the answer
    tws::Subscription<tws::MarketDataItem> subscription;
};

}  // namespace

Result<std::vector<QuoteSnapshot>> IbkrHandle::quote_snapshots(const std::vector<std::string>& symbols,
                                                               std::chrono::milliseconds wait) const {
    auto client = KX_TRY(this->client());
    std::vector<QuoteSnapshot> quotes;
    for (const auto& s : symbols) quotes.push_back(QuoteSnapshot{.symbol = s});

    // Snapshots of `indexes`, at most kQuoteLines at a time, each batch waited for until its end markers or
    // `wait`. Returns the symbols whose live request failed in a way delayed data can answer.
    auto run = [&](const std::vector<std::size_t>& indexes) -> Result<std::vector<std::size_t>> {
        std::vector<std::size_t> want_delayed;
        for (std::size_t first = 0; first < indexes.size(); first += kQuoteLines) {
            std::vector<QuoteRequest> batch;
            for (std::size_t k = first; k < std::min(indexes.size(), first + kQuoteLines); ++k) {
                auto sub = client->market_data(tws::Contract::stock(quotes[indexes[k]].symbol), true);
                if (!sub) {
                    return fail(Error::broker(fmt::format("Market data request failed: {}", sub.error().message()),
                                              sub.error()));
                }
                batch.push_back({indexes[k], std::move(*sub)});
            }
            auto deadline = std::chrono::steady_clock::now() + wait;
            for (QuoteRequest& r : batch) {
                QuoteSnapshot& q = quotes[r.index];
                // A request that ends without its end marker was ended by its last notice: a failure.
                std::optional<tws::Notice> last_notice;
                bool snapshot_end = false;
                bool ended = false;
                while (true) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    auto take = r.subscription.next(std::max(left, std::chrono::milliseconds(0)));
                    if (!take.has_item()) {
                        ended = take.finished();
                        break;
                    }
                    if (auto* notice = std::get_if<tws::Notice>(&*take.item)) {
                        last_notice = *notice;
                        continue;
                    }
                    if (std::holds_alternative<tws::TickSnapshotEnd>(*take.item)) snapshot_end = true;
                    apply_market_data(q, *take.item);
                }
                std::optional<tws::Notice> failure = ended && !snapshot_end ? last_notice : std::nullopt;
                if (failure && tws::delayed_data_may_answer(*failure) && !q.delayed) {
                    want_delayed.push_back(r.index);
                } else if (failure) {
                    KX_DIAG(DiagLevel::Progress, "[ibkr] no market data for {}: {}\n", escape_control(q.symbol),
                            escape_control(tws::notice_text(*failure)));
                }
            }
        }
        return want_delayed;
    };

    std::vector<std::size_t> all(quotes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<std::size_t> retry = KX_TRY(run(all));
    if (!retry.empty()) {
        // No live subscription for these: once more with delayed data in force, which TWS answers with live
        // data where there is a subscription and delayed data elsewhere. Never more than once.
        if (auto set = client->market_data_type(3); !set) {
            return fail(Error::broker(fmt::format("Market data request failed: {}", set.error().message()), set.error()));
        }
        std::vector<std::size_t> still = KX_TRY(run(retry));
        for (std::size_t i : still) {
            KX_DIAG(DiagLevel::Progress, "[ibkr] no market data for {}: no live subscription and no delayed data\n",
                    escape_control(quotes[i].symbol));
        }
    }
    return quotes;
}

// ---- Streaming market data ----

Status IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) const {
    if (symbols.empty()) return {};
    auto client = KX_TRY(this->client());
    return market_lines_.acquire(MarketDataKind::Quotes, symbols, *client);
}

Status IbkrHandle::release_quotes(const std::vector<std::string>& symbols) const {
    market_lines_.release(MarketDataKind::Quotes, symbols);
    return {};
}

Status IbkrHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const {
    market_lines_.release(MarketDataKind::Depth, remove);
    if (add.empty()) return {};
    auto client = KX_TRY(this->client());
    return market_lines_.acquire(MarketDataKind::Depth, add, *client);
}

Status IbkrHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) const {
    market_lines_.release(MarketDataKind::TimeAndSales, remove);
    if (add.empty()) return {};
    auto client = KX_TRY(this->client());
    return market_lines_.acquire(MarketDataKind::TimeAndSales, add, *client);
}

// ---- Account ----

Status IbkrHandle::switch_account(const std::string& account_id) const {
    // The live-account guard of connect holds for the whole session.
    KX_TRY(live_account_guard(account_from_ibkr(account_id), allow_live_, AbsentPaperFlag::Allow));
    std::unique_lock lock(account_mutex_);
    current_account_ = account_id;
    return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() const {
    auto client = KX_TRY(this->client());
    return fetch_positions(*client, current_account(), timings_.tws_answer_timeout);
}

Result<std::vector<Order>> IbkrHandle::get_orders() const {
    auto client = KX_TRY(this->client());
    return fetch_open_orders(*client, timings_.tws_answer_timeout);
}

void IbkrHandle::disconnect() const {
    diag_progress("[ibkr] disconnect: setting shutdown flag\n");
    shutdown_flag_->store(true);
    // The market data cancels go out while the connection is still there.
    market_lines_.release_all();
    std::shared_ptr<tws::Client> dropped;
    {
        std::lock_guard lock(client_mutex_);
        if (client_slot_) {
            dropped = std::move(*client_slot_);
            client_slot_.reset();
        }
    }
    if (dropped) {
        // Outside the lock: closing the connection joins the client's reader, which must not hold up
        // `client()` callers.
        dropped.reset();
        diag_progress("[ibkr] disconnect: client dropped, subscriptions will unblock\n");
    } else {
        diag_progress("[ibkr] disconnect: client already gone\n");
    }
}

bool IbkrHandle::connection_gone(const Error& failure) const {
    if (failure.transport() == TransportKind::Closed || failure.transport() == TransportKind::Reset) return true;
    auto c = client();
    return !c || !(*c)->is_connected();
}

BrokerLink IbkrHandle::link() const {
    std::lock_guard lock(link_mutex_);
    return link_;
}

void IbkrHandle::note_link(std::optional<Error> down) const {
    std::lock_guard lock(link_mutex_);
    if (!down) ++link_.restorations;
    link_.down = std::move(down);
}

}  // namespace kestrix::ibkr
