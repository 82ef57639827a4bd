/*
 * Checks in three steps whether the configured gateway can be used: reading its address, opening a
 * plain TCP connection, then a full API connect with the configured client id. Each step needs the
 * one before it, so the first failure adds its entry and ends the probe, and the returned list is
 * shorter the earlier that happens. A failed entry carries both what went wrong and what the user
 * can do about it. Text from the configuration, the system or TWS goes through one helper before
 * it is shown.
 */
#include "core/ibkr/probe.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ibkr/connect_rules.hpp"
#include "core/ibkr/tws/client.hpp"
#include "core/ibkr/tws/handshake.hpp"
#include "core/util/text.hpp"
#include "core/net/tcp.hpp"

namespace kestrix::ibkr {
namespace {

// Cuts before escaping, so the 300 counts raw characters: the cut cannot split an escape sequence,
// and the result can be longer than 300 once control characters are written out.
std::string shown(std::string_view text) { return escape_control(truncate_chars(text, 300)); }

// The usual ports of `host` other than `configured` that take a TCP connection, tried one after the other.
std::vector<std::string> answering_usual_ports(const std::string& host, std::string_view configured) {
    std::vector<std::string> answering;
    for (std::uint16_t port : kUsualGatewayPorts) {
        const std::string p = std::to_string(port);
        if (p == configured) continue;
        // The deadline is taken anew for each port, so silent ports add up: with 4002 configured,
        // 4001, 7496 and 7497 are tried for at most about 3 seconds together. The connection is
        // only a test and is not kept.
        if (transport::tcp_connect(host, p, transport::Clock::now() + kProbePortTimeout)) answering.push_back(p);
    }
    return answering;
}

}  // namespace

Checkups probe_gateway(const Config& config) {
    Checkups out;
    const std::string address = gateway_address(config);
    const std::int32_t client_id = config.broker.client_id.value_or(kDefaultClientId);

    // 1. The address, as the connector reads it.
    auto parsed = tws::detail::parse_address(address);
    if (!parsed) {
        out.push_back(Checkup::failed("gateway", shown(parsed.error().message()),
                                      "Set [broker] gateway_address to host:port, e.g. 127.0.0.1:4002."));
        return out;
    }

    // 2. Something listens there; when nothing does, which of the usual ports on that host answer.
    auto fd = transport::tcp_connect(parsed->host, parsed->port, transport::Clock::now() + kProbeConnectTimeout);
    if (!fd) {
        const std::vector<std::string> others = answering_usual_ports(parsed->host, parsed->port);
        std::string detail = fmt::format("{}: {}", shown(address), shown(fd.error().text()));
        std::string fix = "Start TWS or IB Gateway and enable API connections (Configure > Settings > API).";
        if (!others.empty()) {
            detail += fmt::format("; answering on {}: {}", shown(parsed->host), fmt::join(others, ", "));
            // The suggestion is the first port that answered, in the order of kUsualGatewayPorts:
            // if 4001 and 7497 answer, the detail names both and the fix proposes 4001.
            fix = fmt::format("Set [broker] gateway_address = \"{}:{}\", or enable the API on port {} in TWS or "
                              "IB Gateway.", shown(parsed->host), others.front(), parsed->port);
        } else {
            detail += fmt::format("; none of 4001, 4002, 7496, 7497 answers on {}", shown(parsed->host));
        }
        out.push_back(Checkup::failed("gateway", std::move(detail), std::move(fix)));
        return out;
    }
    // The test connection is let go before the API connect below opens its own.
    fd->reset();
    out.push_back(Checkup::pass("gateway", fmt::format("{} accepts connections", shown(address))));

    // 3. The API opening as the connector does it, with the configured client id: TWS answers error 326 (or
    //    closes) when another program holds the id.
    tws::ConnectOptions options{kProbeConnectTimeout, kProbeHandshakeTimeout};
    auto client = tws::Client::connect(address, client_id, options);
    if (client) {
        out.push_back(Checkup::pass("gateway-api", fmt::format("API server version {}", (*client)->server_version())));
        out.push_back(Checkup::pass("client-id", fmt::format("client id {} is free", client_id)));
        return out;
    }
    const tws::Failure& why = client.error();
    // Only a rejection proves that the API itself answered, so it alone yields a gateway-api pass
    // with a client-id failure. The other kinds fail gateway-api and add no client-id entry, since
    // nothing was learned about the id. There is no default: a kind without a case would leave the
    // list with the gateway pass alone.
    switch (why.kind) {
        case tws::FailureKind::Rejected:
            out.push_back(Checkup::pass("gateway-api", "the API answers"));
            out.push_back(Checkup::failed(
                "client-id", fmt::format("client id {} refused: {}", client_id, shown(why.message())),
                fmt::format("Another program is connected as client {0}: close it, or set [broker] client_id to "
                            "another id (and check that TWS trusts this machine's address).", client_id)));
            break;
        case tws::FailureKind::WrongVersion:
            out.push_back(Checkup::failed("gateway-api", shown(why.message()),
                                          "Update TWS or IB Gateway to a current version."));
            break;
        case tws::FailureKind::TimedOut:
            out.push_back(Checkup::failed("gateway-api", shown(why.message()),
                                          "TWS or IB Gateway took the connection but did not answer the API: "
                                          "enable API connections and accept this one if it asks."));
            break;
        case tws::FailureKind::Refused:
        case tws::FailureKind::Closed:
        case tws::FailureKind::Other:
            out.push_back(Checkup::failed("gateway-api", shown(why.message()),
                                          "Restart TWS or IB Gateway and check its API settings."));
            break;
    }
    return out;
}

}  // namespace kestrix::ibkr
