/*
 * Keeps the account picture up to date by dispatching each event to the matching Applier overload,
 * which moves the event's data into the AppState fields. The current account decides where orders,
 * positions and metrics go: into the visible fields, into a per-account buffer or cache, or
 * nowhere. Accounts and AccountSwitched change that account and so also clear or restore what
 * depends on it. Instruments are used to complete positions, so they need to be stored before the
 * positions are taken in. Connection status lies outside the events and is set by
 * mark_connected().
 */
#include "core/state/state.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/util/text.hpp"

namespace kestrix {
namespace {

// Two empty ids count as equal, so going from no account to no account is not a change.
bool same_id(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Moves the value out before erasing its node. An absent key gives nullopt, which differs from a
// buffered list that is empty: that one is still applied.
template <class Map>
auto take_entry(Map& map, const std::string& key) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    auto value = std::move(it->second);
    map.erase(it);
    return value;
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
    if (!current_account_) return std::nullopt;
    return current_account_->id;
}

// The "no current account" answer for a non-empty id matters to metrics, which are then shown at
// once; the Orders and Positions handlers deal with that case first and buffer instead.
bool AppState::is_current_account(std::string_view account_id) const {
    if (account_id.empty()) return !current_account_.has_value();
    if (!current_account_) return true;
    return current_account_->id == account_id;
}

// No event handler touches these two fields, so they keep their values until this is called again.
void AppState::mark_connected(std::string status) {
    connected_ = true;
    status_ = std::move(status);
}

// The two lists are judged separately. A later destinations event still replaces a carried list,
// while later request updates merge into the carried requests by id.
void AppState::carry_over_short_locates(std::vector<std::string> destinations,
                                        std::vector<ShortLocateRequest> requests) {
    if (!destinations.empty() && destinations_.empty()) destinations_ = std::move(destinations);
    if (short_locates_.empty() && !requests.empty()) short_locates_ = std::move(requests);
}

namespace {

// Fills the symbol of positions that lack one from the instrument whose id matches their key.
void fill_symbols(std::vector<Position>& list, const std::vector<Instrument>& instruments) {
    for (auto& p : list) {
        // Positions that already have a symbol are left alone, as are those without an instrument
        // id to look up.
        if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
        for (const auto& inst : instruments) {
            // The first instrument with the id wins; without a match the symbol stays unset.
            if (inst.id == p.positionKey->instrumentId) {
                p.symbol = inst.symbol;
                break;
            }
        }
    }
}

}  // namespace

// Visitor for one event. std::visit needs an overload for every alternative of BrokerEvent, so a
// new event type does not compile until it is handled here.
struct AppState::Applier {
    AppState& s;

    void operator()(event::Accounts&& e) {
        // The old id has to be read before current_account_ is overwritten, or the change could
        // not be detected.
        auto old_id = s.current_account_id();
        std::optional<std::string> new_id;
        if (e.current) new_id = e.current->id;
        KX_DIAG(DiagLevel::Debug, "[state] ACCOUNTS: old_current={} new_current={} available={}\n",
                debug_form(old_id), debug_form(new_id), e.accounts.size());
        // Runs only on a real change, so a repeated report of the same account keeps its metrics,
        // positions and orders. The lists are cleared before buffered ones are applied below.
        if (!same_id(old_id, new_id)) {
            // Metrics received while no account was current may belong to another account, so they
            // are dropped and looked up again by the new id.
            s.metrics_.reset();
            if (new_id) {
                if (auto it = s.metrics_cache_.find(*new_id); it != s.metrics_cache_.end()) s.metrics_ = it->second;
            }
            s.positions_.clear();
            s.orders_.clear();
            KX_DIAG(DiagLevel::Debug, "[state] Account changed \u2014 metrics_cached={}\n", s.metrics_.has_value());
        }
        s.current_account_ = std::move(e.current);
        s.accounts_ = std::move(e.accounts);
        // With no current account, buffered lists stay where they are until their account is
        // reported as current.
        if (!s.current_account_) return;
        const std::string id = s.current_account_->id;
        if (auto buffered = take_entry(s.pending_positions_, id)) {
            // Symbols are filled now, not when the list was buffered, so instruments that arrived
            // in between are used too.
            fill_symbols(*buffered, s.instruments_);
            KX_DIAG(DiagLevel::Debug, "[state] Applying {} buffered positions for account {}\n", buffered->size(), id);
            s.positions_ = std::move(*buffered);
        }
        // For example, 3 orders for account A arrive before any account is current and wait under
        // A; once Accounts names A as current, they move to orders_ and the entry is gone.
        if (auto buffered = take_entry(s.pending_orders_, id)) {
            KX_DIAG(DiagLevel::Debug, "[state] Applying {} buffered orders for account {}\n", buffered->size(), id);
            s.orders_ = std::move(*buffered);
        }
    }

