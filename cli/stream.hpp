#pragma once
// The two procedures shared by the commands that wait for answers arriving as stream events
// (order-history, probe-history, locate request).

#include <chrono>
#include <functional>
#include <optional>

#include "cli/output.hpp"
#include "core/broker/broker.hpp"

namespace kestrix::cli {

// A started stream as the commands hold it: the events, how the stream ended once the channel closed, and
// the stream's threads (dropping the stream stops and joins them).
struct StartedStream {
    EventReceiver events;
    std::shared_ptr<const StreamEnd> end;
    StreamThreads threads;

    // The failure the stream ended with, if it ended with one (read only after the channel closed, or
    // the answer may still change).
    std::optional<Error> failure() const { return end ? end->failure() : std::nullopt; }
};

// Starts the connection's streamer (it can be started once; the connection's streamer is left empty). Then drains: takes every event already queued without waiting, handing each to
// `on_drained` when given (the events are discarded either way), until the channel reports empty or
// closed. A stream that cannot start prints "Failed to start WS stream: {}\n" to io.err and returns
// nullopt; the caller then ends with status 1.
std::optional<StartedStream> start_stream_and_drain(BrokerConnection& broker, Output io,
                                                    const std::function<void(const BrokerEvent&)>& on_drained = {});

// Takes events without waiting until the channel reports empty or closed; returns how many were taken.
std::size_t drain(EventReceiver& events, const std::function<void(const BrokerEvent&)>& on_event = {});

// What the caller's event handler decides.
enum class WaitStep { Continue, Finish };

// How a deadline wait ended.
enum class WaitEnd {
    Finished,        // the handler returned Finish
    Deadline,        // the deadline had passed before the next receive
    ReceiveTimeout,  // a receive waited the remaining time and got nothing
    Closed,          // the channel is closed: every producer has ended and nothing is queued
};

// Waits for events until `duration` from now (steady clock), handing each one to `on_event`. Each
// receive waits at most the remaining time; events queued before the channel closed are all delivered
// before Closed is reported.
WaitEnd deadline_wait(EventReceiver& events, std::chrono::milliseconds duration,
                      const std::function<WaitStep(BrokerEvent&)>& on_event);

}  // namespace kestrix::cli
