/*
 * Carries bytes over a connected socket, either directly through the transport functions or
 * through an OpenSSL session on the same descriptor; a null `ssl_` selects the direct path. The
 * TLS operations share one pattern: try the OpenSSL call, turn its outcome into a poll direction
 * or a failure, wait under the caller's deadline and try again. The factory finishes the handshake
 * before a stream exists, so reads and writes start on a verified session. OpenSSL's per-thread
 * error queue is shared state here, emptied before calls so that an old entry cannot be taken for
 * a new failure.
 */
#include "core/net/byte_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include <cerrno>

namespace kestrix::net {
namespace {

using transport::Deadline;
using transport::TransportError;
using Kind = transport::TransportError::Kind;

// The OpenSSL error queue as one text (emptied).
std::string ssl_errors() {
    std::string out;
    // Takes entries oldest first, so two queued errors come out as "first; second", and an empty
    // queue gives an empty string that callers replace with their own text.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// OpenSSL 3 reports a peer that left without close_notify as this SSL error; it ends the stream like EOF.
bool unexpected_eof_queued() {
    // Peeks instead of popping, so that any other error stays queued for ssl_errors() to report.
    const unsigned long e = ERR_peek_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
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
        // Remembers a SIGPIPE that was already pending before the call, because that one belongs
        // to someone else and must stay pending.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                // A zero timeout makes this a poll that takes the pending signal without blocking;
                // only an interrupted wait is repeated. It must run before the old mask returns,
                // or the signal would be delivered.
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

// One TLS call with SIGPIPE guarded; the return code and the errno it left.
template <class F>
std::pair<int, int> tls_call(F&& call) {
    SigpipeGuard guard;
    // Cleared first, so a saved value of 0 means the call left no system error; read_some relies
    // on that to recognise a plain end of stream.
    errno = 0;
    const int rc = call();
    // The pair is built before the guard's destructor runs, so its signal calls cannot overwrite
    // the errno reported here.
    return {rc, errno};
}

bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// What a TLS call that did not complete waits for: POLLIN, POLLOUT, or 0 when it failed.
short tls_wants(int err, int saved_errno, short would_block) {
    if (err == SSL_ERROR_WANT_READ) return POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) return POLLOUT;
    // A blocked system call does not say which way it was blocked, so the caller supplies the
    // direction: POLLIN for connect and read, POLLOUT for write.
    if (err == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) return would_block;
    return 0;
}

TransportError tls_failure(std::string text) { return TransportError(Kind::Tls, std::move(text)); }

}  // namespace

ByteStream::ByteStream(transport::UniqueFd fd) : fd_(std::move(fd)) {}

ByteStream::ByteStream(transport::UniqueFd fd, UniqueSslCtx ctx, UniqueSsl ssl)
    : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

transport::TransportResult<ByteStream> ByteStream::tls(transport::UniqueFd fd, const std::string& host,
                                                       const std::optional<CaFile>& ca_file, Deadline deadline) {
    ERR_clear_error();
    UniqueSslCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected(tls_failure("cannot create TLS context: " + ssl_errors()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    TrustLocations trust = trust_locations(ca_file);
    if (!trust.file.empty() && SSL_CTX_load_verify_file(ctx.get(), trust.file.c_str()) != 1) {
        return std::unexpected(
            tls_failure(fmt::format("cannot load trust anchors from {}: {}", trust.file, ssl_errors())));
    }
    if (!trust.dir.empty()) SSL_CTX_load_verify_dir(ctx.get(), trust.dir.c_str());
    // Drops whatever loading the directory queued, so later messages describe the session and the
    // handshake only.
    ERR_clear_error();
    UniqueSsl ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
        return std::unexpected(tls_failure("cannot create TLS session: " + ssl_errors()));
    }
    // SNI is defined for DNS names only, so an address literal is left out of the handshake while
    // the check below still applies to it.
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1) {
        return std::unexpected(tls_failure("cannot set the expected TLS host name: " + ssl_errors()));
    }
    for (;;) {
        auto [rc, saved_errno] = tls_call([&] { return SSL_connect(ssl.get()); });
        if (rc == 1) break;
        const long verify = SSL_get_verify_result(ssl.get());
        const short wants = tls_wants(SSL_get_error(ssl.get(), rc), saved_errno, POLLIN);
        // With nothing to wait for, this is a default success, and the `wants &&` test below keeps
        // it from causing a retry. What falls through is reported by precedence: certificate
        // problem, then failed wait, then the queued TLS errors.
        auto ready = wants ? transport::wait_ready(fd.get(), wants, deadline) : transport::TransportStatus{};
        if (wants && ready) continue;
        if (verify != X509_V_OK) {
            return std::unexpected(tls_failure(fmt::format("TLS handshake failed: certificate verify failed: {}",
                                                           X509_verify_cert_error_string(verify))));
        }
        if (wants) {
            return std::unexpected(TransportError(ready.error().kind(), "TLS handshake failed: " +
                                                  (ready.error().timed_out() ? "timed out" : ready.error().text())));
        }
        std::string detail = ssl_errors();
        if (detail.empty()) detail = "connection closed by the peer";
        return std::unexpected(tls_failure("TLS handshake failed: " + detail));
    }
    // The session refers to the socket by number, which moving the owner does not change.
    return ByteStream(std::move(fd), std::move(ctx), std::move(ssl));
}

transport::TransportResult<std::size_t> ByteStream::read_some(std::span<char> buf, Deadline deadline) {
    if (!ssl_) return transport::read_some(fd_.get(), buf, deadline);
    for (;;) {
        ERR_clear_error();
        // Reads before waiting, because data already decrypted inside the session would not make
        // the socket readable and a wait could stall until the deadline.
        auto [rc, saved_errno] = tls_call([&] { return SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size())); });
        if (rc > 0) return static_cast<std::size_t>(rc);
        const int err = SSL_get_error(ssl_.get(), rc);
        // The direction comes from TLS, not from the operation: a read may first have to send
        // protocol data and then waits for POLLOUT.
        if (const short wants = tls_wants(err, saved_errno, POLLIN)) {
            if (auto ready = transport::wait_ready(fd_.get(), wants, deadline); !ready) {
                return std::unexpected(ready.error());
            }
            continue;
        }
        const TransportError closed(Kind::Closed, "end of stream");
        if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(closed);
        if (err == SSL_ERROR_SYSCALL) {
            // With no TLS error queued, errno 0 or a connection reset counts as the peer ending
            // the stream; other errno values are reported as system errors.
            if (ERR_peek_error() == 0 && (saved_errno == 0 || saved_errno == ECONNRESET)) {
                return std::unexpected(closed);
            }
            if (saved_errno != 0) return std::unexpected(TransportError::from_errno(saved_errno));
            return std::unexpected(tls_failure(ssl_errors()));
        }
        if (unexpected_eof_queued()) {
            ERR_clear_error();
            return std::unexpected(closed);
        }
        std::string text = ssl_errors();
        return std::unexpected(tls_failure(text.empty() ? "TLS read failed" : text));
    }
}

