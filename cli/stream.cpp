#include "cli/stream.hpp"

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::cli {

std::size_t drain(EventReceiver& events, const std::function<void(const BrokerEvent&)>& on_event) {
    std::size_t taken = 0;
    for (;;) {
        auto next = events.try_recv();
        if (!next) return taken;  // Empty or Disconnected
        ++taken;
        if (on_event) on_event(*next);
    }
}

std::optional<StartedStream> start_stream_and_drain(BrokerConnection& broker, Output io,
                                                    const std::function<void(const BrokerEvent&)>& on_drained) {
    Result<StreamStart> started = fail(Error::websocket("the event stream was already started"));
    if (broker.streamer) started = start_streamer(std::move(broker.streamer));
    if (!started) {
        io.err << fmt::format("Failed to start WS stream: {}\n", escape_control(started.error().to_string()));
        return std::nullopt;
    }
    StartedStream stream{std::move(started->events), std::move(started->end), std::move(started->threads)};
    drain(stream.events, on_drained);
    return stream;
}

WaitEnd deadline_wait(EventReceiver& events, std::chrono::milliseconds duration,
                      const std::function<WaitStep(BrokerEvent&)>& on_event) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Checked before each receive, so a steady flow of events cannot carry the wait past its
        // deadline, which is fixed once and not extended by events.
        if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::Deadline;
        auto next = events.recv_until(deadline);
        if (!next) return next.error() == RecvError::Disconnected ? WaitEnd::Closed : WaitEnd::ReceiveTimeout;
        if (on_event(*next) == WaitStep::Finish) return WaitEnd::Finished;
    }
}

}  // namespace kestrix::cli
