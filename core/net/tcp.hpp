#pragma once
// The byte transport under the program's own protocol clients (the WebSocket, the TWS client): a TCP
// connect bounded by a deadline, and reads and writes that wait on the socket against a deadline as a
// whole, so a peer that trickles its bytes cannot stretch a call. Sockets from `tcp_connect` are
// non-blocking; every wait is a poll. Writes never raise SIGPIPE.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "core/net/unique_fd.hpp"

namespace kestrix::transport {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// Wait as long as it takes.
inline constexpr Deadline no_deadline = Deadline::max();

class TransportError {
public:
    // A read that timed out leaves the connection usable.
    using Kind = TransportKind;

    TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // The kind an errno stands for, with its system text.
    static TransportError from_errno(int error);

    Kind kind() const { return kind_; }
    bool timed_out() const { return kind_ == Kind::TimedOut; }
    // The system's or library's own description, e.g. "Connection refused", "Connection timed out".
    const std::string& text() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;
using TransportStatus = std::expected<void, TransportError>;

// Resolves host:port and connects to each address in turn until one accepts, all by the deadline. The
// socket is non-blocking, close-on-exec, with TCP_NODELAY. The failure is the last address's (Unresolved
// when the name does not resolve, TimedOut once the deadline has passed).
TransportResult<UniqueFd> tcp_connect(std::string_view host, std::string_view port, Deadline deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or in an error state the next call will
// report; TimedOut once the deadline has passed.
TransportStatus wait_ready(int fd, short events, Deadline deadline);

// Some bytes (at least one, at most buf.size()) by the deadline. Closed at the end of the stream.
TransportResult<std::size_t> read_some(int fd, std::span<char> buf, Deadline deadline);

// All of `bytes` by the deadline, without raising SIGPIPE. After a failure the stream is unusable (part of
// the bytes may have been sent: `written`, when given, receives how many the system took).
TransportStatus write_all(int fd, std::string_view bytes, Deadline deadline, std::size_t* written = nullptr);

}  // namespace kestrix::transport
