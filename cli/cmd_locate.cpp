// locate: short-locate destinations and requests from the connect snapshot, a new locate request that waits
// for its quote on the event stream, and accepting or declining a quote.
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/json_reports.hpp"
#include "cli/stream.hpp"
#include "cli/symbol_case.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {
namespace {

// Matches the width of the ID column in the format strings of cmd_locate_list; change them
// together.
constexpr std::size_t kListIdWidth = 12;

// Without a quote the block ends after the status, so the accept and decline hints appear only
// when there is a quote to answer. The id in the hints isn't shortened, because the user has to
// pass it back.
void print_result_block(const ShortLocateRequest& r, std::ostream& out) {
    out << "=== Short Locate Result ===\n";
    out << fmt::format("ID:          {}\n", escape_control(r.id));
    out << fmt::format("Symbol:      {}\n", escape_control(r.symbol));
    out << fmt::format("Requested:   {} shares\n", r.requestedQuantity);
    out << fmt::format("Status:      {}\n", to_string(r.status));
    if (!r.quote) return;
    out << fmt::format("Available:   {} shares\n", r.quote->availableQuantity);
    // Four decimals keep fractions of a cent: a rate of 0.0125 shows as $0.0125. The total is the
    // quote's own figure and isn't computed from rate and quantity.
    out << fmt::format("Rate/Share:  ${:.4f}\n", r.quote->ratePerShare);
    out << fmt::format("Total Cost:  ${:.2f}\n", r.quote->totalCost);
    out << fmt::format("Expires:     {}\n", escape_control(r.quote->expiresAt));
    out << "\n";
    out << fmt::format("To accept:  kestrix-cli locate accept {}\n", escape_control(r.id));
    out << fmt::format("To decline: kestrix-cli locate decline {}\n", escape_control(r.id));
}

}  // namespace

// Answers from the state already held by the connection and sends no request. The JSON branch
// comes before the check for an empty list, so JSON output never turns into the plain sentence.
int cmd_locate_destinations(BrokerConnection& broker, const LocateDestinationsArgs& args, Output io,
                            const Timings&) {
    const auto& destinations = broker.state.destinations();
    if (args.json) {
        print_json(report_json(destinations), io.out);
        return 0;
    }
    if (destinations.empty()) {
        io.out << "No short locate destinations available.\n";
        return 0;
    }
    io.out << "=== Short Locate Destinations ===\n";
    for (const auto& d : destinations) io.out << fmt::format("  {}\n", escape_control(d));
    return 0;
}

// Like the destinations, read from the held state, with JSON handled before the empty case.
int cmd_locate_list(BrokerConnection& broker, const LocateListArgs& args, Output io, const Timings&) {
    const auto& requests = broker.state.short_locates();
    if (args.json) {
        print_json(report_json(requests), io.out);
        return 0;
    }
    if (requests.empty()) {
        io.out << "No short locate requests.\n";
        return 0;
    }
    io.out << fmt::format("{:<12} {:<8} {:>8} {:>10} {:>12} {:>12} {:>10}\n", "ID", "Symbol", "ReqQty", "Status",
                          "AvailQty", "Rate/Share", "TotalCost");
    io.out << separator(76);
    for (const auto& r : requests) {
        // Placeholders for a request without a quote, which keep its row aligned with the others.
        std::string avail = "--", rate = "--", total = "--";
        if (r.quote) {
            avail = fmt::format("{}", r.quote->availableQuantity);
            rate = fmt::format("{:.4f}", r.quote->ratePerShare);
            total = fmt::format("{:.2f}", r.quote->totalCost);
        }
        // The id is cut before it is escaped, so an escape sequence is never split; an id with
        // control characters may therefore come out wider than the column.
        io.out << fmt::format("{:<12} {:<8} {:>8} {:>10} {:>12} {:>12} {:>10}\n", escape_control(truncate_chars(r.id, kListIdWidth)),
                              escape_control(r.symbol), r.requestedQuantity, to_string(r.status), avail, rate, total);
    }
    return 0;
}

