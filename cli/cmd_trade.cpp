// buy, sell, cancel and close: show what will be sent, confirm, hand it to the trading service (which checks
// the live-account guard right before it sends once), then follow the stream for what became of it.
//
// Exit statuses: 0 accepted or filled (or a dry run shown); 1 rejected, refused, failed or no answer in time;
// 2 nothing sent for want of a confirmation.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/stream.hpp"
#include "cli/symbol_case.hpp"
#include "cli/trade.hpp"
#include "core/domain/json_codec.hpp"
#include "core/domain/records_json.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {
namespace {

using Json = nlohmann::ordered_json;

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

// The service for one command. The command's asking side is looked at right before the guard: a command
// that has gone (or may have given up) is sent nothing.
TradingService trading_for(const BrokerConnection& broker, Output io) {
    AskerGone gone;
    if (io.asker != nullptr) gone = [asker = io.asker] { return asker->gone(); };
    return TradingService(broker.state, *broker.handle, std::move(gone));
}

// Why nothing was sent. `symbol` and `confirmed` name the position a close was planned from.
void print_not_sent(const NotSent& refusal, std::string_view symbol, double confirmed, Output io) {
    switch (refusal.why) {
        case NotSent::Why::AskerGone:
            io.err << fmt::format("Not sent: {}\n", refusal.words);
            break;
        case NotSent::Why::Guard:
            io.err << fmt::format("Not sent: {}\n", escape_control(refusal.error->to_string()));
            break;
        case NotSent::Why::PositionUnreadable:
            io.err << fmt::format("Not sent: cannot read the position in {} before sending: {}\n",
                                  escape_control(symbol), escape_control(refusal.error->to_string()));
            break;
        case NotSent::Why::PositionGone:
            io.err << fmt::format("Not sent: the position in {} is gone\n", escape_control(symbol));
            break;
        case NotSent::Why::PositionChanged:
            io.err << fmt::format("Not sent: the position in {} is now {}, not the {} shown\n", escape_control(symbol),
                                  shortest_number(refusal.held_now), shortest_number(confirmed));
            break;
    }
}

// Prints the fate of an order that was followed.
int report_fate(const std::string& id, const OrderFate& fate, double wait_seconds, Output io, bool json, Json& doc) {
    std::string line = fate_line(id, fate, wait_seconds);
    static constexpr const char* names[] = {"NO_ANSWER", "WORKING", "FILLED", "REJECTED", "ENDED"};
    doc["orderId"] = id;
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
    return fmt::format("{} {} {}", side_text(order.side), shortest_number(order.quantity), escape_control(order.symbol));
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

// What became of an order handed to the service: refused, unknown, failed, or acknowledged and followed.
int follow_sent_order(StartedStream& stream, const Attempt<OrderAck>& attempt, const OrderRequest& order,
                      double confirmed, double wait_seconds, Output io, bool json, Json& doc) {
    if (const NotSent* refusal = attempt.not_sent()) {
        print_not_sent(*refusal, order.symbol, confirmed, io);
        return 1;
    }
    if (attempt.outcome_unknown())
        return outcome_unknown(attempt.reply().error(), "order " + order_name(order), "orders", io, json, doc);
    const Result<OrderAck>& ack = attempt.reply();
    if (!ack) {
        io.err << fmt::format("Order failed: {}\n", escape_control(ack.error().to_string()));
        return 1;
    }
    if (!ack->id()) {
        io.err << fmt::format("Order sent, but the reply names no order id: {}\n"
                              "Check `kestrix-cli orders` before sending it again\n",
                              escape_control(ack->reply));
        return 1;
    }
    OrderWatch watch(*ack);
    return report_fate(watch.id(), follow_order(stream.events, watch, wait_of(wait_seconds)), wait_seconds, io,
                       json, doc);
}

std::string price_text(const std::optional<double>& limit, const std::optional<double>& stop) {
    std::string out;
    if (stop) out += fmt::format(" stop {}", shortest_number(*stop));
    if (limit) out += fmt::format(" limit {}", shortest_number(*limit));
    return out;
}

}  // namespace

int cmd_order(BrokerConnection& broker, const OrderArgs& args, Output io, const Timings&) {
    const OrderRequest order{.symbol = ascii_upper(args.symbol),
                             .side = args.side,
                             .quantity = args.quantity,
                             .order_type = order_type_for(args.limit.has_value(), args.stop.has_value()),
                             .limit_price = args.limit,
                             .stop_price = args.stop,
                             .time_in_force = args.tif,
                             .position_effect = std::nullopt,
                             .instrument_id = std::nullopt};
    const TradingService trading = trading_for(broker, io);
    std::optional<Account> account = trading.account();

    // 1. What will be sent.
    io.err << fmt::format("Order:   {} {} {} {}{} {}\nAccount: {}\n", side_text(order.side),
                          shortest_number(order.quantity), escape_control(order.symbol),
                          order_type_text(order.order_type), price_text(args.limit, args.stop),
                          time_in_force_text(order.time_in_force), account_text(account));
    Json doc = Json::object();
    doc["side"] = std::string(side_text(order.side));
    doc["symbol"] = order.symbol;
    doc["quantity"] = order.quantity;
    doc["type"] = std::string(order_type_text(order.order_type));
    if (args.limit) doc["limitPrice"] = *args.limit;
    if (args.stop) doc["stopPrice"] = *args.stop;
    doc["timeInForce"] = std::string(time_in_force_text(order.time_in_force));
    put_account(doc, account);
    doc["dryRun"] = args.dry_run;

    // 2. A dry run asks the broker what it thinks and stops there.
    if (args.dry_run) {
        Result<std::string> preview = broker.handle->preview_order(order);
        if (!preview) {
            io.err << fmt::format("Pre-check failed: {}\n", escape_control(preview.error().to_string()));
            return 1;
        }
        doc["preview"] = *preview;
        if (args.json) print_json(io, doc);
        else io.out << fmt::format("Dry run: {}\nNo order sent.\n", escape_control(*preview));
        return 0;
    }

    // 3. Confirmation; the stream runs before the order goes out, so that no update about it can be missed.
    if (auto refused = confirmation_refused(io, args.yes)) return *refused;
    std::optional<StartedStream> stream = start_stream_and_drain(broker, io);
    if (!stream) return 1;
    return follow_sent_order(*stream, trading.place(order), order, 0.0, args.wait_seconds, io, args.json, doc);
}

int cmd_cancel(BrokerConnection& broker, const CancelArgs& args, Output io, const Timings&) {
    const TradingService trading = trading_for(broker, io);
    std::optional<Account> account = trading.account();
    io.err << fmt::format("Cancel:  order {}\nAccount: {}\n", escape_control(args.order_id), account_text(account));
    Json doc = Json::object();
    doc["orderId"] = args.order_id;
    put_account(doc, account);
    if (auto refused = confirmation_refused(io, args.yes)) return *refused;

    std::optional<StartedStream> stream = start_stream_and_drain(broker, io);
    if (!stream) return 1;
    Attempt<std::string> attempt = trading.cancel(args.order_id);
    if (const NotSent* refusal = attempt.not_sent()) {
        print_not_sent(*refusal, "", 0.0, io);
        return 1;
    }
    if (attempt.outcome_unknown())
        return outcome_unknown(attempt.reply().error(), "the cancel of order " + escape_control(args.order_id),
                               "orders", io, args.json, doc);
    if (!attempt.reply()) {
        io.err << fmt::format("Cancel failed: {}\n", escape_control(attempt.reply().error().to_string()));
        return 1;
    }
    // The broker took the cancel; its confirmation on the stream is awaited but not required.
    OrderWatch watch(args.order_id);
    const OrderFate& fate = await_final(stream->events, watch, wait_of(args.wait_seconds));
    std::string status = fate.order ? fate.order->status.value_or("") : "";
    bool confirmed = fate.kind == OrderFate::Kind::Ended;
    doc["result"] = confirmed ? "CANCELED" : "CANCEL_SENT";
    if (fate.order) doc["order"] = to_json_value(*fate.order);
    if (args.json) {
        print_json(io, doc);
    } else if (confirmed) {
        io.out << fmt::format("Order {} {}\n", escape_control(args.order_id), escape_control(status));
    } else {
        io.out << fmt::format("Cancel of order {} sent; not confirmed within {} s, check `kestrix-cli orders`\n",
                              escape_control(args.order_id), shortest_number(args.wait_seconds));
    }
    // A fill that beat the cancel is not a cancelled order.
    return fate.kind == OrderFate::Kind::Filled || fate.kind == OrderFate::Kind::Rejected ? 1 : 0;
}

int cmd_close(BrokerConnection& broker, const CloseArgs& args, Output io, const Timings&) {
    const std::string symbol = ascii_upper(args.symbol);
    const TradingService trading = trading_for(broker, io);
    auto planned = trading.plan_close(symbol, args.quantity ? CloseAmount::part(*args.quantity) : CloseAmount::whole());
    if (!planned) {
        const CloseRefusal& refusal = planned.error();
        if (refusal.why == CloseRefusal::Why::MoreThanHeld)
            io.err << fmt::format("Cannot close {} of {}: the position is {}\n", shortest_number(refusal.quantity),
                                  escape_control(symbol), shortest_number(refusal.held));
        else
            io.err << fmt::format("No open position in {}\n", escape_control(symbol));
        return 1;
    }
    const ClosePlan& plan = *planned;
    std::optional<Account> account = trading.account();
    io.err << fmt::format("Close:   {} {} {} MARKET ({} of a position of {})\nAccount: {}\n", side_text(plan.side),
                          shortest_number(plan.quantity), escape_control(symbol), plan.whole ? "all" : "part",
                          shortest_number(plan.held()), account_text(account));
    Json doc = Json::object();
    doc["symbol"] = symbol;
    doc["side"] = std::string(side_text(plan.side));
    doc["quantity"] = plan.quantity;
    doc["position"] = plan.position;
    doc["whole"] = plan.whole;
    put_account(doc, account);
    if (auto refused = confirmation_refused(io, args.yes)) return *refused;

    std::optional<StartedStream> stream = start_stream_and_drain(broker, io);
    if (!stream) return 1;
    // An opposite order of exactly the quantity shown and confirmed, sent only while the position is still
    // the one shown.
    if (!plan.by_position_code)
        return follow_sent_order(*stream, trading.close(plan), plan.order(), plan.position, args.wait_seconds, io,
                                 args.json, doc);

    // The broker's own close, sized by the broker from the position it holds.
    Attempt<OrderAck> attempt = trading.close(plan);
    if (const NotSent* refusal = attempt.not_sent()) {
        print_not_sent(*refusal, symbol, plan.position, io);
        return 1;
    }
    if (attempt.outcome_unknown())
        return outcome_unknown(attempt.reply().error(), "the close of " + escape_control(symbol), "positions", io,
                               args.json, doc);
    const Result<OrderAck>& ack = attempt.reply();
    if (!ack) {
        io.err << fmt::format("Close failed: {}\n", escape_control(ack.error().to_string()));
        return 1;
    }
    // A close carried out as an order: follow that order.
    if (ack->id()) {
        OrderWatch watch(*ack->id());
        return report_fate(watch.id(), follow_order(stream->events, watch, wait_of(args.wait_seconds)),
                           args.wait_seconds, io, args.json, doc);
    }
    // Otherwise the position leaves the position list.
    bool gone = await_position_gone(stream->events, symbol, wait_of(args.wait_seconds));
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