transport::TransportStatus ByteStream::write_all(std::string_view bytes, Deadline deadline) {
    if (!ssl_) return transport::write_all(fd_.get(), bytes, deadline);
    // SSL_write does not report success for zero bytes, so an empty write is finished here.
    if (bytes.empty()) return {};
    for (;;) {
        ERR_clear_error();
        auto [rc, saved_errno] =
            tls_call([&] { return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())); });
        // Partial writes are not enabled on the context, so a positive result means the whole
        // buffer was accepted.
        if (rc > 0) return {};
        const int err = SSL_get_error(ssl_.get(), rc);
        if (const short wants = tls_wants(err, saved_errno, POLLOUT)) {
            if (auto ready = transport::wait_ready(fd_.get(), wants, deadline); !ready) {
                return std::unexpected(ready.error());
            }
            // The retry passes the same pointer and length, as OpenSSL requires after an
            // unfinished write.
            continue;
        }
        if (err == SSL_ERROR_SYSCALL && saved_errno != 0) {
            return std::unexpected(TransportError::from_errno(saved_errno));
        }
        std::string text = ssl_errors();
        return std::unexpected(tls_failure(text.empty() ? "TLS write failed" : text));
    }
}

void ByteStream::shutdown() noexcept {
    if (!ssl_) return;
    tls_call([&] { return SSL_shutdown(ssl_.get()); });
}

void ByteStream::release() noexcept {
    // The session goes first because it still uses the descriptor; closing the socket earlier
    // would let its number be reused while the session refers to it.
    ssl_.reset();
    ctx_.reset();
    fd_.reset();
    ERR_clear_error();
}

}  // namespace kestrix::net