// Progress and errors go to standard error, and only the result to standard output. Returns 1 when
// the request could not be made, and 0 once it was sent, even if no quote came.
int cmd_locate_request(BrokerConnection& broker, const LocateRequestArgs& args, Output io, const Timings& timings) {
    // 1. Quantity check (the parser accepts any signed 64-bit value).
    if (args.quantity <= 0) {
        io.err << "Quantity must be a positive number.\n";
        return 1;
    }
    // 2. Destination: the given one, else the first the platform listed.
    std::string destination;
    // A given destination is used as typed, without a look at the platform's list.
    if (args.destination) {
        destination = *args.destination;
    } else if (!broker.state.destinations().empty()) {
        destination = broker.state.destinations().front();
        // Reported because the user didn't choose it.
        io.err << fmt::format("Using destination: {}\n", escape_control(destination));
    } else {
        io.err << "No short locate destinations available. Cannot submit request.\n";
        return 1;
    }
    // 3.-4.
    std::string symbol = ascii_upper(args.symbol);
    io.err << fmt::format("Requesting short locate: {} x {} shares via {}...\n", escape_control(symbol),
                          args.quantity, escape_control(destination));

    // 5. The quote arrives as a stream event: start the stream before asking, and drop what came before.
    auto stream = start_stream_and_drain(broker, io);
    if (!stream) return 1;

    // 6.
    if (auto sent = broker.handle->request_short_locate(symbol, args.quantity, destination); !sent) {
        io.err << fmt::format("Request failed: {}\n", escape_control(sent.error().to_string()));
        return 1;
    }
    // The 30s is fixed text, while the real limit is timings.locate_quote_wait; a change to one
    // has to be made in the other.
    io.err << "Waiting for quote (up to 30s)...\n";

    // 8. Any update for this symbol ends the wait, quoted or not.
    std::optional<ShortLocateRequest> found;
    // Updates are matched by symbol alone, ignoring case, so "abc" matches a request for "ABC"; id
    // and quantity aren't compared. Everything else on the stream is read and dropped while the
    // wait goes on.
    WaitEnd end = deadline_wait(stream->events, timings.locate_quote_wait, [&](BrokerEvent& event) {
        auto* update = std::get_if<event::ShortLocateUpdate>(&event);
        if (update == nullptr || !ascii_iequal(update->request.symbol, symbol)) return WaitStep::Continue;
        found = std::move(update->request);
        return WaitStep::Finish;
    });
    // Looked at before `end`, so an update that arrived counts however the wait finished.
    if (found) {
        if (args.json) print_json(report_json(*found), io.out);
        else print_result_block(*found, io.out);
        return 0;
    }
    if (args.json) print_json(nullptr, io.out);  // no quote: the document is null
    if (end == WaitEnd::Closed) io.err << "WS disconnected.\n";
    else io.err << "Timed out waiting for locate quote.\n";
    // Still 0, because the request itself went out; a script has to tell a missing quote from the
    // output, not from the exit status.
    return 0;
}

// Passes the id on as typed and relies on the call's own result; it opens no stream and waits for
// no later update. The id isn't looked up in the held state first.
int cmd_locate_accept(BrokerConnection& broker, const LocateAcceptArgs& args, Output io, const Timings&) {
    if (auto done = broker.handle->accept_short_locate(args.locate_id); !done) {
        io.err << fmt::format("Failed to accept locate {}: {}\n", escape_control(args.locate_id),
                              escape_control(done.error().to_string()));
        return 1;
    }
    io.out << fmt::format("Locate {} accepted.\n", escape_control(args.locate_id));
    return 0;
}

// Works as cmd_locate_accept does, with the same exit statuses: 1 with the reason on standard
// error when the call fails, otherwise 0.
int cmd_locate_decline(BrokerConnection& broker, const LocateDeclineArgs& args, Output io, const Timings&) {
    if (auto done = broker.handle->decline_short_locate(args.locate_id); !done) {
        io.err << fmt::format("Failed to decline locate {}: {}\n", escape_control(args.locate_id),
                              escape_control(done.error().to_string()));
        return 1;
    }
    io.out << fmt::format("Locate {} declined.\n", escape_control(args.locate_id));
    return 0;
}

}  // namespace kestrix::cli
