#pragma once
// The parsed command line: program options and the one subcommand with its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/domain/order.hpp"

namespace kestrix::cli {

// `json`: the result as one JSON document on standard output (cli/json_reports.hpp) instead of the text.
struct StatusArgs {
    bool json = false;
};
struct PositionsArgs {
    bool json = false;
};
struct OrdersArgs {
    bool json = false;
    bool ids = false;  // a first column with the id `cancel` takes
};
struct AccountsArgs {
    bool json = false;
};
struct ProbeHistoryArgs {};

struct OrderHistoryArgs {
    std::optional<std::string> account;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string output = "table";
};

struct LookupArgs {
    std::vector<std::string> symbols;  // one or more, as typed
    bool json = false;
};

struct LocateDestinationsArgs {
    bool json = false;
};
struct LocateListArgs {
    bool json = false;
};
struct LocateRequestArgs {
    std::string symbol;
    std::int64_t quantity = 0;  // any signed 64-bit value; the command itself rejects 0 and negatives
    std::optional<std::string> destination;
    bool json = false;
};
struct LocateAcceptArgs {
    std::string locate_id;
};
struct LocateDeclineArgs {
    std::string locate_id;
};

// The locate actions, in their help order.
using LocateAction = std::variant<LocateDestinationsArgs, LocateListArgs, LocateRequestArgs, LocateAcceptArgs,
                                  LocateDeclineArgs>;

struct LocateArgs {
    LocateAction action;
};

// buy / sell. The order type follows from the prices: none MARKET, limit LIMIT, stop STOP_MARKET, both
// STOP_LIMIT.
struct OrderArgs {
    Side side = Side::Buy;
    std::string symbol;          // as typed
    double quantity = 0.0;       // positive and finite
    std::optional<double> limit; // positive and finite
    std::optional<double> stop;  // positive and finite
    TimeInForce tif = TimeInForce::Day;
    bool yes = false;
    bool dry_run = false;
    double wait_seconds = 10.0;
    bool json = false;
};

struct CancelArgs {
    std::string order_id;
    bool yes = false;
    double wait_seconds = 10.0;
    bool json = false;
};

struct CloseArgs {
    std::string symbol;               // as typed
    std::optional<double> quantity;   // absent: the whole position
    bool yes = false;
    double wait_seconds = 10.0;
    bool json = false;
};

struct QuoteArgs {
    std::vector<std::string> symbols;  // one or more, as typed
    double wait_seconds = 5.0;
    bool json = false;
};

// watch: market data as it comes until interrupted, `duration_seconds` passed or `count` updates printed.
struct WatchArgs {
    std::vector<std::string> symbols;  // one or more, as typed
    bool depth = false;                // the book too
    bool trades = false;               // the tape too
    bool json = false;                 // one JSON object per line
    std::optional<double> duration_seconds;  // positive and finite
    std::optional<std::int64_t> count;       // positive
};

// events: the account's stream as it happens until interrupted or `duration_seconds` passed.
struct EventsArgs {
    bool json = false;
    std::optional<double> duration_seconds;
};

// The subcommands, in their help order.
using Command = std::variant<StatusArgs, PositionsArgs, OrdersArgs, AccountsArgs, ProbeHistoryArgs,
                             OrderHistoryArgs, LookupArgs, LocateArgs, OrderArgs, CancelArgs, CloseArgs, QuoteArgs,
                             WatchArgs, EventsArgs>;

// `session start|status|stop`: the background session itself, not a command it serves.
struct SessionArgs {
    enum class Action { Start, Status, Stop };
    Action action = Action::Status;
    bool foreground = false;  // start: stay attached to the terminal
    bool json = false;        // status: one JSON document
};

// `doctor`: checks the set-up; never trades, logs in only with `login`.
struct DoctorArgs {
    bool json = false;   // one JSON document instead of one line per check
    bool login = false;  // also log in to the DXtrade platform with the stored credentials
};

// `tui [SYMBOL]`: the full-screen trading terminal, a program of its own (kestrix-tui) that this one
// executes with the same command line.
struct TuiArgs {
    std::optional<std::string> symbol;  // the active symbol at start, as typed
};

struct Cli {
    std::optional<std::string> config;  // -c/--config, taken literally
    std::optional<std::string> broker;  // -b/--broker, exactly as typed
    Command command;                    // meaningless when `session` is set
    bool no_session = false;            // --no-session: always connect for this command alone
    std::optional<SessionArgs> session{};
    std::vector<std::string> args{};    // the command line as given, without the program name
    std::optional<DoctorArgs> doctor{}; // set: `doctor`, and `command` is meaningless
    std::optional<TuiArgs> tui{};       // set: `tui`, and `command` is meaningless
};

}  // namespace kestrix::cli
