#include "core/net/websocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/net/ws_handshake.hpp"

namespace kestrix::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t max_answer_head = 16 * 1024;

WsFailure failed(std::string text) { return WsFailure(WsFailure::Kind::Failed, std::move(text)); }

std::string errno_text(int err) { return std::strerror(err); }

// The OpenSSL error queue as one text (emptied).
std::string ssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// TLS writes go through write(2), which raises SIGPIPE when the peer has gone. The signal is blocked for the
// calling thread during a TLS call and a SIGPIPE it caused is consumed, so the process-wide disposition
// stays untouched.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

// No deadline: wait as long as it takes.
constexpr Clock::time_point no_deadline = Clock::time_point::max();

Millis remaining(Clock::time_point deadline) {
    auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}

// Waits until the descriptor is ready for `events` or the deadline has passed. True when ready (or in an
// error state the next call will report).
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != no_deadline) {
            const Millis left = remaining(deadline);
            timeout = static_cast<int>(std::min<Millis::rep>(left.count(), 24 * 3600 * 1000));
        }
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, timeout);
        if (rc > 0) return true;
        if (rc == 0) {
            if (deadline == no_deadline || Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return true;
    }
}

// Connects a TCP socket to host:port within the deadline. Returns the non-blocking descriptor.
std::expected<int, WsFailure> tcp_connect(const WsUrl& url, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &list); rc != 0) {
        return std::unexpected(failed(fmt::format("failed to resolve {}: {}", url.host, gai_strerror(rc))));
    }
    std::string last = "no address";
    int result = -1;
    for (addrinfo* ai = list; ai && result < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = errno_text(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int rc;
                while ((rc = ::poll(&p, 1, static_cast<int>(remaining(deadline).count()))) < 0 && errno == EINTR) {
                }
                if (rc == 0) {
                    err = ETIMEDOUT;
                } else {
                    socklen_t len = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
            }
        }
        if (err != 0) {
            last = errno_text(err);
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        result = fd;
    }
    ::freeaddrinfo(list);
    if (result < 0) {
        return std::unexpected(failed(fmt::format("{} (connecting to {}:{})", last, url.host, url.port)));
    }
    return result;
}

bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

