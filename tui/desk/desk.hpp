#pragma once
// The order desk: what a hotkey means right now, the checks before anything is sent, and the one order
// thread that sends it.
//
// Everything but the sending happens on the caller's thread (the screen's): `preview` words the order a
// hotkey would send now, or why it would not; `press` decides (auto-repeat, debounce, armed, audit, limits,
// quote age, connection, a close already in flight) and hands the request to the order thread, which
// sends it at once through the core's trading service: the asker check (still armed, still the same
// connection) and the live-account guard right before the send, one send, never a retry. What became of
// it comes back through a channel the caller polls (`wait_fd`) and drains (`take_results`). A hotkey's new
// order on a broker whose place_order only writes the request (BrokerCapabilities::place_answered_on_stream)
// goes out from the caller's thread during `press`, through the same checks and reports: waking the order
// thread cost as much as the rest of the way from the key to the socket. Its fate is followed on the order
// thread all the same.
//
// The order thread keeps its own picture of the account (positions, orders, the current account): the
// caller passes it every broker event it applies (`observe`) and the reconnects, so the guard and the
// position re-read of a close never read the screen's state while the screen changes it.
//
// The desk starts SAFE. Hotkeys send only while armed; arming a live account needs its id typed. A lost or
// restored connection disarms. Typed commands (`cancel`, `cancel all`, `flatten` after its `yes`) are
// confirmed by the typing and do not need arming; they still need the connection and pass the guard.
//
// New orders are refused while the audit log cannot be written (an order nobody can account for later is
// one too many); cancels and closes still go out, with the failure shown.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/broker/broker.hpp"
#include "core/market/market_state.hpp"
#include "core/state/state.hpp"
#include "core/trading/service.hpp"
#include "core/util/channel.hpp"
#include "tui/desk/audit.hpp"
#include "tui/desk/limits.hpp"
#include "tui/input/hotkeys.hpp"

namespace kestrix::tui {

// The id a cancel of the order takes, as the capabilities say; nullopt when the record lacks it.
std::optional<std::string> cancel_id_of(const Order& order, const BrokerCapabilities& capabilities);

// What the caller sees when a hotkey is pressed or previewed.
struct DeskContext {
    const AppState& state;             // the screen's picture of the account
    const SymbolMarket* market;        // the active symbol's market picture; nullptr when none
    std::string symbol;                // the active symbol
    std::chrono::steady_clock::time_point now;
};

// One thing the desk reports: to the message line, and to the order panel's marks.
struct DeskResult {
    enum class Kind {
        Sent,      // the broker took the request (an order acknowledged, a cancel accepted)
        Refused,   // nothing was sent: `words` say why
        Failed,    // sent, and the broker refused or failed
        NoAnswer,  // sent, and the answer was lost: it may have been carried out
        Fate,      // what became of a sent order: `fate`
        Step,      // one step of a flatten
    };
    Kind kind = Kind::Refused;
    std::uint64_t request = 0;  // the press it belongs to (0: none)
    std::string words{};        // for the message line
    std::optional<OrderFate> fate{};
    bool last = false;          // the request's final report
    // For a result about a close: the symbol, and whether the close is still in flight (Pending), over
    // (Released), or sent without a fate to follow (Unknown: another close of the symbol stays refused
    // while the position is still the one it was sized from).
    enum class CloseState { None, Pending, Released, Unknown };
    std::optional<std::string> close_of{};
    CloseState close_state = CloseState::None;
};

// What a hotkey or a command means right now, decided on the screen thread.
struct DeskPlan {
    enum class Kind { Place, Close, Cancel, Flatten } kind = Kind::Place;
    std::string symbol{};
    std::string text{};                  // the words of the hotkey bar
    OrderRequest order{};                // Place
    std::vector<ClosePlan> closes{};     // Close (one), Flatten (every position)
    std::vector<std::string> cancels{};  // Cancel, Flatten: ids as cancel takes them
};

// What a press did.
struct PressOutcome {
    enum class Kind {
        Ignored,     // an auto-repeat, or within the debounce: nothing, not even a message
        Refused,     // `words` say why; nothing was sent
        Dispatched,  // handed to the order thread: `words` name what goes out
        Confirm,     // flatten: the caller asks for `yes`, then calls flatten()
    };
    Kind kind = Kind::Ignored;
    std::string words{};
    std::uint64_t request = 0;
};

class Desk {
public:
    // `handle` goes to the current connection (a following lease's); `picture` is the account as the
    // lease began. The audit log may be absent (it could not be opened): new orders are then refused.
    Desk(std::shared_ptr<const BrokerHandle> handle, const AppState& picture, DeskLimits limits,
         std::optional<AuditLog> audit);
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    ~Desk();  // stop(), then waits for the order thread to finish the request it is sending

