#pragma once
// The broker abstractions both back ends implement: BrokerHandle (requests), BrokerStreamer (events),
// and BrokerConnection (what a connect returns). BrokerEvent is in core/domain/events.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/capabilities.hpp"
#include "core/util/channel.hpp"
#include "core/util/error.hpp"
#include "core/domain/events.hpp"
#include "core/domain/order.hpp"
#include "core/state/state.hpp"
#include "core/util/stream_threads.hpp"
#include "core/domain/types.hpp"

namespace kestrix {

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

// The text of the provided short-locate operations' failure (an Error::Http).
inline constexpr std::string_view short_locate_unsupported = "Short locate not supported";

// What the live-account guard makes of an account that does not say whether it is a paper account.
enum class AbsentPaperFlag {
    Refuse,  // treat it as live (a broker whose accounts normally say so)
    Allow,   // treat it as paper (a broker whose account codes decide, and always do)
};

// The one live-account guard: refuses anything but a paper account unless live trading is allowed. No
// account gives Error::LiveAccountGuard("unknown", None); a refused account gives its id and its flag.
// Every connect, every account switch and every order, cancel and close checks it right before acting.
Status live_account_guard(const std::optional<Account>& account, bool allow_live, AbsentPaperFlag absent);

// A price picture of one symbol as a snapshot request answers it; absent fields were not sent.
struct QuoteSnapshot {
    std::string symbol{};
    std::optional<double> bid{};
    std::optional<double> ask{};
    std::optional<double> last{};
    std::optional<double> bidSize{};
    std::optional<double> askSize{};
    std::optional<double> lastSize{};
    std::optional<double> volume{};
    std::optional<std::int64_t> lastTime{};  // epoch ms of the last trade
    bool delayed = false;                    // delayed data instead of live data
    std::optional<double> previousClose{};   // the previous day's close (the `quote` command does not show it)
    bool operator==(const QuoteSnapshot&) const = default;
};

// The broker's own link to its servers as its notices on an open connection report it: while it is down,
// requests and events cannot be trusted; once it is back, what the connection read before may be stale.
struct BrokerLink {
    std::optional<Error> down;        // why it is down right now
    std::uint64_t restorations = 0;   // how many times it has come back since the connect
};

// The request side. Shared by reference counting (std::shared_ptr<BrokerHandle>) and called from several
// threads at once: every operation is const, and implementations guard their own mutable members.
// Operations are listed in their fixed order. Every one is pure here, so that a handle that wraps another
// (ForwardingHandle) does not compile until it passes on each of them; the "provided" behaviours below are
// those of ProvidedBrokerHandle, the base that connectors and test handles derive from.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    // 0: the acknowledgement of the order, with the ids the broker's reply names.
    virtual Result<OrderAck> place_order(const OrderRequest& order) const = 0;
    // 1: the order named by the id its capabilities' cancel_id says.
    virtual Result<std::string> cancel_order(const std::string& account_id,
                                             const std::string& order_chain_id) const = 0;
    // 2: the acknowledgement of the order the close became, when the reply names one (else no ids).
    virtual Result<OrderAck> close_position(const std::string& position_code,
                                            const std::string& symbol) const = 0;
    // 3
    virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const = 0;
    // 4
    virtual Result<Instrument> get_instrument_info(const std::string& symbol) const = 0;
    // 5
    virtual Status switch_account(const std::string& account_id) const = 0;
    // 6: provided: does nothing and succeeds.
    virtual Status subscribe_quotes(const std::vector<std::string>& symbols) const = 0;
    // 7: provided: does nothing and succeeds.
    virtual Status subscribe_depth(const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove) const = 0;
    // 8: provided: does nothing and succeeds.
    virtual Status subscribe_timeandsale(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) const = 0;
    // 9: provided: an empty list.
    virtual Result<std::vector<Position>> get_positions() const = 0;
    // 10: provided: an empty list.
    virtual Result<std::vector<Order>> get_orders() const = 0;
    // 11: a constant ("dxtrade", "ibkr").
    virtual std::string_view broker_name() const = 0;
    // 12: the orders arrive later as an Orders event. Provided: does nothing and succeeds.
    virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) const = 0;
    // 13: the quote arrives later as a ShortLocateUpdate. Provided: Error::Http "Short locate not supported".
    virtual Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                        const std::string& destination) const = 0;
    // 14: provided: Error::Http "Short locate not supported".
    virtual Status accept_short_locate(const std::string& locate_id) const = 0;
    // 15: provided: Error::Http "Short locate not supported".
    virtual Status decline_short_locate(const std::string& locate_id) const = 0;
    // 16: provided: does nothing.
    virtual void disconnect() const = 0;

    // Operations added after the fixed list above.
    // The account that orders, cancels and closes go to; provided: none (the state's current account).
    virtual std::optional<std::string> order_account() const = 0;
    // The configuration's allow_live as the handle was given it; provided: false.
    virtual bool live_trading_allowed() const = 0;
    // How this broker's accounts that do not say paper or live are taken; provided: Refuse.
    virtual AbsentPaperFlag absent_paper_flag() const = 0;
    // What the broker says about an order without sending it (DXtrade: the buying-power pre-check;
    // Interactive Brokers: a what-if order). Never places an order. Provided: Error::Config
    // "Order preview not supported".
    // Its position effect and instrument id are not part of the question.
    virtual Result<std::string> preview_order(const OrderRequest& order) const = 0;
    // Closes the current account's whole position in `symbol` (an opposite MARKET order for its quantity)
    // and returns the order's acknowledgement. Provided: Error::Config "close_symbol_position not supported".
    virtual Result<OrderAck> close_symbol_position(const std::string& symbol) const = 0;
    // One snapshot per symbol, in the given order, waiting at most `wait` for each. Provided: Error::Config
    // "Quote snapshots not supported" (a broker whose quotes arrive on the stream as PriceUpdate events).
    virtual Result<std::vector<QuoteSnapshot>> quote_snapshots(const std::vector<std::string>& symbols,
                                                               std::chrono::milliseconds wait) const = 0;
    // Whether a failure of one of this handle's requests shows that the connection (or the web session)
    // is gone, so nothing more can succeed through this handle. Provided: false.
    virtual bool connection_gone(const Error& failure) const = 0;
    // Whether a successful reply text shows the same (a login page where an answer was expected).
    // Provided: false.
    virtual bool connection_gone_reply(std::string_view reply) const = 0;
    // What the broker has said on this connection about its own link to its servers. Provided: up, never
    // restored (a broker that does not say).
    virtual BrokerLink link() const = 0;
    // True when an Orders event of this broker's stream carries only the order that changed, not the
    // account's whole list: a consumer keeping a picture then merges it into its list by order id.
    // Provided: false (each Orders event is the whole list).
    virtual bool orders_event_is_one_change() const = 0;
    // What this broker can do: the constant its connector declares.
    virtual const BrokerCapabilities& capabilities() const = 0;
    // Ends what subscribe_quotes started for these symbols. A connector that counts consumers (Interactive
    // Brokers) keeps a symbol subscribed until each of its subscribers has released it; DXtrade sends the
    // removal. Provided: does nothing and succeeds.
    virtual Status release_quotes(const std::vector<std::string>& symbols) const = 0;
};

