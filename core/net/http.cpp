#include "core/net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/net/error_page.hpp"
#include "core/util/text.hpp"

namespace kestrix::net {
namespace {

// Bodies larger than this end the request as a transport failure instead of exhausting memory.
constexpr std::size_t max_body_bytes = 256u * 1024u * 1024u;
constexpr int max_redirects = 10;

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const Header& h) { return iequals(h.name, name); });
}

// Whether a request that ended with `rc` may have reached the server: the library's codes for failures
// before any byte could arrive (resolution, connection, TLS handshake, set-up) say no; after that it may
// have whenever any of the request was written (CURLINFO_REQUEST_SIZE), and for the codes of a lost answer
// (an empty or cut-off reply, a receive error) whatever the count says.
HttpFailure::Reach reach_of(CURL* h, CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_OUT_OF_MEMORY:
            return HttpFailure::Reach::NotSent;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_WEIRD_SERVER_REPLY:
            return HttpFailure::Reach::MayHaveArrived;
        default:
            break;
    }
    long written = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK) return HttpFailure::Reach::MayHaveArrived;
    return written > 0 ? HttpFailure::Reach::MayHaveArrived : HttpFailure::Reach::NotSent;
}

// How the connection failed, by the library's code.
TransportKind transport_kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportKind::Unresolved;
        case CURLE_COULDNT_CONNECT:
            return TransportKind::Refused;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportKind::TimedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return TransportKind::Closed;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return TransportKind::Reset;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return TransportKind::Tls;
        default:
            return TransportKind::Failed;
    }
}

// A header name is a non-empty token; a value must not break the request's line structure.
std::optional<std::string> header_problem(const Header& h) {
    if (h.name.empty()) return "empty header name";
    for (unsigned char c : h.name) {
        if (c <= 0x20 || c >= 0x7f || c == ':' || c == ';') return fmt::format("invalid header name \"{}\"", h.name);
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fmt::format("header {} contains a line break or NUL", h.name);
    }
    return std::nullopt;
}

// Scheme, host and port of an absolute http(s) URL, lower-cased, the port filled in from the scheme.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
}

std::optional<Origin> origin_of(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    Origin o{lower(url.substr(0, colon)), {}, {}};
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) return std::nullopt;
    o.host = lower(host);
    o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
    return o;
}

std::string origin_text(const Origin& o) { return o.scheme + "://" + o.host + ":" + o.port; }

// The request a redirect leads to, as a browser makes it.
struct Hop {
    Method method;
    std::string url;
    Headers headers;
    bool keeps_body;
};

