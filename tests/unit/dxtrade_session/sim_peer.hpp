#pragma once
// The simulated DXtrade platform as an in-process test peer: a scenario written to a temp dir, the server
// started on an ephemeral port, and its record of everything the client sent.

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broker/timings.hpp"
#include "tests/support/simulators.hpp"

namespace kestrix::dxtrade::testing {

using nlohmann::json;

// Short waits so a whole connect takes about a second.
inline Timings fast_timings() {
    using namespace std::chrono_literals;
    Timings t;
    t.handshake_read_timeout = 1000ms;
    t.snapshot_deadline = 1500ms;
    t.settle_window = 150ms;
    t.stream_read_timeout = 150ms;
    t.account_switch_pause = 50ms;
    t.drain_read_timeout = 50ms;
    t.drain_duration = 300ms;
    t.settings_pause = 50ms;
    t.http_request_timeout = 5000ms;
    return t;
}

inline json paper_account(const std::string& id) {
    return json{{"id", id}, {"accountCode", "C" + id}, {"paperMoney", true}, {"currency", "USD"}};
}

// A scenario with user demo / demo-password, a fixed CSRF token and tracking id, and one paper account
// P1 that is current. Tests adjust it before starting the peer.
inline json base_scenario() {
    return json{
        {"username", "demo"},
        {"password", "demo-password"},
        {"csrf_token", "tok-123"},
        {"accounts", json::array({paper_account("P1")})},
        {"current_account", "P1"},
        {"websocket", {{"tracking_id", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}, {"keepalive_ms", 100}}},
    };
}

class SimPeer : public testsupport::DxTradeSimulator {
public:
    using DxTradeSimulator::DxTradeSimulator;

    // Records matching `pred`, waiting up to `limit` for at least `count` of them (WebSocket events are
    // recorded as the server reads them, a little after the client sent them).
    std::vector<json> wait_records(const std::function<bool(const json&)>& pred, std::size_t count = 1,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return await_records(pred, count, limit);
    }

    std::vector<json> http(const std::string& method, const std::string& path) const {
        return wait_records(
            [&](const json& r) { return r["kind"] == "http" && r["method"] == method && r["path"] == path; }, 0);
    }
};

// Header names of a recorded request, without the ones the HTTP client adds itself.
inline std::vector<std::string> sent_header_names(const json& record) {
    std::vector<std::string> names;
    for (const auto& h : record["headers"]) {
        auto name = h[0].get<std::string>();
        if (name == "Host" || name == "User-Agent" || name == "Content-Length") continue;
        names.push_back(name);
    }
    return names;
}

// Standard error captured by the test, without the peer's own diagnostic lines (the peer shares it).
inline std::string without_peer_lines(const std::string& captured) {
    std::string out;
    std::size_t pos = 0;
    while (pos < captured.size()) {
        auto end = captured.find('\n', pos);
        end = end == std::string::npos ? captured.size() : end + 1;
        auto line = captured.substr(pos, end - pos);
        if (line.rfind("[dxsim]", 0) != 0) out += line;
        pos = end;
    }
    return out;
}

inline std::optional<std::string> header_value(const json& record, const std::string& name) {
    for (const auto& h : record["headers"]) {
        if (h[0] == name) return h[1].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace kestrix::dxtrade::testing