    void operator()(event::AccountSwitched&& e) {
        auto old_id = s.current_account_id();
        KX_DIAG(DiagLevel::Debug, "[state] ACCOUNT_SWITCHED: old={} new={}\n", debug_form(old_id), e.account_id);
        const Account* found = nullptr;
        for (const auto& a : s.accounts_) {
            if (a.id == e.account_id) {
                found = &a;
                break;
            }
        }
        // An unknown id leaves the whole state as it was, including the current account.
        if (found == nullptr) {
            KX_DIAG(DiagLevel::Debug, "[state] ACCOUNT_SWITCHED: account {} not found in accounts list\n",
                    e.account_id);
            return;
        }
        // Decided from the id saved at the top; switching to the account already current must not
        // empty its lists.
        bool same = old_id && *old_id == e.account_id;
        s.current_account_ = *found;
        s.metrics_.reset();
        if (auto it = s.metrics_cache_.find(e.account_id); it != s.metrics_cache_.end()) s.metrics_ = it->second;
        if (!same) {
            s.positions_.clear();
            s.orders_.clear();
        }
        KX_DIAG(DiagLevel::Debug, "[state] Switched to account {}, same={}, metrics_cached={}\n",
                e.account_id, same, s.metrics_.has_value());
    }

    void operator()(event::AccountMetrics&& e) {
        bool matches = s.is_current_account(e.account_id);
        KX_DIAG(DiagLevel::Debug, "[state] ACCOUNT_METRICS accountId={} current={} matches={}\n",
                debug_form(e.account_id), debug_form(s.current_account_id()), matches);
        // Metrics are cached for any named account, current or not. This copy must come before the
        // move into metrics_ below.
        if (!e.account_id.empty()) s.metrics_cache_.insert_or_assign(e.account_id, e.metrics);
        if (matches) {
            KX_DIAG(DiagLevel::Debug, "[state] Metrics values: equity={} bp={} openPl={} dayRpl={}\n",
                    debug_form(e.metrics.equity), debug_form(e.metrics.stockBuyingPower), debug_form(e.metrics.openPl),
                    debug_form(e.metrics.dayClosedPl));
            s.metrics_ = std::move(e.metrics);
        }
    }

    void operator()(event::Orders&& e) {
        // Three outcomes: buffered when no account is current and an id is given, stored when the
        // id matches, dropped otherwise. A newer list replaces the buffered one, as each event is
        // taken as the full list.
        if (!s.current_account_ && !e.account_id.empty()) {
            s.pending_orders_.insert_or_assign(e.account_id, std::move(e.orders));
        } else if (s.is_current_account(e.account_id)) {
            s.orders_ = std::move(e.orders);
        }
    }

    void operator()(event::Positions&& e) {
        if (!s.current_account_ && !e.account_id.empty()) {
            s.pending_positions_.insert_or_assign(e.account_id, std::move(e.positions));
        } else if (s.is_current_account(e.account_id)) {
            // The buffered branch above skips this step because the Accounts handler does it when
            // the list is applied.
            fill_symbols(e.positions, s.instruments_);
            s.positions_ = std::move(e.positions);
        }
    }

