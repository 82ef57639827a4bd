#include "core/ibkr/tws/socket.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kestrix::ibkr::tws::detail {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string system_error_text(int error) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    return std::string(strerror_r(error, buf, sizeof buf));
}

namespace {

int poll_ms(milliseconds left) {
    if (left.count() <= 0) return 0;
    if (left.count() > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(left.count());
}

// One attempt on one address; the socket on success, or the errno (ETIMEDOUT for the deadline).
Result<int> connect_one(const addrinfo* ai, Clock::time_point deadline, int& error) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        error = errno;
        return fail(Error::io(""));
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        error = errno;
        ::close(fd);
        return fail(Error::io(""));
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        while (true) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            int n = ::poll(&p, 1, poll_ms(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n == 0 ? ETIMEDOUT : errno;
                ::close(fd);
                return fail(Error::io(""));
            }
            break;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            error = so_error;
            ::close(fd);
            return fail(Error::io(""));
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Result<int> tcp_connect(std::string_view host, std::string_view port, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string h(host), p(port);
    int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list);
    if (rc != 0) {
        return fail(Error::io(fmt::format("cannot resolve {}: {}", h, ::gai_strerror(rc))));
    }
    int error = ECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_one(ai, deadline, error);
        if (fd) {
            ::freeaddrinfo(list);
            return *fd;
        }
        if (error == ETIMEDOUT) break;
    }
    ::freeaddrinfo(list);
    if (error == ETIMEDOUT) {
        return fail(Error::io(fmt::format("connect to {}:{} timed out after {} ms", h, p, timeout.count())));
    }
    return fail(Error::io(fmt::format("connect to {}:{} failed: {}", h, p, system_error_text(error))));
}

ReadResult read_some(int fd, char* buf, std::size_t len, milliseconds timeout) {
    if (timeout.count() >= 0) {
        auto deadline = Clock::now() + timeout;
        pollfd p{fd, POLLIN, 0};
        while (true) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            int n = ::poll(&p, 1, poll_ms(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {ReadOutcome::Failed, 0, errno};
            if (n == 0) return {ReadOutcome::TimedOut, 0, 0};
            break;
        }
    }
    while (true) {
        ssize_t n = ::recv(fd, buf, len, 0);
        if (n > 0) return {ReadOutcome::Data, static_cast<std::size_t>(n), 0};
        if (n == 0) return {ReadOutcome::Closed, 0, 0};
        if (errno == EINTR) continue;
        return {ReadOutcome::Failed, 0, errno};
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace kestrix::ibkr::tws::detail
