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

#include "core/timings.hpp"
#include "tests/support/support.hpp"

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

class SimPeer {
public:
    explicit SimPeer(const json& scenario, const std::vector<std::string>& extra_args = {}) {
        std::ofstream(dir_.file("scenario.json")) << scenario.dump();
        std::vector<std::string> argv = {"/usr/bin/python3", testsupport::source_path("sim/dxtrade/server.py"),
                                         "--scenario", dir_.file("scenario.json"), "--record", record_path()};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        child_.emplace(argv);
        port_ = child_->wait_for_port();
    }

    std::string base_url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    const testsupport::TempDir& dir() const { return dir_; }
    std::string record_path() const { return dir_.file("record.jsonl"); }

    // Every record line so far.
    std::vector<json> records() const {
        std::vector<json> out;
        std::ifstream in(record_path());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }

    // Records matching `pred`, waiting up to `limit` for at least `count` of them (WebSocket events are
    // recorded as the server reads them, a little after the client sent them).
    std::vector<json> wait_records(const std::function<bool(const json&)>& pred, std::size_t count = 1,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            std::vector<json> hits;
            for (auto& r : records()) {
                if (pred(r)) hits.push_back(r);
            }
            if (hits.size() >= count || std::chrono::steady_clock::now() >= deadline) return hits;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<json> http(const std::string& method, const std::string& path) const {
        return wait_records(
            [&](const json& r) { return r["kind"] == "http" && r["method"] == method && r["path"] == path; }, 0);
    }

private:
    testsupport::TempDir dir_;
    std::optional<testsupport::ChildProcess> child_;
    int port_ = 0;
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
