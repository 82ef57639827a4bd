// order-history: the orders of a New York date range, collected from the event stream after the history
// request, written as a table, CSV or JSON. probe-history: a diagnostic dump of today's history messages.
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/history_export.hpp"
#include "cli/process_end.hpp"
#include "cli/stream.hpp"
#include "core/domain/records_json.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli {
namespace {

// 00:00:00 in New York of the local calendar date of `now` (a midnight New York never skips).
std::optional<std::int64_t> today_midnight_et(std::int64_t now) {
    auto today = parse_date_ymd(format_local(now, "%Y-%m-%d"));
    if (!today) return std::nullopt;
    return new_york_day_start(*today);
}

struct Range {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The instants of the range, or the message to print when a date is unusable.
std::expected<Range, std::string> history_range(const OrderHistoryArgs& args, std::int64_t now) {
    Range range;
    if (!args.from) {
        auto midnight = today_midnight_et(now);
        if (!midnight) return std::unexpected(std::string("failed to compute midnight ET\n"));
        range.from = *midnight;
    } else {
        auto date = parse_date_ymd(*args.from);
        if (!date)
            return std::unexpected(fmt::format("Invalid date '{}': {} (expected YYYY-MM-DD)\n",
                                                       escape_control(*args.from), escape_control(date.error())));
        auto start = new_york_day_start(*date);
        if (!start) return std::unexpected(fmt::format("Failed to convert date '{}' to ET\n", escape_control(*args.from)));
        range.from = *start;
    }
    if (!args.to) {
        range.to = now;
    } else {
        auto date = parse_date_ymd(*args.to);
        if (!date) return std::unexpected(fmt::format("Invalid date '{}': {}\n", escape_control(*args.to),
                                                            escape_control(date.error())));
        range.to = new_york_day_end(*date).value_or(now);
    }
    return range;
}

// Says on standard error when the stream ended with an error: what was collected may be only part of the
// history. True when it did.
bool report_stream_failure(const StartedStream& stream, Output io) {
    auto failure = stream.failure();
    if (!failure) return false;
    io.err << fmt::format("Order history may be incomplete: {}\n", escape_control(failure->message()));
    return true;
}

}  // namespace

int cmd_order_history(BrokerConnection& broker, const OrderHistoryArgs& args, Output io, const Timings& timings) {
    // 1. Account switch, when asked for.
    if (args.account) {
        if (auto switched = broker.handle->switch_account(*args.account); !switched) {
            io.err << fmt::format("Failed to switch to account {}: {}\n", escape_control(*args.account),
                                  escape_control(switched.error().to_string()));
            return 1;
        }
        io.err << fmt::format("Switched to account {}\n", escape_control(*args.account));
    }

    // 2.-5. The range in New York days; a start after the end is passed on unchanged.
    const std::int64_t now = now_epoch_ms();
    auto range = history_range(args, now);
    if (!range) {
        io.err << range.error();
        return 1;
    }
    io.err << fmt::format("Requesting order history: {} to {} (ET)\n", format_utc_instant(range->from),
                          format_utc_instant(range->to));

    // 6.-7. The orders come back on the stream, so it must run before the request goes out.
    auto stream = start_stream_and_drain(broker, io);
    if (!stream) return 1;
    if (auto sent = broker.handle->request_order_history(range->from, range->to); !sent) {
        io.err << fmt::format("Request failed: {}\n", escape_control(sent.error().to_string()));
        return 1;
    }

    // 8. Collect for the whole wait: the history may come in several messages.
    std::vector<Order> collected;
    deadline_wait(stream->events, timings.order_history_wait, [&](BrokerEvent& event) {
        if (auto* orders = std::get_if<event::Orders>(&event)) {
            // A year of history comes as one message: its list is taken over whole rather than moved order
            // by order into a second array of the same size.
            if (collected.empty())
                collected = std::move(orders->orders);
            else
                collected.insert(collected.end(), std::make_move_iterator(orders->orders.begin()),
                                 std::make_move_iterator(orders->orders.end()));
        }
        return WaitStep::Continue;
    });
    // A stream that broke (not one the server closed) may have lost orders: what arrived is still written,
    // but the command fails.
    const int status = report_stream_failure(*stream, io) ? 1 : 0;

    // 9.-12.
    if (collected.empty()) {
        if (status == 0) io.err << "No orders found for the specified date range.\n";
        return status;
    }
    auto sorted = sorted_by_time_key(collected);
    io.err << fmt::format("{} orders found.\n", sorted.size());
    int written_status = status;
    if (args.output == "json") {
        if (auto written = write_orders_json(sorted, io.out); !written) {
            io.err << fmt::format("Failed to write JSON: {}\n", escape_control(written.error().to_string()));
            written_status = 1;
        }
    } else if (args.output == "csv") {
        write_orders_csv(sorted, io.out);
    } else {
        write_orders_table(sorted, io.out);
    }
    // A one-shot run ends with this command: its orders go with the process rather than one by one.
    keep_until_exit(std::move(collected));
    return written_status;
}

int cmd_probe_history(BrokerConnection& broker, const ProbeHistoryArgs&, Output io, const Timings& timings) {
    // 1. What the connect snapshot already holds.
    io.err << fmt::format("Orders from WS handshake: {}\n", broker.state.orders().size());
    for (const auto& o : broker.state.orders())
        io.err << fmt::format("  [handshake] {} {} chain={}\n", escape_control(or_unknown(o.instrument)),
                              escape_control(or_unknown(o.status)), escape_control(or_unknown(o.orderChainId)));

    // 2. Start the stream, reporting orders messages that arrive before the request.
    auto stream = start_stream_and_drain(broker, io, [&](const BrokerEvent& event) {
        if (const auto* orders = std::get_if<event::Orders>(&event))
            io.err << fmt::format("[pre-POST ws] got {} orders\n", orders->orders.size());
    });
    if (!stream) return 1;

    // 3.-6. Today in New York up to now.
    const std::int64_t now = now_epoch_ms();
    auto midnight = today_midnight_et(now);
    if (!midnight) {
        io.err << "failed to compute midnight ET\n";
        return 1;
    }
    io.err << fmt::format("POST /api/orders/historyToOrders from={} to={} ({} -> {})\n", *midnight, now,
                          format_new_york(*midnight, "%Y-%m-%d %H:%M:%S %Z"), format_local(now, "%Y-%m-%d %H:%M:%S %z"));
    if (auto sent = broker.handle->request_order_history(*midnight, now); !sent) {
        io.err << fmt::format("POST failed: {}\n", escape_control(sent.error().to_string()));
        return 1;
    }
    io.err << "POST sent, listening for WS response...\n";

    // 7. Dump every orders message until the deadline or the end of the stream.
    std::size_t total = 0;
    WaitEnd end = deadline_wait(stream->events, timings.probe_history_wait, [&](BrokerEvent& event) {
        if (std::holds_alternative<event::Heartbeat>(event)) return WaitStep::Continue;
        if (auto* orders = std::get_if<event::Orders>(&event)) {
            total += orders->orders.size();
            io.out << fmt::format("=== ORDERS event: account={} count={} ===\n", escape_control(orders->account_id),
                                  orders->orders.size());
            for (const auto& o : orders->orders) {
                auto text = order_to_json(o, 2);
                io.out << (text ? *text : std::string()) << "\n";
            }
            return WaitStep::Continue;
        }
        io.err << fmt::format("[ws] other event: Discriminant({})\n", event_index(event));
        return WaitStep::Continue;
    });
    if (end == WaitEnd::Closed) io.err << "[ws] disconnected\n";
    const int status = report_stream_failure(*stream, io) ? 1 : 0;

    // 8.
    if (total > 0) io.out << fmt::format("Total orders received: {}\n", total);
    else io.out << "No ORDERS events received within 10s after POST.\n";
    return status;
}

}  // namespace kestrix::cli
