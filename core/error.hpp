#pragma once
// Error: the one failure type of the core, and Result<T>.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kestrix {

class Error {
public:
    // The alternatives, in their fixed order.
    enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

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

    Kind kind() const { return kind_; }
    // The carried text: the message, or the account id of a live-account refusal.
    const std::string& message() const { return message_; }
    const std::optional<bool>& paper_money() const { return paper_money_; }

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