    // From now on nothing more is sent: requests still waiting are refused ("the terminal is closing"),
    // and so is what is left of a flatten. For a quit (Ctrl+C, a signal) before the terminal is given back;
    // the request already on its way to the broker finishes. Idempotent.
    void stop();

    // The order the hotkey would send now ("BUY 1 AAPL LMT 189.36 DAY", "CLOSE 100 AAPL"), or why it would
    // not ("no quote", "quote 7.2 s old", "no position", "not live", a limit).
    std::expected<std::string, std::string> preview(const Hotkey& hotkey, const DeskContext& context) const;

    // A key event bound to `hotkey`. `repeat`: the terminal said it is an auto-repeat.
    PressOutcome press(const Hotkey& hotkey, bool repeat, const DeskContext& context);

    // Typed commands (confirmed by the typing; no arming needed).
    PressOutcome cancel(const std::string& order_id, const DeskContext& context);
    PressOutcome cancel_all(const DeskContext& context);  // the working orders in the active symbol
    // Every working order of the account cancelled, then every position closed, each step reported.
    // Call after the user said `yes`.
    PressOutcome flatten(const DeskContext& context);

    // Whether arming needs the account id typed (the account is live, or not known to be paper).
    bool arming_needs_id(const AppState& state) const;
    // Arms; on a live account only with `typed` equal to its id. The message, or why not.
    std::expected<std::string, std::string> arm(const AppState& state, std::optional<std::string_view> typed = {});
    // Disarms with the reason in the message (and the audit log); the message.
    std::string disarm(std::string_view reason);
    bool armed() const;

    // The broker events the caller applies (the order thread keeps its picture and follows fates).
    void observe(const BrokerEvent& event);
    // The connection is gone: disarms, and refuses what is not yet sent. The message.
    std::string connection_lost(std::string_view why);
    // A new connection is live with its fresh picture: disarms (what was armed was the old one). The message.
    std::string connection_restored(const AppState& fresh);
    bool connection_live() const;

    // Readable while results are waiting (poll for POLLIN).
    Result<int> wait_fd();
    // The results so far, oldest first; also ends the closes whose fate is known.
    std::vector<DeskResult> take_results();

    const DeskLimits& limits() const { return limits_; }

    struct Shared;  // what the screen thread and the order thread share

    // What the hotkey means now, with every check but arming, the debounce and a close in flight.
    std::expected<DeskPlan, std::string> plan(const Hotkey& hotkey, const DeskContext& context) const;

private:
    std::optional<std::string> close_busy(const std::string& symbol, const AppState& state);
    // Hands the plan to the order thread; a hotkey's new order on a broker whose place_order only writes the
    // request (`place_answered_on_stream`) is sent from here instead, right away, with the same checks
    // against `state` (a hand-over to a sleeping thread cost as much as the rest of the path).
    PressOutcome dispatch(DeskPlan plan, std::string key, bool needs_arming, const AppState* state = nullptr);
    void send_now(std::uint64_t request, std::string key, const DeskPlan& plan, const AppState& state);
    PressOutcome refuse(std::string key, std::string meant, std::string why);
    void audit(std::string_view line);

    DeskLimits limits_;
    std::shared_ptr<Shared> shared_;
    Receiver<DeskResult> results_;
    struct Inbox;
    std::unique_ptr<Inbox> inbox_;  // the order thread's queue: requests, events, reconnects
    std::thread order_thread_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_press_;  // by key notation
    struct CloseInFlight {
        std::uint64_t request = 0;
        double planned = 0.0;   // the position the close was sized from
        bool unknown = false;   // sent without a fate to follow: busy while the position is still `planned`
    };
    std::unordered_map<std::string, CloseInFlight> closes_;  // by upper-case symbol
    std::uint64_t next_request_ = 1;
};

}  // namespace kestrix::tui
