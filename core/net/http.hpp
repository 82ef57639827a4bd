#pragma once
// HTTP client: a thin RAII wrapper over libcurl. Options are small strong types; every request ends in one
// value that carries either the response or the failure (a status failure still carries its response).
//
// Behaviour every request shares:
// - HTTP/1.1 only (header text and order on the wire are what the caller gave);
// - on the wire: Host, User-Agent, the caller's headers in the given order, then Content-Length when a body
//   is sent; nothing else (no default Accept, Content-Type or Expect). An empty value is sent as "Name:" with
//   nothing after it. A header list that contains "Accept-Encoding" makes the client decode whatever of
//   gzip, deflate, br and zstd the server answers with (the header itself is sent verbatim);
// - redirects followed as a browser follows them and no further (at most 10): 303, and 301/302 after a
//   POST, continue as a GET without body; 301/302/307/308 otherwise keep method and body, but only within
//   the origin (scheme, host, port). A redirect from https to http, one that would repeat a request with a
//   body at another origin, or one that would carry a Cookie or X-CSRF-Token header to another origin is
//   refused: the request ends as a transport failure saying so. The final URL is reported;
// - one overall deadline per request (connection, sending and reading the whole answer together);
// - TLS certificates and host names always verified: against the system trust store, or, when the
//   environment sets OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR, against those, or against `CaFile` when given;
// - no cookie state of its own: Set-Cookie headers are only reported, Cookie only sent when the caller
//   puts it in the header list.
//
// One client may be used from several threads at once; connections are reused between requests.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/error.hpp"
#include "core/net/trust.hpp"
#include "core/broker/timings.hpp"

namespace kestrix::net {

// Process-wide set-up of the HTTP library. Call once in `main` before any thread starts (later calls do
// nothing). Returns an error when the library cannot be initialised.
Status global_init();

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Strong option types.
struct UserAgent {
    std::string value;
};
struct RequestTimeout {  // overall deadline of one request
    Millis value{Timings::defaults().http_request_timeout};
};

struct ClientOptions {
    UserAgent user_agent;
    RequestTimeout timeout{};
    std::optional<CaFile> ca_file{};
};

enum class Method { Get, Post, Put, Delete };

// The final answer of a request (after redirects).
struct HttpResponse {
    long status = 0;
    std::string url;      // final URL after redirects
    Headers headers;      // the final answer's headers, in the order received, duplicates kept, preceded by
                          // the Set-Cookie headers of the redirect answers from the request's own origin
    std::string body;     // decoded body bytes

    // First value of a header, name matched without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of a header in the order received (e.g. all Set-Cookie values), name matched without
    // regard to case.
    std::vector<std::string_view> header_values(std::string_view name) const;
};

// Why a request did not succeed: the server answered with status >= 400 (the answer is carried), or no
// answer arrived (name resolution, connection, TLS, timeout, malformed reply, refused request) and only the
// library's text is carried.
class HttpFailure {
public:
    // Whether a request that got no answer may still have reached the server.
    enum class Reach {
        NotSent,        // it cannot have: refused connection, name resolution, TLS handshake, refused locally
        MayHaveArrived  // it may have: written, then a deadline, an empty reply, a reset, a cut-off answer
    };
    static HttpFailure status(HttpResponse response);
    // `kind` says how the connection failed; none for a request refused before or after the connection
    // (a header with CR/LF, a redirect not followed, an oversized body).
    static HttpFailure transport(std::string text, Reach reach = Reach::NotSent,
                                 std::optional<TransportKind> kind = std::nullopt);

    bool is_status() const { return std::holds_alternative<HttpResponse>(v_); }
    bool is_transport() const { return !is_status(); }
    // The answer of a status failure; nullptr for a transport failure.
    const HttpResponse* response() const { return std::get_if<HttpResponse>(&v_); }
    HttpResponse* response() { return std::get_if<HttpResponse>(&v_); }
    // The transport failure's text, e.g. "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't
    // connect to server"; empty for a status failure.
    const std::string& transport_text() const;
    // How the connection failed, for a transport failure that was the connection's.
    std::optional<TransportKind> transport_kind() const { return kind_; }
    // Whether the server may have received the request and acted on it without its answer arriving (a
    // transport failure after the request was written, or during a redirect it answered with); false for a
    // status failure (the answer is known) and for a request that cannot have left.
    bool may_have_arrived() const { return reach_ == Reach::MayHaveArrived; }

    // Error::Http with "HTTP {status} from {url}: {body}" for a status failure, the body as
    // shown_error_body shows it (a short text whole, an HTML page summed up by its title and size), the
    // transport text otherwise. One bounded line; the texts are shown with their control characters escaped.
    // It carries the status as Error::http_status() or the transport kind as Error::transport(); a failure
    // that may have arrived carries Error::outcome_unknown().
    Error to_error() const;
    // The failure as `to_error`'s text, for diagnostics and warnings.
    std::string description() const;

private:
    explicit HttpFailure(std::variant<HttpResponse, std::string> v, Reach reach = Reach::NotSent,
                         std::optional<TransportKind> kind = std::nullopt)
        : v_(std::move(v)), reach_(reach), kind_(kind) {}
    std::variant<HttpResponse, std::string> v_;
    Reach reach_ = Reach::NotSent;
    std::optional<TransportKind> kind_;
};

// Success (status < 400) or the failure.
using HttpResult = std::expected<HttpResponse, HttpFailure>;

// Turns an outcome into the core's Result: a failure becomes its `to_error()`.
Result<HttpResponse> into_result(HttpResult outcome);

class HttpClient {
public:
    explicit HttpClient(ClientOptions options);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request. `body` is sent for every method except Get (Post with an empty body sends
    // "Content-Length: 0"); its content type is the caller's Content-Type header. A header name or value
    // containing CR or LF is refused as a transport failure before anything is sent.
    HttpResult request(Method method, std::string_view url, const Headers& headers,
                       std::string_view body = {}) const;

    HttpResult get(std::string_view url, const Headers& headers) const {
        return request(Method::Get, url, headers);
    }
    HttpResult post(std::string_view url, const Headers& headers, std::string_view body = {}) const {
        return request(Method::Post, url, headers, body);
    }
    HttpResult put(std::string_view url, const Headers& headers, std::string_view body = {}) const {
        return request(Method::Put, url, headers, body);
    }
    HttpResult del(std::string_view url, const Headers& headers, std::string_view body = {}) const {
        return request(Method::Delete, url, headers, body);
    }

    const ClientOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix::net
