#pragma once
// Error: the one failure type of the core, and Result<T>.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kestrix {

// How a connection could not be made or was lost, as the byte transport and the protocol clients above it
// report it.
enum class TransportKind : std::uint8_t {
    Unresolved,  // the host name could not be resolved
    Refused,     // nothing listens at the address
    TimedOut,    // a deadline passed
    Closed,      // the peer ended the stream, or the connection was already closed
    Reset,       // the peer reset the connection, refused the client after connecting, or is gone
    Tls,         // TLS set-up, handshake or certificate verification failed
    Failed,      // any other system or library failure
};

class Error {
public:
    // What failed, which also picks the display text. Config is a problem the user fixes in the
    // configuration, the command line or the request; Broker is a failure of a broker's connection or
    // operation at run time (refused, lost, answered with an error). The first seven are in their fixed order.
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard, Broker };

    static Error config(std::string message) { return Error(Kind::Config, std::move(message)); }
    static Error login(std::string message) { return Error(Kind::Login, std::move(message)); }
    static Error http(std::string message) { return Error(Kind::Http, std::move(message)); }
    static Error websocket(std::string message) { return Error(Kind::WebSocket, std::move(message)); }
    // Wraps a JSON reader's or writer's error by its own text.
    static Error json(std::string message) { return Error(Kind::Json, std::move(message)); }
    // Wraps an operating-system input/output error by its own text.
    static Error io(std::string message) { return Error(Kind::Io, std::move(message)); }
    static Error live_account_guard(std::string account_id, std::optional<bool> paper_money) {
        Error e(Kind::LiveAccountGuard, std::move(account_id));
        e.paper_money_ = paper_money;
        return e;
    }
    // A broker's failure at run time. It shows as "config error: {}", the line users of the Interactive
    // Brokers connector have always been shown for these failures.
    static Error broker(std::string message) { return Error(Kind::Broker, std::move(message)); }
    // A broker's failure reported with the text `message` around the failure `cause` of a step beneath it:
    // it keeps the cause's HTTP status, broker code and transport kind. A configuration problem underneath
    // (a bad address, an order the client cannot encode) stays a configuration problem. Whether the outcome
    // is unknown is for the caller to say.
    static Error broker(std::string message, const Error& cause) {
        return Error(cause.kind_ == Kind::Config ? Kind::Config : Kind::Broker, std::move(message)).caused_by(cause);
    }

    Kind kind() const { return kind_; }
    // The carried text: the message, or the account id of a live-account refusal.
    const std::string& message() const { return message_; }
    const std::optional<bool>& paper_money() const { return paper_money_; }

    // The status of the server's answer, when one came with a status of 400 or more.
    std::optional<int> http_status() const { return http_status_; }
    // The error code the broker sent with its refusal (a TWS error code), when it sent one.
    std::optional<int> broker_code() const { return broker_code_; }
    // How the connection failed, when the failure is the connection's.
    std::optional<TransportKind> transport() const { return transport_; }

    Error&& with_http_status(int status) && {
        http_status_ = status;
        return std::move(*this);
    }
    Error&& with_broker_code(int code) && {
        broker_code_ = code;
        return std::move(*this);
    }
    Error&& with_transport(TransportKind kind) && {
        transport_ = kind;
        return std::move(*this);
    }
    // Takes the HTTP status, broker code and transport kind of the failure this one reports in its own words.
    Error&& caused_by(const Error& cause) && {
        http_status_ = cause.http_status_;
        broker_code_ = cause.broker_code_;
        transport_ = cause.transport_;
        return std::move(*this);
    }

    // Marks (when `unknown`) the failure of a request that may have reached the other side before its answer
    // was lost: what it asked for (an order, a cancel) may have been carried out, so it is neither a failure
    // nor a success.
    Error&& with_outcome_unknown(bool unknown = true) && {
        outcome_unknown_ = unknown;
        return std::move(*this);
    }
    bool outcome_unknown() const { return outcome_unknown_; }

    // The display text, e.g. "config error: missing [broker]".
    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::optional<bool> paper_money_;
    std::optional<int> http_status_;
    std::optional<int> broker_code_;
    std::optional<TransportKind> transport_;
    bool outcome_unknown_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

// Status of a fallible operation with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kestrix

// KX_TRY(expr): evaluates a Result; returns its error from the enclosing function, otherwise yields the
// value (for Status, yields nothing). Keeps protocol sequences flat instead of nested ifs.
#define KX_TRY(expr)                                                          \
    __extension__({                                                           \
        auto&& kx_try_result_ = (expr);                                       \
        if (!kx_try_result_) return ::kestrix::fail(std::move(kx_try_result_).error()); \
        std::move(kx_try_result_).value();                                    \
    })