// A BrokerHandle with the provided behaviours: an implementation supplies the operations that have none
// and overrides what its broker does differently.
class ProvidedBrokerHandle : public BrokerHandle {
public:
    Status subscribe_quotes(const std::vector<std::string>& symbols) const override;
    Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const override;
    Status subscribe_timeandsale(const std::vector<std::string>& add,
                                 const std::vector<std::string>& remove) const override;
    Result<std::vector<Position>> get_positions() const override;
    Result<std::vector<Order>> get_orders() const override;
    Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
    Status request_short_locate(const std::string& symbol, std::int64_t quantity,
                                const std::string& destination) const override;
    Status accept_short_locate(const std::string& locate_id) const override;
    Status decline_short_locate(const std::string& locate_id) const override;
    void disconnect() const override;
    std::optional<std::string> order_account() const override;
    bool live_trading_allowed() const override;
    AbsentPaperFlag absent_paper_flag() const override;
    Result<std::string> preview_order(const OrderRequest& order) const override;
    Result<OrderAck> close_symbol_position(const std::string& symbol) const override;
    Result<std::vector<QuoteSnapshot>> quote_snapshots(const std::vector<std::string>& symbols,
                                                       std::chrono::milliseconds wait) const override;
    bool connection_gone(const Error& failure) const override;
    bool connection_gone_reply(std::string_view reply) const override;
    BrokerLink link() const override;
    bool orders_event_is_one_change() const override;
    Status release_quotes(const std::vector<std::string>& symbols) const override;
};

// How a started stream ended. The producer records a failure (a read or protocol error) before it lets go
// of its sending end, so a consumer that has seen the channel close reads the final word. Nothing recorded
// means the stream ended normally: the server closed it, or the consumer went away.
class StreamEnd {
public:
    void record_failure(Error error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    std::optional<Error> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Error> failure_;
};

// What `start` returns: the only receiving end of the event channel, the stream's threads and the record of
// how the stream ended. The stream owns its threads: dropping it (or `threads.stop()`) stops and joins all of
// them within one wait of their loops; a producer also ends on its own once it finds the receiver gone.
struct StreamStart {
    EventReceiver events;
    StreamThreads threads;
    std::shared_ptr<const StreamEnd> end = std::make_shared<const StreamEnd>();
};

// The event side. `start` consumes the streamer: it creates the channel, moves the sending end into the
// back end's producer thread(s) and returns the receiving end. Producers stop when a send fails.
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    virtual Result<StreamStart> start() && = 0;
};

// Starts a streamer held by pointer (the usual form: `start_streamer(std::move(session.streamer))`).
Result<StreamStart> start_streamer(std::unique_ptr<BrokerStreamer> streamer);

// The result of a connect, owned by the caller.
struct BrokerConnection {
    AppState state;                           // filled during the connect
    std::shared_ptr<BrokerHandle> handle;     // the request side
    std::unique_ptr<BrokerStreamer> streamer; // the event side, not yet started
};

}  // namespace kestrix
