/*
 * Walks from the configured address to a working login one layer at a time, recording a Checkup
 * per step with advice when it fails. The steps run in order of dependency and the walk stops at
 * the first failure, so the last entry of a failed run names the layer to repair. The raw TCP and
 * TLS connections serve their own checks; the login page and the login go through a separate HTTP
 * client. The full doctor run puts the credential store results ahead of these.
 */
#include "core/dxtrade/probe.hpp"

#include <fmt/format.h>

#include "core/config/keyring.hpp"
#include "core/config/keyring_check.hpp"
#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/cookie_jar.hpp"
#include "core/dxtrade/login_rules.hpp"
#include "core/dxtrade/stream.hpp"
#include "core/net/byte_stream.hpp"
#include "core/net/ws_handshake.hpp"
#include "core/util/text.hpp"
#include "core/net/tcp.hpp"

namespace kestrix::dxtrade {
namespace {

using transport::TransportError;

// Computed afresh at each call, so the TLS handshake gets its full time however long the connect
// took.
transport::Deadline step_deadline() { return transport::Clock::now() + kProbeStepTimeout; }

// For text from the configuration or the network that ends up in a report. Cutting comes before
// escaping, so the cut cannot split an escape sequence, though the escaped result may exceed 300
// characters.
std::string shown(std::string_view text) { return escape_control(truncate_chars(text, 300)); }

}  // namespace

Checkups probe_platform(const Config& config, bool login) {
    Checkups out;
    // The address as the connect uses it.
    const std::string base_url = normalize_base_url(config.broker.base_url);

    // 1. The base URL names a host (and a port) of an http or https platform.
    const bool https = base_url.starts_with("https://");
    auto url = net::parse_ws_url(websocket_url(base_url));
    // Host and port are parsed from the derived websocket address, so the scheme of the base URL
    // itself needs its own test. When parsing succeeded and this branch is still taken, the scheme
    // is the one remaining reason, hence "another scheme".
    if (!url || (!https && !base_url.starts_with("http://"))) {
        out.push_back(Checkup::failed(
            "dxtrade-url", fmt::format("base_url \"{}\" is not an http(s) address: {}", shown(base_url),
                                       url ? "another scheme" : shown(url.error())),
            "Set [broker] base_url to the address you open the platform at in a browser, e.g. "
            "https://trade.example.com."));
        return out;
    }
    out.push_back(Checkup::pass("dxtrade-url", shown(base_url)));
    const std::string where = fmt::format("{}:{}", shown(url->host), url->port);

    // 2. The name resolves and the port takes a TCP connection.
    auto fd = transport::tcp_connect(url->host, url->port, step_deadline());
    // One tcp_connect call does both the name lookup and the connection, and the error kind tells
    // which of them failed.
    if (!fd && fd.error().kind() == TransportError::Kind::Unresolved) {
        out.push_back(Checkup::failed(
            "dxtrade-resolve", fmt::format("{} does not resolve: {}", shown(url->host), shown(fd.error().text())),
            "Check the host name in [broker] base_url and this machine's DNS."));
        return out;
    }
    // Reached with a connection or with a failure other than Unresolved. Both mean the name was
    // found, so this pass is recorded before the TCP result is looked at; a refused port gives a
    // resolve pass followed by a TCP failure.
    out.push_back(Checkup::pass("dxtrade-resolve", fmt::format("{} resolves", shown(url->host))));
    if (!fd) {
        const bool refused = fd.error().kind() == TransportError::Kind::Refused;
        out.push_back(Checkup::failed(
            "dxtrade-tcp", fmt::format("{}: {}", where, shown(fd.error().text())),
            refused ? "Nothing listens there: check the port in [broker] base_url."
                    : "The platform does not answer: check your network, proxy or firewall, and the address."));
        return out;
    }
    out.push_back(Checkup::pass("dxtrade-tcp", fmt::format("{} accepts connections", where)));

    // 3. TLS with the certificate and host name verified.
    if (https) {
        // The TCP connection is moved into the TLS stream, so `fd` must not be used after this in
        // the https branch.
        auto tls = net::ByteStream::tls(std::move(*fd), url->host, std::nullopt, step_deadline());
        if (!tls) {
            out.push_back(Checkup::failed("dxtrade-tls", fmt::format("{}: {}", where, shown(tls.error().text())),
                                          "The platform's certificate is not trusted here: check the address, "
                                          "the system clock and the ca-certificates package."));
            return out;
        }
        // The handshake was all this connection was for; the page request below does not use it.
        tls->shutdown();
        out.push_back(Checkup::pass("dxtrade-tls", "the certificate is valid for the host"));
    } else {
        // Plain http has no TLS step, so the test connection is dropped here and no "dxtrade-tls"
        // entry appears.
        fd->reset();
    }

    // 4. The login page, fetched as a browser does, carries the CSRF token the login needs.
    net::ClientOptions options = browser_client_options(std::chrono::duration_cast<Millis>(kProbeStepTimeout));
    // The same client fetches the page and performs the login, so both run under the step timeout
    // set in its options.
    net::HttpClient http(std::move(options));
    auto page = http.get(base_url, navigation_headers());
    if (!page) {
        out.push_back(Checkup::failed("dxtrade-login-page", shown(page.error().description()),
                                      "The login page does not load: open base_url in a browser to check it "
                                      "is the platform's address."));
        return out;
    }
    // Used purely as evidence that this is the login page: the token is not handed to the login
    // call below.
    std::string csrf = extract_csrf_token(page->body);
    if (csrf.empty()) {
        out.push_back(Checkup::failed("dxtrade-login-page",
                                      fmt::format("HTTP {} without a CSRF token", page->status),
                                      "This address is not a DXtrade login page: set base_url to the platform's "
                                      "own address."));
        return out;
    }
    out.push_back(Checkup::pass("dxtrade-login-page", fmt::format("HTTP {} with its CSRF token", page->status)));

    // 5. Only when asked: the login with the stored credentials.
    if (!login) return out;
    auto credentials = load_credentials();
    if (!credentials) {
        out.push_back(Checkup::failed("dxtrade-login", shown(credentials.error().message()),
                                      "Store the credentials in the keyring first (see the keyring checks)."));
        return out;
    }
    // A jar of its own keeps the cookies of this trial login apart from any live session; it is
    // gone when the function returns.
    CookieJar jar;
    auto logged_in = dxtrade::login(http, base_url, credentials->username, credentials->password, jar);
    // Overwrites the password with zero bytes of the same length as soon as the login returns,
    // before the result is examined, so both outcomes pass through it.
    credentials->password.assign(credentials->password.size(), '\0');
    if (!logged_in) {
        out.push_back(Checkup::failed("dxtrade-login", shown(logged_in.error().to_string()),
                                      "The platform refused the login: store the right user name and password "
                                      "with secret-tool."));
        return out;
    }
    out.push_back(Checkup::pass("dxtrade-login", "the platform accepted the stored credentials"));
    return out;
}

Checkups doctor_checks(const Config& config, bool login) {
    Checkups out = check_credential_store();
    // Runs whatever the store checks found: with `login` false the platform steps need no
    // credentials, and with it true they load the credentials themselves and report a failure of
    // their own.
    Checkups platform = probe_platform(config, login);
    out.insert(out.end(), std::make_move_iterator(platform.begin()), std::make_move_iterator(platform.end()));
    return out;
}

}  // namespace kestrix::dxtrade
