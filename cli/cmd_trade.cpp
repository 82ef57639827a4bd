// buy, sell, cancel and close: show what will be sent, confirm, check the live-account guard, send once,
// then follow the stream for what became of it.
//
// Exit statuses: 0 accepted or filled (or a dry run shown); 1 rejected, refused, failed or no answer in time;
// 2 nothing sent for want of a confirmation.
#include <chrono>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "core/records_json.hpp"
#include "core/text.hpp"
#include "cli/stream.hpp"
#include "cli/symbol_case.hpp"
#include "cli/trade.hpp"

namespace kestrix::cli {
namespace {

using Json = nlohmann::ordered_json;

// After a WORKING state arrives, how long a further update (usually the fill of a marketable order) is
// awaited before the order is reported as working.
constexpr std::chrono::milliseconds working_settle{1000};

std::chrono::milliseconds wait_of(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

void print_json(Output io, const Json& doc) { io.out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n"; }

void put_account(Json& doc, const std::optional<Account>& account) {
    if (account) doc["account"] = account->id;
    doc["accountType"] = std::string(paper_or_live(account));
}

std::string account_text(const std::optional<Account>& account) {
    return fmt::format("{} ({})", account ? escape_control(account->id) : std::string("unknown"), paper_or_live(account));
}

// The confirmation step shared by the three commands: nullopt to go on, else the exit status.
std::optional<int> confirmation_refused(Output io, bool yes) {
    switch (confirm(io, yes)) {
        case Confirmation::Confirmed:
            return std::nullopt;
        case Confirmation::NoTerminal:
            io.err << refusal_without_confirmation;
            return 2;
        case Confirmation::Declined:
            io.err << "Nothing sent.\n";
            return 2;
    }
    return 2;
}

// The guard right before sending; false (with the refusal printed) when it refuses. The command's asking
// side is looked at here too: a command that has gone (or may have given up) is sent nothing.
bool guard_allows(const BrokerSession& session, Output io) {
    if (io.asker != nullptr) {
        if (std::optional<std::string> gone = io.asker->gone()) {
            io.err << fmt::format("Not sent: {}\n", *gone);
            return false;
        }
    }
    Status guard = guard_before_sending(session.state, *session.handle);
    if (guard) return true;
    io.err << fmt::format("Not sent: {}\n", escape_control(guard.error().to_string()));
    return false;
}

// Follows one order until it is final, or working and settled, or the wait is over; prints its fate.
int follow_order(EventReceiver& events, OrderWatch& watch, double wait_seconds, Output io, bool json, Json& doc) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait_of(wait_seconds);
    auto until = deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        bool final = false, settling = false;
        WaitEnd end = deadline_wait(events, left, [&](BrokerEvent& event) {
            bool was_pending = watch.fate().kind == OrderFate::Kind::Pending;
            final = watch.take(event);
            settling = was_pending && watch.fate().kind != OrderFate::Kind::Pending;
            return final || settling ? WaitStep::Finish : WaitStep::Continue;
        });
        if (final || end != WaitEnd::Finished) break;
        // Working (or rejected, reason still to come): give the update that is on its way a moment.
        until = std::min(deadline, Clock::now() + working_settle);
    }
    const OrderFate& fate = watch.fate();
    std::string line = fate_line(watch.id(), fate, wait_seconds);
    static constexpr const char* names[] = {"NO_ANSWER", "WORKING", "FILLED", "REJECTED", "ENDED"};
    doc["orderId"] = watch.id();
    doc["result"] = names[static_cast<int>(fate.kind)];
    if (fate.order) doc["order"] = to_json_value(*fate.order);
    if (fate.kind == OrderFate::Kind::Rejected) doc["reason"] = fate.reason.empty() ? "no reason given" : fate.reason;
    bool ok = fate.kind == OrderFate::Kind::Working || fate.kind == OrderFate::Kind::Filled;
    if (fate.kind == OrderFate::Kind::Pending) io.err << line;
    else if (!json) io.out << line;
    if (json) print_json(io, doc);
    return ok ? 0 : 1;
}

// The order as it can be named before the broker has given it an id: "BUY 10 AAPL".
std::string order_name(const OrderRequest& order) {
    return fmt::format("{} {} {}", order.side, shortest_number(order.quantity), escape_control(order.symbol));
}

// A request that may have reached the broker got no answer: its outcome is unknown, neither a failure
// (it may have been carried out) nor a success. `what` names it ("order BUY 10 AAPL"), `check` the listing
// that shows its fate. Exit status 1.
int outcome_unknown(const Error& error, std::string_view what, std::string_view check, Output io, bool json,
                    Json& doc) {
    io.err << fmt::format("No answer for {}: {}; check `kestrix-cli {}` before sending it again\n", what,
                          escape_control(error.message()), check);
    doc["result"] = "NO_ANSWER";
    if (json) print_json(io, doc);
    return 1;
}

// Sends one order (already shown and confirmed) and follows it.
// `still_valid`, when given, is asked right before the guard whether the order may still go out (it prints
// why not).
int send_and_follow(BrokerSession& session, const OrderRequest& order, double wait_seconds, Output io, bool json,
                    Json& doc, const std::function<bool()>& still_valid = {}) {
    // The stream runs before the order goes out, so that no update about it can be missed.
    std::optional<StartedStream> stream = start_stream_and_drain(session, io);
    if (!stream) return 1;
    if (still_valid && !still_valid()) return 1;
    if (!guard_allows(session, io)) return 1;
    Result<std::string> reply = session.handle->place_order(order);
    if (!reply && reply.error().outcome_unknown())
        return outcome_unknown(reply.error(), "order " + order_name(order), "orders", io, json, doc);
    if (!reply) {
        io.err << fmt::format("Order failed: {}\n", escape_control(reply.error().to_string()));
        return 1;
    }
    std::optional<std::string> id = order_id_from_reply(*reply);
    if (!id) {
        io.err << fmt::format("Order sent, but the reply names no order id: {}\n"
                              "Check `kestrix-cli orders` before sending it again\n",
                              escape_control(*reply));
        return 1;
    }
    // DXtrade's reply carries both ids; either may name the order in later updates.
    std::optional<std::string> other;
    auto parsed = parse_json(*reply);
    if (parsed && parsed->root().is_object() && parsed->root().contains("orderId")) {
        const auto& v = parsed->root()["orderId"];
        if (v.is_string()) other = v.get<std::string>();
        else if (v.is_number_integer()) other = v.dump();
    }
    OrderWatch watch(*id, other);
    return follow_order(stream->events, watch, wait_seconds, io, json, doc);
}

std::string price_text(const std::optional<double>& limit, const std::optional<double>& stop) {
    std::string out;
    if (stop) out += fmt::format(" stop {}", shortest_number(*stop));
    if (limit) out += fmt::format(" limit {}", shortest_number(*limit));
    return out;
}

}  // namespace

int cmd_order(BrokerSession& session, const OrderArgs& args, Output io, const Timings&) {
    std::string symbol = ascii_upper(args.symbol);
    std::string type = order_type_for(args.limit, args.stop);
    std::optional<Account> account = order_account(session.state, *session.handle);

    // 1. What will be sent.
    io.err << fmt::format("Order:   {} {} {} {}{} {}\nAccount: {}\n", args.side, shortest_number(args.quantity),
                          escape_control(symbol), type, price_text(args.limit, args.stop), args.tif,
                          account_text(account));
    Json doc = Json::object();
    doc["side"] = args.side;
    doc["symbol"] = symbol;
    doc["quantity"] = args.quantity;
    doc["type"] = type;
    if (args.limit) doc["limitPrice"] = *args.limit;
    if (args.stop) doc["stopPrice"] = *args.stop;
    doc["timeInForce"] = args.tif;
    put_account(doc, account);
    doc["dryRun"] = args.dry_run;

    // 2. A dry run asks the broker what it thinks and stops there.
    OrderRequest order{.symbol = symbol,
                       .side = args.side,
                       .quantity = args.quantity,
                       .order_type = type,
                       .limit_price = args.limit,
                       .stop_price = args.stop,
                       .time_in_force = args.tif,
                       .position_effect = std::nullopt,
                       .instrument_id = std::nullopt};
    if (args.dry_run) {
        Result<std::string> preview = session.handle->preview_order(order);
        if (!preview) {
            io.err << fmt::format("Pre-check failed: {}\n", escape_control(preview.error().to_string()));
            return 1;
        }
        doc["preview"] = *preview;
        if (args.json) print_json(io, doc);
        else io.out << fmt::format("Dry run: {}\nNo order sent.\n", escape_control(*preview));
        return 0;
    }

    // 3. Confirmation, then the guard and the order.
    if (auto refused = confirmation_refused(io, args.yes)) return *refused;
    return send_and_follow(session, order, args.wait_seconds, io, args.json, doc);
}

int cmd_cancel(BrokerSession& session, const CancelArgs& args, Output io, const Timings&) {
    std::optional<Account> account = order_account(session.state, *session.handle);
    io.err << fmt::format("Cancel:  order {}\nAccount: {}\n", escape_control(args.order_id), account_text(account));
    Json doc = Json::object();
    doc["orderId"] = args.order_id;
    put_account(doc, account);
    if (auto refused = confirmation_refused(io, args.yes)) return *refused;

    std::optional<StartedStream> stream = start_stream_and_drain(session, io);
    if (!stream) return 1;
    if (!guard_allows(session, io)) return 1;
    Result<std::string> reply = session.handle->cancel_order(account ? account->id : std::string(), args.order_id);
    if (!reply && reply.error().outcome_unknown())
        return outcome_unknown(reply.error(), "the cancel of order " + escape_control(args.order_id), "orders", io,
                               args.json, doc);
    if (!reply) {
        io.err << fmt::format("Cancel failed: {}\n", escape_control(reply.error().to_string()));
        return 1;
    }
    // The broker took the cancel; its confirmation on the stream is awaited but not required.
    OrderWatch watch(args.order_id);
    deadline_wait(stream->events, wait_of(args.wait_seconds),
                  [&](BrokerEvent& event) { return watch.take(event) ? WaitStep::Finish : WaitStep::Continue; });
    std::string status = watch.fate().order ? watch.fate().order->status.value_or("") : "";
    bool confirmed = watch.fate().kind == OrderFate::Kind::Ended;
    doc["result"] = confirmed ? "CANCELED" : "CANCEL_SENT";
    if (watch.fate().order) doc["order"] = to_json_value(*watch.fate().order);
    if (args.json) {
        print_json(io, doc);
    } else if (confirmed) {
        io.out << fmt::format("Order {} {}\n", escape_control(args.order_id), escape_control(status));
    } else {
        io.out << fmt::format("Cancel of order {} sent; not confirmed within {} s, check `kestrix-cli orders`\n",
                              escape_control(args.order_id), shortest_number(args.wait_seconds));
    }
    // A fill that beat the cancel is not a cancelled order.
    return watch.fate().kind == OrderFate::Kind::Filled || watch.fate().kind == OrderFate::Kind::Rejected ? 1 : 0;
}

namespace {

// The open position in `symbol` of a list of positions (the last one listed); nullptr when none is open.
const Position* open_position(const std::vector<Position>& positions, const std::string& symbol) {
    const Position* found = nullptr;
    for (const Position& p : positions)
        if (p.symbol && ascii_iequal(*p.symbol, symbol) && p.quantity && *p.quantity != 0.0) found = &p;
    return found;
}

// The signed quantity held in `symbol`; nullopt when no position in it is open.
std::optional<double> held_in(const std::vector<Position>& positions, const std::string& symbol) {
    const Position* p = open_position(positions, symbol);
    return p ? p->quantity : std::nullopt;
}

// Right before a close goes out as an order of the shown quantity: the position read afresh from a broker
// that answers position requests (Interactive Brokers; a warm session's picture may lag the account), else
// the picture the account's live stream keeps. Refuses (printed, false) when it is not the position the
// user confirmed: another size or side, or gone.
bool position_unchanged(const BrokerSession& session, const std::string& symbol, double confirmed, Output io) {
    std::optional<double> now;
    if (session.handle->broker_name() == "ibkr") {
        Result<std::vector<Position>> fresh = session.handle->get_positions();
        if (!fresh) {
            io.err << fmt::format("Not sent: cannot read the position in {} before sending: {}\n",
                                  escape_control(symbol), escape_control(fresh.error().to_string()));
            return false;
        }
        now = held_in(*fresh, symbol);
    } else {
        now = held_in(session.state.positions(), symbol);
    }
    if (now == confirmed) return true;
    if (!now)
        io.err << fmt::format("Not sent: the position in {} is gone\n", escape_control(symbol));
    else
        io.err << fmt::format("Not sent: the position in {} is now {}, not the {} shown\n", escape_control(symbol),
                              shortest_number(*now), shortest_number(confirmed));
    return false;
}

}  // namespace

int cmd_close(BrokerSession& session, const CloseArgs& args, Output io, const Timings&) {
    std::string symbol = ascii_upper(args.symbol);
    const Position* record = open_position(session.state.positions(), symbol);
    if (!record) {
        io.err << fmt::format("No open position in {}\n", escape_control(symbol));
        return 1;
    }
    const double position = *record->quantity;
    const std::optional<std::string> code =
        record->positionKey ? record->positionKey->positionCode : std::nullopt;
    double held = std::fabs(position);
    std::string side = position > 0 ? "SELL" : "BUY";
    double quantity = args.quantity.value_or(held);
    if (quantity > held) {
        io.err << fmt::format("Cannot close {} of {}: the position is {}\n", shortest_number(quantity),
                              escape_control(symbol), shortest_number(held));
        return 1;
    }
    bool whole = quantity == held;
    std::optional<Account> account = order_account(session.state, *session.handle);
    io.err << fmt::format("Close:   {} {} {} MARKET ({} of a position of {})\nAccount: {}\n", side,
                          shortest_number(quantity), escape_control(symbol), whole ? "all" : "part",
                          shortest_number(held), account_text(account));
    Json doc = Json::object();
    doc["symbol"] = symbol;
    doc["side"] = side;
    doc["quantity"] = quantity;
    doc["position"] = position;
    doc["whole"] = whole;
    put_account(doc, account);
    if (auto refused = confirmation_refused(io, args.yes)) return *refused;

    // The whole position through the broker's own close when the position has a code there: the broker
    // sizes it from the position it holds. Everything else is an opposite order of exactly the quantity
    // shown and confirmed, sent only while the position is still the one shown.
    bool broker_close = whole && code && session.handle->broker_name() != "ibkr";
    if (!broker_close) {
        OrderRequest order{.symbol = symbol,
                           .side = side,
                           .quantity = quantity,
                           .order_type = "MARKET",
                           .limit_price = std::nullopt,
                           .stop_price = std::nullopt,
                           .time_in_force = "DAY",
                           .position_effect = "CLOSING",
                           .instrument_id = std::nullopt};
        return send_and_follow(session, order, args.wait_seconds, io, args.json, doc,
                               [&] { return position_unchanged(session, symbol, position, io); });
    }

    std::optional<StartedStream> stream = start_stream_and_drain(session, io);
    if (!stream) return 1;
    if (!guard_allows(session, io)) return 1;
    Result<std::string> reply = session.handle->close_position(*code, symbol);
    if (!reply && reply.error().outcome_unknown())
        return outcome_unknown(reply.error(), "the close of " + escape_control(symbol), "positions", io, args.json,
                               doc);
    if (!reply) {
        io.err << fmt::format("Close failed: {}\n", escape_control(reply.error().to_string()));
        return 1;
    }
    // A close carried out as an order: follow that order.
    std::optional<std::string> id = order_id_from_reply(*reply);
    if (id) {
        OrderWatch watch(*id);
        return follow_order(stream->events, watch, args.wait_seconds, io, args.json, doc);
    }
    // Otherwise the position leaves the position list.
    bool gone = false;
    deadline_wait(stream->events, wait_of(args.wait_seconds), [&](BrokerEvent& event) {
        const auto* positions = std::get_if<event::Positions>(&event);
        if (!positions) return WaitStep::Continue;
        gone = !held_in(positions->positions, symbol);
        return gone ? WaitStep::Finish : WaitStep::Continue;
    });
    doc["result"] = gone ? "CLOSED" : "NO_ANSWER";
    if (args.json) print_json(io, doc);
    if (gone) {
        if (!args.json) io.out << fmt::format("Position in {} closed\n", escape_control(symbol));
        return 0;
    }
    io.err << fmt::format("No answer for the close of {} within {} s; check `kestrix-cli positions` before "
                          "sending it again\n",
                          escape_control(symbol), shortest_number(args.wait_seconds));
    return 1;
}

}  // namespace kestrix::cli
