#pragma once
// IbkrHandle: the Interactive Brokers request side. Shared (std::shared_ptr) between the session, the
// streamer and the stream threads; every operation may be called from several threads at once.
//
//   client_slot      the TWS client from connect until `disconnect` takes it out; `client()` copies the
//                    reference under the mutex and releases it at once, so requests run without any lock
//   current_account  the account that positions, orders and new orders refer to (reader-writer lock)
//   shutdown_flag    set once by `disconnect`; the stream threads watch it
//   market_lines     the quote, depth and time-and-sales subscriptions with their consumers; the stream's
//                    market data thread turns what they receive into events. `disconnect` cancels them
//                    all before it lets go of the client.
//
// Dropping the last reference to the client closes the connection and ends every subscription, which wakes
// the stream threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker.hpp"
#include "core/util/error.hpp"
#include "core/ibkr/capabilities.hpp"
#include "core/ibkr/market_lines.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::ibkr {

// The text of the error every operation returns once the client is gone.
inline constexpr std::string_view client_disconnected = "IBKR client disconnected";

class IbkrHandle final : public ProvidedBrokerHandle {
public:
    // `allow_live` is the configuration's switch: without it, switch_account refuses accounts that are not
    // paper accounts, like connect does. `timings` bound every wait for a TWS answer.
    IbkrHandle(std::shared_ptr<tws::Client> client, std::string current_account, bool allow_live,
               const Timings& timings);

    // A new shared reference to the client, or a broker failure "IBKR client disconnected" (closed).
    Result<std::shared_ptr<tws::Client>> client() const;
    // A copy of the current account id, read under the shared lock.
    std::string current_account() const;
    const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_flag_; }
    const Timings& timings() const { return timings_; }
    MarketLines& market_lines() const { return market_lines_; }

    Result<OrderAck> place_order(const OrderRequest& order) const override;
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) const override;
    Result<OrderAck> close_position(const std::string& position_code, const std::string& symbol) const override;
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override;
    Result<Instrument> get_instrument_info(const std::string& symbol) const override;
    Status switch_account(const std::string& account_id) const override;
    Result<std::vector<Position>> get_positions() const override;
    Result<std::vector<Order>> get_orders() const override;
    // Streaming market data of each symbol (upper-cased) through the stream: PriceUpdate events from a
    // streaming reqMktData (live first, delayed when TWS has no live subscription for it, which an
    // information notice says), DepthChange events from SMART depth (market makers named), TimeAndSale
    // events from "AllLast" tick-by-tick data. Each subscription counts a consumer; its release (the
    // `remove` lists, release_quotes) takes one away, and the last one's sends TWS's cancel. A refusal
    // arrives on the stream as an OrderRejection with market_data set. Fails at once when a request
    // cannot be sent (the client is gone, a symbol is not printable), subscribing none of `add`.
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Status release_quotes(const std::vector<std::string>& symbols) const override;
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const override;
    Status subscribe_timeandsale(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override;
    std::string_view broker_name() const override { return "ibkr"; }
    const BrokerCapabilities& capabilities() const override { return ibkr::capabilities; }
    std::optional<std::string> order_account() const override { return current_account(); }
    // An opposite MARKET order for the current account's position in `symbol` as TWS reports it now (read
    // afresh, never from an earlier picture); "No open position in {}" when it holds none.
    Result<OrderAck> close_symbol_position(const std::string& symbol) const override;
    bool live_trading_allowed() const override { return allow_live_; }
    // Account codes always say paper or live.
    AbsentPaperFlag absent_paper_flag() const override { return AbsentPaperFlag::Allow; }
    // A what-if order (placeOrder with whatIf) for the current account: TWS's margin and commission figures
    // on one line. Nothing stays in TWS's book: the order id is used for this answer only.
    Result<std::string> preview_order(const OrderRequest& order) const override;
    // Snapshot market data of each symbol (a SMART-routed US stock), live first; a symbol without a live
    // subscription is asked for once more with delayed data in force, and its quote says delayed. A symbol
    // TWS gives no data for keeps an empty quote and a diagnostics line says why.
    Result<std::vector<QuoteSnapshot>> quote_snapshots(const std::vector<std::string>& symbols,
                                                       std::chrono::milliseconds wait) const override;
    void disconnect() const override;
    // The failure says the connection closed or was reset, or the client is gone or its connection closed.
    bool connection_gone(const Error& failure) const override;
    // As TWS's connectivity notices (1100, 2110 down; 1101, 1102 back) reported it since the connect.
    BrokerLink link() const override;
    // The order stream sends each changed order alone.
    bool orders_event_is_one_change() const override { return true; }
    // A connectivity notice's news: `down` is why the link is down, or nullopt for a link that is back.
    void note_link(std::optional<Error> down) const;

private:
    std::shared_ptr<std::atomic<bool>> shutdown_flag_;
    mutable std::mutex client_mutex_;
    mutable std::optional<std::shared_ptr<tws::Client>> client_slot_;
    mutable std::shared_mutex account_mutex_;
    mutable std::string current_account_;
    bool allow_live_;
    Timings timings_;
    mutable std::mutex link_mutex_;
    mutable BrokerLink link_;
    // Last: its subscriptions are cancelled before the client slot goes.
    mutable MarketLines market_lines_;
};

// A signed 32-bit decimal integer: an optional "+" or "-", then digits only. nullopt otherwise (blanks,
// other characters, out of range).
std::optional<int> parse_order_id(std::string_view text);

}  // namespace kestrix::ibkr
