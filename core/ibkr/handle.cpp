#include "core/ibkr/handle.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/mapping.hpp"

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
    if (!client_slot_) return fail(Error::config(std::string(client_disconnected)));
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

Result<std::string> IbkrHandle::place_order(const OrderRequest& request) const {
    // Everything is validated before the client is asked for, so a bad request is reported even when TWS
    // is gone. The side must be exactly "BUY" or "SELL": guessing would risk the opposite trade. The stop
    // price, position effect and instrument id are not used.
    tws::Contract contract = tws::Contract::stock(request.symbol);
    tws::OrderRequest order;
    if (request.side != "BUY" && request.side != "SELL")
        return fail(Error::config(fmt::format("Unsupported order side: {}", request.side)));
    order.action = request.side;
    if (request.order_type == "MARKET") {
        order.order_type = "MKT";
    } else if (request.order_type == "LIMIT") {
        if (!request.limit_price) return fail(Error::config("Limit price required for LIMIT orders"));
        order.order_type = "LMT";
        order.lmt_price = request.limit_price;
    } else {
        return fail(Error::config(fmt::format("Unsupported order type: {}", request.order_type)));
    }
    order.tif = request.time_in_force == "GTC" || request.time_in_force == "IOC" ? request.time_in_force : "DAY";
    order.total_quantity = request.quantity;
    order.account = current_account();

    auto client = KX_TRY(this->client());
    auto order_id = client->next_order_id();
    if (!order_id) return fail(Error::config(fmt::format("Failed to place order: {}", order_id.error().message())));
    if (auto placed = client->place_order(*order_id, contract, order); !placed) {
        return fail(Error::config(fmt::format("Failed to place order: {}", placed.error().message())));
    }
    return fmt::format("Order {} submitted", *order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/,
                                             const std::string& order_chain_id) const {
    std::optional<int> order_id = parse_order_id(order_chain_id);
    if (!order_id) return fail(Error::config(fmt::format("Invalid order ID: {}", order_chain_id)));
    auto client = KX_TRY(this->client());
    auto sub = client->cancel_order(*order_id);
    if (!sub) return fail(Error::config(fmt::format("Failed to cancel order: {}", sub.error().message())));

    // Wait for TWS's confirmation. Once the cancel is sent it counts as done, whichever way the wait ends,
    // except when TWS answers that the order cannot be cancelled (unknown order, already filled or
    // cancelled): that is reported, not turned into a success.
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timings_.tws_answer_timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto take = sub->next(std::max(left, std::chrono::milliseconds(0)));
        if (take.kind == tws::TakeKind::Failed) {
            std::string why = take.error ? take.error->message() : std::string("refused by TWS");
            return fail(Error::config(fmt::format("Failed to cancel order: {}", why)));
        }
        if (!take.has_item()) break;  // ended or timed out
        if (auto* status = std::get_if<tws::OrderStatus>(&*take.item)) {
            if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
        }
    }
    return fmt::format("Order {} cancelled", *order_id);
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) const {
    return fail(Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

void IbkrHandle::set_snapshot_positions(std::vector<Position> positions) const {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_positions_ = std::move(positions);
}

Result<std::string> IbkrHandle::close_symbol_position(const std::string& symbol) const {
    std::string account = current_account();
    std::optional<double> held;
    {
        std::lock_guard lock(snapshot_mutex_);
        for (const Position& p : snapshot_positions_)
            if (p.symbol == symbol && p.accountId == account && p.quantity && *p.quantity != 0.0) held = p.quantity;
    }
    if (!held) return fail(Error::config(fmt::format("No open position in {}", symbol)));
    return place_order(OrderRequest{.symbol = symbol,
                                    .side = *held > 0 ? "SELL" : "BUY",
                                    .quantity = std::fabs(*held),
                                    .order_type = "MARKET",
                                    .time_in_force = "DAY"});
}

// ---- Lookups ----

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) const {
    auto client = KX_TRY(this->client());
    auto found = client->matching_symbols(text, timings_.tws_answer_timeout);
    if (!found) return fail(Error::config(fmt::format("Symbol search failed: {}", found.error().message())));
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
        if (details.error().message().starts_with("TWS error 200:")) {
            return fail(Error::config(fmt::format("No contract found for {}", symbol)));
        }
        return fail(Error::config(fmt::format("Contract details failed: {}", details.error().message())));
    }
    if (details->empty()) return fail(Error::config(fmt::format("No contract found for {}", symbol)));
    return instrument_from_ibkr(details->front());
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

}  // namespace kestrix::ibkr