struct WebSocket::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    WsFrameDecoder decoder;
    Millis read_timeout{0};            // bounds one read as a whole; zero: none
    Millis send_timeout{0};            // bounds one send as a whole
    bool peer_closed = false;          // a Close was returned by read
    std::optional<std::string> broken; // set once the connection failed or was released

    explicit Impl(std::size_t max_message_size) : decoder(max_message_size) {}
    ~Impl() { release(); }

    void release() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        ctx = nullptr;
        fd = -1;
    }

    WsFailure fail(std::string text) {
        broken = text;
        return failed(std::move(text));
    }

    // TLS set-up on the connected socket: verification against the trust locations, SNI for host names,
    // host name or IP address checked against the certificate. The handshake ends by the deadline.
    std::expected<void, WsFailure> start_tls(const WsUrl& url, const std::optional<CaFile>& ca_file,
                                             Clock::time_point deadline) {
        ERR_clear_error();
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return std::unexpected(failed("cannot create TLS context: " + ssl_errors()));
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        TrustLocations trust = trust_locations(ca_file);
        if (!trust.file.empty() && SSL_CTX_load_verify_file(ctx, trust.file.c_str()) != 1) {
            return std::unexpected(failed(fmt::format("cannot load trust anchors from {}: {}", trust.file, ssl_errors())));
        }
        if (!trust.dir.empty()) SSL_CTX_load_verify_dir(ctx, trust.dir.c_str());
        ERR_clear_error();
        ssl = SSL_new(ctx);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) return std::unexpected(failed("cannot create TLS session: " + ssl_errors()));
        if (!is_ip_literal(url.host)) SSL_set_tlsext_host_name(ssl, url.host.c_str());
        if (SSL_set1_host(ssl, url.host.c_str()) != 1) {
            return std::unexpected(failed("cannot set the expected TLS host name: " + ssl_errors()));
        }
        for (;;) {
            int rc;
            int saved_errno;
            {
                SigpipeGuard guard;
                errno = 0;
                rc = SSL_connect(ssl);
                saved_errno = errno;
            }
            if (rc == 1) break;
            long verify = SSL_get_verify_result(ssl);
            int err = SSL_get_error(ssl, rc);
            const bool wants_read =
                err == SSL_ERROR_WANT_READ ||
                (err == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK));
            if ((wants_read || err == SSL_ERROR_WANT_WRITE) && wait_ready(fd, wants_read ? POLLIN : POLLOUT, deadline))
                continue;
            std::string detail;
            if (verify != X509_V_OK) {
                detail = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
            } else if (wants_read || err == SSL_ERROR_WANT_WRITE) {
                detail = "timed out";
            } else {
                detail = ssl_errors();
                if (detail.empty()) detail = "connection closed by the peer";
            }
            return std::unexpected(failed("TLS handshake failed: " + detail));
        }
        return {};
    }

    enum class Io { Ok, WantRead, WantWrite, TimedOut, Eof, Error };

    // Reads some bytes into `buf` by the deadline, waiting for the socket in between; `n` gets the count.
    // Error text in `error_text`. Bytes TLS has already decrypted are taken before the socket is asked.
    Io recv_by(Clock::time_point deadline, char* buf, std::size_t cap, std::size_t& n, std::string& error_text) {
        for (;;) {
            const Io io = recv_some(buf, cap, n, error_text);
            if (io != Io::WantRead && io != Io::WantWrite) return io;
            if (!wait_ready(fd, io == Io::WantRead ? POLLIN : POLLOUT, deadline)) return Io::TimedOut;
        }
    }

    // One attempt to read some bytes without waiting; WantRead/WantWrite: nothing yet.
    Io recv_some(char* buf, std::size_t cap, std::size_t& n, std::string& error_text) {
        n = 0;
        if (ssl) {
            ERR_clear_error();
            int rc;
            int saved_errno;
            {
                SigpipeGuard guard;
                errno = 0;
                rc = SSL_read(ssl, buf, static_cast<int>(cap));
                saved_errno = errno;
            }
            if (rc > 0) {
                n = static_cast<std::size_t>(rc);
                return Io::Ok;
            }
            switch (SSL_get_error(ssl, rc)) {
                case SSL_ERROR_WANT_READ:
                    return Io::WantRead;
                case SSL_ERROR_WANT_WRITE:
                    return Io::WantWrite;
                case SSL_ERROR_ZERO_RETURN:
                    return Io::Eof;
                case SSL_ERROR_SYSCALL:
                    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return Io::WantRead;
                    if (ERR_peek_error() == 0 && (saved_errno == 0 || saved_errno == ECONNRESET)) return Io::Eof;
                    error_text = saved_errno ? errno_text(saved_errno) : ssl_errors();
                    return Io::Error;
                default: {
                    error_text = ssl_errors();
                    // OpenSSL 3 reports a peer that left without close_notify as an SSL error.
                    if (error_text.find("unexpected eof") != std::string::npos) return Io::Eof;
                    if (error_text.empty()) error_text = "TLS read failed";
                    return Io::Error;
                }
            }
        }
        for (;;) {
            ssize_t rc = ::recv(fd, buf, cap, 0);
            if (rc > 0) {
                n = static_cast<std::size_t>(rc);
                return Io::Ok;
            }
            if (rc == 0) return Io::Eof;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantRead;
            error_text = errno_text(errno);
            return Io::Error;
        }
    }

    // Writes all bytes by the deadline; a timeout or error leaves the stream unusable.
    std::expected<void, WsFailure> send_all(std::string_view bytes, Clock::time_point deadline) {
        if (broken) return std::unexpected(failed(*broken));
        if (ssl) {
            for (;;) {
                ERR_clear_error();
                int rc;
                int saved_errno;
                {
                    SigpipeGuard guard;
                    errno = 0;
                    rc = bytes.empty() ? 1 : SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
                    saved_errno = errno;
                }
                if (rc > 0) return {};
                int err = SSL_get_error(ssl, rc);
                const bool wants_write =
                    err == SSL_ERROR_WANT_WRITE ||
                    (err == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK));
                if (wants_write || err == SSL_ERROR_WANT_READ) {
                    if (wait_ready(fd, wants_write ? POLLOUT : POLLIN, deadline)) continue;
                    return std::unexpected(fail("write timed out"));
                }
                std::string text = saved_errno != 0 && err == SSL_ERROR_SYSCALL ? errno_text(saved_errno) : ssl_errors();
                return std::unexpected(fail(text.empty() ? "TLS write failed" : text));
            }
        }
        while (!bytes.empty()) {
            ssize_t rc = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (rc < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(fail(errno_text(errno)));
                if (!wait_ready(fd, POLLOUT, deadline)) return std::unexpected(fail("write timed out"));
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(rc));
        }
        return {};
    }

    std::expected<void, WsFailure> send_frame(WsOpcode opcode, std::string_view payload) {
        WsMask mask{};
        if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
            return std::unexpected(failed("random generator failed"));
        }
        return send_all(encode_client_frame(opcode, payload, mask), Clock::now() + send_timeout);
    }

    // Reads the upgrade answer head; bytes after the blank line go to the decoder.
    std::expected<std::string, WsFailure> read_answer_head(Clock::time_point deadline) {
        std::string data;
        char buf[4096];
        for (;;) {
            if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
                decoder.feed(std::string_view(data).substr(end + 4));
                data.resize(end);
                return data;
            }
            if (data.size() > max_answer_head) return std::unexpected(failed("upgrade answer head too long"));
            std::size_t n = 0;
            std::string error_text;
            switch (recv_by(deadline, buf, sizeof buf, n, error_text)) {
                case Io::Ok:
                    data.append(buf, n);
                    break;
                case Io::WantRead:
                case Io::WantWrite:
                case Io::TimedOut:
                    return std::unexpected(failed("timed out waiting for the upgrade answer"));
                case Io::Eof:
                    return std::unexpected(failed("connection closed before the upgrade answer"));
                case Io::Error:
                    return std::unexpected(failed("reading the upgrade answer failed: " + error_text));
            }
        }
    }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