    void operator()(event::Instruments&& e) {
        for (auto& inst : e.instruments) {
            KX_DIAG(DiagLevel::Debug, "[state] INSTRUMENT sym={} additionalFields={}\n",
                    debug_form(inst.symbol), debug_form(inst.additionalFields));
            bool replaced = false;
            for (auto& existing : s.instruments_) {
                // A known symbol is replaced in place, and instruments absent from the event are
                // kept. The loop must stop after the match, since inst has been moved from.
                if (existing.symbol == inst.symbol) {
                    existing = std::move(inst);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) s.instruments_.push_back(std::move(inst));
        }
    }

    void operator()(event::PriceUpdate&& e) {
        const PriceQuote& q = e.quote;
        KX_DIAG(DiagLevel::Debug, "[state] PRICE_UPDATE symbol={} bid={} ask={} last={}\n",
                q.symbol, debug_form(q.bid), debug_form(q.ask), debug_form(q.last));
        auto [it, inserted] = s.quotes_.try_emplace(q.symbol);
        PriceQuote& stored = it->second;
        if (inserted) stored.symbol = q.symbol;
        // Quotes are merged field by field: with bid 10.00 and ask 10.05 stored, an update holding
        // only bid 10.01 leaves the ask at 10.05.
        if (q.bid) stored.bid = q.bid;
        if (q.ask) stored.ask = q.ask;
        if (q.last) stored.last = q.last;
        if (q.time) stored.time = q.time;
        if (q.volume) stored.volume = q.volume;
        if (q.previousClose) stored.previousClose = q.previousClose;
    }

    void operator()(event::ShortLocateDestinations&& e) {
        KX_DIAG(DiagLevel::Debug, "[state] SHORT_LOCATE_DESTINATIONS: {}\n", debug_form(e.destinations));
        s.destinations_ = std::move(e.destinations);
    }

    void operator()(event::ShortLocateUpdate&& e) {
        const ShortLocateRequest& r = e.request;
        KX_DIAG(DiagLevel::Debug, "[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}\n",
                r.id, r.symbol, to_string(r.status));
        for (auto& existing : s.short_locates_) {
            if (existing.id == r.id) {
                existing = std::move(e.request);
                // Returning at once matters: r refers to the request just moved from, and falling
                // through would append it again.
                return;
            }
        }
        s.short_locates_.push_back(std::move(e.request));
    }

    void operator()(event::OrderRejection&& e) {
        if (e.market_data) return;  // about a subscription, not an order
        KX_DIAG(DiagLevel::Debug, "[state] ORDER_REJECTION: code={} symbol={} reason={}\n",
                escape_control(e.code), escape_control(e.symbol), escape_control(e.reason));
        for (auto& o : s.orders_) {
            // The emptiness tests stop a blank code or symbol from matching orders whose own field
            // is blank. A symbol match also needs status REJECTED, so working orders in that
            // symbol are not marked.
            bool by_code = !e.code.empty() && (o.orderCode == e.code || o.orderId == e.code);
            bool by_symbol = !e.symbol.empty() && o.instrument == e.symbol && o.status == "REJECTED";
            // The reason is copied, not moved, because several orders can match; it is stored
            // unescaped, unlike in the log line.
            if (by_code || by_symbol) o.rejectReason = e.reason;
        }
    }

    void operator()(event::DepthUpdate&&) {}
    void operator()(event::TimeAndSale&&) {}

    void operator()(event::DefaultRoutes&& e) {
        KX_DIAG(DiagLevel::Debug, "[state] DEFAULT_ROUTES: {}\n", debug_form(e.routes));
        s.default_routes_ = std::move(e.routes);
    }

    void operator()(event::UserSettings&& e) {
        KX_DIAG(DiagLevel::Debug, "[state] USER_SETTINGS: {} keys\n", e.settings.size());
        s.user_settings_ = std::move(e.settings);
    }

    void operator()(event::Heartbeat&&) {}
    void operator()(event::DepthChange&&) {}
};

// Moving the event lets the handlers take over its strings and lists without copying them.
void AppState::apply(BrokerEvent event) { std::visit(Applier{*this}, std::move(event)); }

}  // namespace kestrix
