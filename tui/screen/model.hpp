#pragma once
// ScreenModel: plain data of everything the trading terminal shows, filled by the program each frame from
// the account picture, the market state and the desk. The screen only draws it: it formats the numbers
// (prices to the tick rule, sizes, money) and sanitises every text, so the model carries raw values and the
// broker's texts as they came. An absent value (std::nullopt) is drawn as a dash, never as 0.
//
// Comparing two models (operator==) is how the screen knows that nothing changed and writes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::tui {

enum class ConnectionState : std::uint8_t { Connecting, Live, Reconnecting, Lost };

struct StatusLine {
    std::string broker;      // "DXtrade", "IBKR"
    std::string account_id;
    bool live = false;       // a LIVE (real money) account; false shows PAPER
    ConnectionState connection = ConnectionState::Connecting;
    // How long the connection has been in its current state (shown as "reconnecting 12s").
    std::optional<std::int64_t> connection_since_ms;
    std::optional<std::int64_t> last_event_age_ms;  // age of the last event from the broker
    std::optional<std::int64_t> quote_age_ms;       // age of the active symbol's quote
    std::optional<double> buying_power;
    std::optional<double> day_pnl;
    bool armed = false;      // ARMED (hotkeys send) or SAFE
    std::string ny_time;     // the New York wall clock, e.g. "09:31:07"
    bool operator==(const StatusLine&) const = default;
};

struct QuoteLine {
    std::string symbol;
    std::optional<double> bid;
    std::optional<double> bid_size;
    std::optional<double> ask;
    std::optional<double> ask_size;
    std::optional<double> last;
    std::optional<double> volume;
    std::optional<double> change;          // last minus the previous close
    std::optional<double> change_percent;  // the same in percent
    bool operator==(const QuoteLine&) const = default;
};

// One price level of the depth ladder.
struct LadderRow {
    double price = 0;
    double size = 0;
    std::string market_maker;            // empty when the feed names none
    // The remaining quantity of the user's own working orders at this price and side, when there are any.
    std::optional<double> own_quantity;
    bool operator==(const LadderRow&) const = default;
};

// Where a print went off relative to the quote at its time.
enum class PrintSide : std::uint8_t { AtBid, AtAsk, Between };

struct TapeRow {
    std::string time;  // the print's New York time, e.g. "09:31:07"
    double price = 0;
    double size = 0;
    PrintSide side = PrintSide::Between;
    bool operator==(const TapeRow&) const = default;
};

struct PositionRow {
    std::string symbol;
    double quantity = 0;                    // negative for a short position
    std::optional<double> average_cost;
    std::optional<double> last;
    std::optional<double> unrealized_pnl;   // from the live quote
    bool operator==(const PositionRow&) const = default;
};

struct OrderRow {
    std::string order_id;
    std::string symbol;
    std::string side;                  // "BUY" / "SELL"
    double quantity = 0;
    double filled = 0;
    std::string type;                  // "LMT", "MKT", "STP"
    std::optional<double> price;       // limit (or stop) price
    std::string time_in_force;         // "DAY", "GTC"
    std::string status;                // the broker's status text
    bool operator==(const OrderRow&) const = default;
};

enum class MessageKind : std::uint8_t { Info, Fill, Reject, Refusal };

struct MessageLine {
    std::string text;
    MessageKind kind = MessageKind::Info;
    bool operator==(const MessageLine&) const = default;
};

// One hotkey binding as the bar shows it: "Alt+1 SELL 1 AAPL LMT 189.36 DAY", or the reason it would not send.
struct HotkeyEntry {
    std::string key;       // the key's notation, "Alt+1"
    std::string preview;   // the exact order it would send now, or why it would be refused
    bool refused = false;  // pressing it now would be refused (preview then says why)
    bool operator==(const HotkeyEntry&) const = default;
};

// The line open after `/` (symbol) or `:` (command).
struct InputLine {
    std::string prompt;  // "/" or ":"
    std::string text;    // typed so far
    bool operator==(const InputLine&) const = default;
};

enum class Panel : std::uint8_t { Ladder, Tape, Positions, Orders };

struct ScreenModel {
    StatusLine status;
    QuoteLine quote;
    std::vector<LadderRow> bids;  // best (highest) first
    std::vector<LadderRow> asks;  // best (lowest) first
    std::vector<TapeRow> tape;    // newest first
    std::vector<PositionRow> positions;
    std::vector<OrderRow> orders;                // working orders
    std::optional<std::size_t> selected_order;   // index into `orders`
    MessageLine message;
    std::vector<HotkeyEntry> hotkeys;
    std::optional<InputLine> input;
    std::optional<std::string> question;  // e.g. "type yes to flatten"; shown with the input line's text
    Panel focus = Panel::Ladder;
    bool help = false;                    // the help overlay over the panels
    bool operator==(const ScreenModel&) const = default;
};

}  // namespace kestrix::tui