// Follows a redirect answer (status and absolute target) of a request as a browser does and no further:
// 303, and 301/302 after a POST, become a GET without body; the others keep method and body, but only
// within the origin; nothing goes from https to http, and no body, Cookie or X-CSRF-Token to another
// origin. An error text says why the redirect was refused.
std::expected<Hop, std::string> next_hop(const Hop& from, long status, const std::string& target) {
    auto refused = [&](std::string_view why) {
        return std::unexpected(fmt::format("refused to follow the redirect ({}) from {} to {}: {}", status, from.url,
                                           target, why));
    };
    auto here = origin_of(from.url);
    auto there = origin_of(target);
    if (!here || !there) return refused("not an http or https URL");
    if (here->scheme == "https" && there->scheme == "http") return refused("it leaves https for http");

    Hop next{from.method, target, from.headers, from.keeps_body};
    if ((status == 303 && from.method != Method::Get) || ((status == 301 || status == 302) && from.method == Method::Post)) {
        next.method = Method::Get;
        next.keeps_body = false;
        std::erase_if(next.headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
    }
    if (*here == *there) return next;
    if (next.method != Method::Get)
        return refused(fmt::format("it would repeat the request with its body at another origin ({})", origin_text(*there)));
    for (const char* secret : {"Cookie", "X-CSRF-Token"}) {
        for (const auto& h : next.headers) {
            if (iequals(h.name, secret) && !h.value.empty())
                return refused(fmt::format("it would send the session's {} to another origin ({})", secret,
                                           origin_text(*there)));
        }
    }
    return next;
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// A curl easy handle, cleaned up when dropped.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A curl header list, freed when dropped.
struct SList {
    std::unique_ptr<curl_slist, SListFree> list;
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return false;
        // curl_slist_append returns the head it was given, or a new head for an empty list.
        if (next != list.get()) list.reset(next);
        return true;
    }
};

struct Sink {
    std::string body;
    bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > max_body_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

Status global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) return fail(Error::http(curl_easy_strerror(rc)));
    return {};
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers) {
        if (iequals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

HttpFailure HttpFailure::status(HttpResponse response) { return HttpFailure(std::move(response)); }
HttpFailure HttpFailure::transport(std::string text, Reach reach, std::optional<TransportKind> kind) {
    return HttpFailure(std::move(text), reach, kind);
}

const std::string& HttpFailure::transport_text() const {
    static const std::string empty;
    const auto* text = std::get_if<std::string>(&v_);
    return text ? *text : empty;
}

namespace {
std::string failure_text(const HttpFailure& failure) {
    if (const auto* r = failure.response())
        return fmt::format("HTTP {} from {}: {}", r->status, escape_control(r->url),
                           shown_error_body(r->status, r->header("Content-Type"), r->body));
    return escape_control(failure.transport_text());
}
}  // namespace

Error HttpFailure::to_error() const {
    Error e = Error::http(failure_text(*this)).with_outcome_unknown(may_have_arrived());
    if (const auto* r = response()) return std::move(e).with_http_status(static_cast<int>(r->status));
    if (kind_) return std::move(e).with_transport(*kind_);
    return e;
}

std::string HttpFailure::description() const { return failure_text(*this); }

Result<HttpResponse> into_result(HttpResult outcome) {
    if (!outcome) return fail(outcome.error().to_error());
    return std::move(outcome).value();
}

struct HttpClient::Impl {
    ClientOptions options;
    TrustLocations trust;
    std::mutex mutex;
    std::vector<EasyHandle> idle;  // handles keep their connections and CA store between requests

    explicit Impl(ClientOptions o) : options(std::move(o)), trust(trust_locations(options.ca_file)) {}

    EasyHandle acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                EasyHandle h = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(h.get());
                return h;
            }
        }
        return EasyHandle(curl_easy_init());
    }
    void release(EasyHandle h) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(h));
    }

    // One exchange, no redirect followed; `redirect_to` receives the absolute target of a redirect answer.
    HttpResult perform(CURL* h, Method method, std::string_view url, const Headers& headers, std::string_view body,
                       Millis timeout, std::string& redirect_to) const;
};