WsResult<WebSocket> WebSocket::connect(const WsConnectOptions& options) {
    // 1. Build the request before touching the network, so a bad URL or header is a request failure.
    auto url = parse_ws_url(options.url);
    if (!url) return std::unexpected(WsFailure(WsFailure::Kind::BadRequest, url.error()));
    std::string key = new_ws_key();
    if (key.empty()) return std::unexpected(WsFailure(WsFailure::Kind::BadRequest, "random generator failed"));
    auto request = build_upgrade_request(*url, options.cookie, options.origin, key);
    if (!request) return std::unexpected(WsFailure(WsFailure::Kind::BadRequest, request.error()));

    const auto deadline = Clock::now() + options.connect_timeout;
    auto impl = std::make_unique<Impl>(options.max_message_size);

    // 2. TCP, then TLS for wss://, all within the connect deadline.
    auto fd = tcp_connect(*url, deadline);
    if (!fd) return std::unexpected(fd.error());
    impl->fd = *fd;
    if (url->tls) {
        if (auto ok = impl->start_tls(*url, options.ca_file, deadline); !ok) return std::unexpected(ok.error());
    }

    // 3. Upgrade request and answer.
    if (auto sent = impl->send_all(*request, deadline); !sent) return std::unexpected(sent.error());
    auto head = impl->read_answer_head(deadline);
    if (!head) return std::unexpected(head.error());
    if (auto ok = check_upgrade_answer(*head, key); !ok) return std::unexpected(failed(ok.error()));

    // 4. Reads wait without end until the caller sets a timeout; a send keeps a bound so a stalled peer
    // cannot hang us.
    impl->send_timeout = std::max(options.connect_timeout, Millis(1));
    return WebSocket(std::move(impl));
}

void WebSocket::set_read_timeout(Millis timeout) {
    if (impl_) impl_->read_timeout = std::max(timeout, Millis(0));
}

WsResult<WsMessage> WebSocket::read() {
    if (!impl_) return std::unexpected(failed("connection closed"));
    Impl& s = *impl_;
    if (s.broken) return std::unexpected(failed(*s.broken));
    if (s.peer_closed) return std::unexpected(failed("connection closed by the server"));
    // The timeout bounds the whole read, however the peer spreads its bytes over time.
    const auto deadline = s.read_timeout.count() > 0 ? Clock::now() + s.read_timeout : no_deadline;
    char buf[read_chunk];
    for (;;) {
        WsDecodeResult r = s.decoder.next();
        if (auto* msg = std::get_if<WsMessage>(&r)) {
            if (msg->kind == WsMessageKind::Close) s.peer_closed = true;
            return std::move(*msg);
        }
        if (auto* bad = std::get_if<WsInvalid>(&r)) return std::unexpected(s.fail("protocol error: " + bad->reason));
        std::size_t n = 0;
        std::string error_text;
        switch (s.recv_by(deadline, buf, sizeof buf, n, error_text)) {
            case Impl::Io::Ok:
                s.decoder.feed(std::string_view(buf, n));
                break;
            case Impl::Io::WantRead:
            case Impl::Io::WantWrite:
            case Impl::Io::TimedOut:
                return std::unexpected(WsFailure(WsFailure::Kind::TimedOut, "read timed out"));
            case Impl::Io::Eof:
                return std::unexpected(s.fail("connection closed without a Close frame"));
            case Impl::Io::Error:
                return std::unexpected(s.fail(error_text));
        }
    }
}

WsStatus WebSocket::send_text(std::string_view text) {
    if (!impl_) return std::unexpected(failed("connection closed"));
    return impl_->send_frame(WsOpcode::Text, text);
}

WsStatus WebSocket::send_pong(std::string_view payload) {
    if (!impl_) return std::unexpected(failed("connection closed"));
    if (payload.size() > 125) return std::unexpected(failed("control frame payload longer than 125 bytes"));
    return impl_->send_frame(WsOpcode::Pong, payload);
}

WsStatus WebSocket::send_ping(std::string_view payload) {
    if (!impl_) return std::unexpected(failed("connection closed"));
    if (payload.size() > 125) return std::unexpected(failed("control frame payload longer than 125 bytes"));
    return impl_->send_frame(WsOpcode::Ping, payload);
}

WsStatus WebSocket::send_close() {
    if (!impl_) return std::unexpected(failed("connection closed"));
    return impl_->send_frame(WsOpcode::Close, {});
}

void WebSocket::close() noexcept {
    if (!impl_ || impl_->fd < 0) return;
    Impl& s = *impl_;
    if (!s.broken) {
        (void)s.send_frame(WsOpcode::Close, {});
        if (s.ssl && !s.broken) {
            SigpipeGuard guard;
            SSL_shutdown(s.ssl);
        }
    }
    ERR_clear_error();
    s.release();
    s.broken = "connection closed";
}

bool WebSocket::is_open() const { return impl_ && impl_->fd >= 0 && !impl_->broken; }

}  // namespace kestrix::net
