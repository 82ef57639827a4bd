/*
 * Opens TCP connections and moves bytes over them, using non-blocking sockets and poll. Reads and
 * writes try the system call first and only when it would block go to one shared wait, which
 * measures what is left against an absolute deadline, so retries never restart the clock. Failures
 * travel as values that hold a kind and the system's text, and a descriptor is owned from the
 * moment it is created, so an abandoned attempt closes its own socket.
 */
#include "core/net/tcp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrix::transport {
namespace {

std::string system_text(int error) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    return std::string(strerror_r(error, buf, sizeof buf));
}

// Borrows the text of ETIMEDOUT, so a deadline that passed here and a timeout reported by the
// kernel read the same.
TransportError timed_out() { return TransportError(TransportError::Kind::TimedOut, system_text(ETIMEDOUT)); }

// A poll timeout for what is left until the deadline: rounded up, so a wait never ends before it.
int poll_timeout(Deadline deadline) {
    // poll takes a negative timeout as "wait without end"; this also keeps the subtraction below
    // away from the maximum time point.
    if (deadline == no_deadline) return -1;
    // With 0.3 ms left this gives 1, where truncation would give 0 and make the caller spin until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline becomes 0, a mere look at the socket. The upper bound of 86,400,000 ms
    // keeps the value within int; a longer wait is made of several polls by wait_ready.
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, 24 * 3600 * 1000));
}

// A failed connect's kind: a connect the kernel gave up on timed out like one past the deadline.
TransportError connect_error(int error) {
    // from_errno would file ETIMEDOUT under Failed, and tcp_connect's loop tells a timeout from
    // other failures by its kind.
    if (error == ETIMEDOUT) return timed_out();
    return TransportError::from_errno(error);
}

// One attempt on one address by the deadline.
TransportResult<UniqueFd> connect_one(const addrinfo& ai, Deadline deadline) {
    UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!fd) return std::unexpected(TransportError::from_errno(errno));
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // A non-blocking connect normally reports EINPROGRESS while the handshake runs; any other
        // errno is already the final outcome.
        if (errno != EINPROGRESS) return std::unexpected(connect_error(errno));
        if (auto ready = wait_ready(fd.get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
        // Writable only means the attempt has ended, not that it succeeded. SO_ERROR holds its
        // result, 0 for a connection or e.g. ECONNREFUSED.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) return std::unexpected(connect_error(error));
    }
    // Small writes leave at once instead of being held back to be merged. The result is ignored,
    // since the connection works without the option.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

TransportError TransportError::from_errno(int error) {
    switch (error) {
        case ECONNREFUSED:
            return TransportError(Kind::Refused, system_text(error));
        case ECONNRESET:
        // Both mean the peer is gone: ECONNRESET when it reset the connection, EPIPE when a write
        // finds the connection closed for sending.
        case EPIPE:
            return TransportError(Kind::Reset, system_text(error));
        default:
            return TransportError(Kind::Failed, system_text(error));
    }
}

TransportResult<UniqueFd> tcp_connect(std::string_view host, std::string_view port, Deadline deadline) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 addresses alike; the socket type below keeps each address from being
    // listed once per protocol.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // getaddrinfo needs null-terminated strings, which a string_view does not promise.
    const std::string h(host), p(port);
    if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list); rc != 0) {
        return std::unexpected(TransportError(TransportError::Kind::Unresolved, ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    // Holds the outcome of the latest attempt; the initial text is seen only if the list has no
    // entry.
    TransportResult<UniqueFd> last = std::unexpected(TransportError(TransportError::Kind::Failed, "no address"));
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        last = connect_one(*ai, deadline);
        // A connection ends the walk, and so does a timeout, because the remaining addresses would
        // share the same deadline. If the first address refuses and the second accepts, the
        // refusal is overwritten.
        if (last || last.error().timed_out()) break;
    }
    return last;
}

TransportStatus wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, poll_timeout(deadline));
        // Error and hang-up events also count as ready, so the caller's next recv, send or
        // SO_ERROR query reports the actual fault.
        if (rc > 0) return {};
        if (rc == 0) {
            // The poll may have ended because of the one-day cap rather than the deadline, so the
            // clock decides. A signal (EINTR) likewise loops and gets a freshly computed timeout.
            if (Clock::now() >= deadline) return std::unexpected(timed_out());
            continue;
        }
        if (errno != EINTR) return std::unexpected(TransportError::from_errno(errno));
    }
}

TransportResult<std::size_t> read_some(int fd, std::span<char> buf, Deadline deadline) {
    for (;;) {
        // Reading comes before waiting, so bytes that are already there are returned even when the
        // deadline has passed. `buf` must not be empty: a zero-length recv returns 0, which is
        // taken as the end of the stream.
        const ssize_t rc = ::recv(fd, buf.data(), buf.size(), 0);
        if (rc > 0) return static_cast<std::size_t>(rc);
        if (rc == 0) return std::unexpected(TransportError(TransportError::Kind::Closed, "end of stream"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(TransportError::from_errno(errno));
        if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
    }
}

TransportStatus write_all(int fd, std::string_view bytes, Deadline deadline, std::size_t* written) {
    // Reset first and updated after each partial send, so it is right on failure too: if 4 of 10
    // bytes are taken and the peer then resets, it holds 4.
    if (written) *written = 0;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        const ssize_t rc = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (rc >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(rc));
            if (written) *written += static_cast<std::size_t>(rc);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(TransportError::from_errno(errno));
        if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    }
    return {};
}

}  // namespace kestrix::transport