HttpResult HttpClient::Impl::perform(CURL* h, Method method, std::string_view url, const Headers& headers,
                                     std::string_view body, Millis timeout, std::string& redirect_to) const {
    // 1. The header list, in the caller's order. "Name;" is curl's way to send a header with an empty value.
    //    Headers curl would add by itself (Accept, Content-Type for a body, Expect) are suppressed when the
    //    caller did not give them, so the wire carries only Host, User-Agent, the list and Content-Length.
    SList list;
    for (const auto& hd : headers) {
        if (auto problem = header_problem(hd)) return std::unexpected(HttpFailure::transport(*problem));
        std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        if (!list.append(line)) return std::unexpected(HttpFailure::transport("out of memory"));
    }
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
        if (!has_header(headers, name) && !list.append(std::string(name) + ":")) {
            return std::unexpected(HttpFailure::transport("out of memory"));
        }
    }

    std::string url_text(url);
    std::string user_agent = options.user_agent.value;
    Sink sink;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // 2. Transport options: HTTP/1.1, the time left of the overall deadline, verification on. Redirects are
    //    followed by the caller, hop by hop.
    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, timeout.count())));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // With an Accept-Encoding header of the caller's, decode every encoding the library knows; the header
    // sent stays the caller's text.
    if (has_header(headers, "Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // 3. Method and body.
    switch (method) {
        case Method::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
        case Method::Put:
        case Method::Delete:
            // A request on a reused connection that dies before any answer is silently sent again by the
            // library. A POST (an order, a short locate) or a DELETE (a cancel) must reach the server at most
            // once, so every request with a method other than GET gets a connection of its own, where no such
            // retry happens.
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            if (method != Method::Delete || !body.empty()) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
            }
            if (method == Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            if (method == Method::Delete) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }

    // 4. Perform, then sort the outcome.
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (sink.too_large) {
            return std::unexpected(HttpFailure::transport(
                fmt::format("response body larger than {} bytes", max_body_bytes), HttpFailure::Reach::MayHaveArrived));
        }
        return std::unexpected(
            HttpFailure::transport(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc), reach_of(h, rc),
                                   transport_kind_of(rc)));
    }

    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
    struct curl_header* prev = nullptr;
    while (struct curl_header* hd = curl_easy_nextheader(h, CURLH_HEADER, -1, prev)) {
        response.headers.push_back(Header{hd->name ? hd->name : "", hd->value ? hd->value : ""});
        prev = hd;
    }
    response.body = std::move(sink.body);
    if (response.status == 301 || response.status == 302 || response.status == 303 || response.status == 307 ||
        response.status == 308) {
        char* target = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) redirect_to = target;
    }
    if (response.status >= 400) return std::unexpected(HttpFailure::status(std::move(response)));
    return response;
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

HttpResult HttpClient::request(Method method, std::string_view url, const Headers& headers,
                               std::string_view body) const {
    EasyHandle handle = impl_->acquire();
    CURL* h = handle.get();
    if (!h) return std::unexpected(HttpFailure::transport("cannot create an HTTP request handle"));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + impl_->options.timeout.value;
    const auto start = origin_of(url);
    Hop hop{method, std::string(url), headers, method != Method::Get};
    Headers kept_cookies;  // Set-Cookie of the redirect answers from the request's own origin
    HttpResult result = std::unexpected(HttpFailure::transport("no request made"));
    int redirects = 0;
    for (;; ++redirects) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            result = std::unexpected(HttpFailure::transport(fmt::format(
                "Operation timed out after {} milliseconds following redirects", impl_->options.timeout.value.count()),
                HttpFailure::Reach::NotSent, TransportKind::TimedOut));
            break;
        }
        std::string redirect_to;
        result = impl_->perform(h, hop.method, hop.url, hop.headers, hop.keeps_body ? body : std::string_view{}, left,
                                redirect_to);
        // Forget per-request pointers (header list, buffers) before the handle is used again or pooled.
        curl_easy_reset(h);
        if (!result || redirect_to.empty()) break;
        if (redirects == max_redirects) {
            result = std::unexpected(HttpFailure::transport(fmt::format("Maximum ({}) redirects followed", max_redirects)));
            break;
        }
        auto next = next_hop(hop, result->status, redirect_to);
        if (!next) {
            result = std::unexpected(HttpFailure::transport(std::move(next.error())));
            break;
        }
        if (start && origin_of(hop.url) == start) {
            for (const auto& hd : result->headers)
                if (iequals(hd.name, "Set-Cookie")) kept_cookies.push_back(hd);
        }
        hop = std::move(*next);
    }
    impl_->release(std::move(handle));
    // Once a redirect was followed the server has answered the request itself: a request lost further on
    // may have been acted on.
    if (!result && result.error().is_transport() && redirects > 0 && !result.error().may_have_arrived())
        result = std::unexpected(
            HttpFailure::transport(result.error().transport_text(), HttpFailure::Reach::MayHaveArrived,
                                   result.error().transport_kind()));
    // Cookies set along the way come before the final answer's own, in the order received.
    if (!kept_cookies.empty()) {
        HttpResponse* final_answer = result ? &*result : result.error().response();
        if (final_answer)
            final_answer->headers.insert(final_answer->headers.begin(), kept_cookies.begin(), kept_cookies.end());
    }
    return result;
}

}  // namespace kestrix::net
