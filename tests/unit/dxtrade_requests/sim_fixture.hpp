#pragma once
// A simulated DXtrade platform for in-process request tests, and DxTradeHandles logged in to it the way
// the connect sequence builds them (one HTTP client, the login's cookies and CSRF token).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/handle.hpp"
#include "tests/support/simulators.hpp"

namespace kestrix::dxtrade::simtest {

class Simulator : public testsupport::DxTradeSimulator {
public:
    explicit Simulator(const std::string& scenario)
        : DxTradeSimulator(testsupport::source_path("sim/dxtrade/scenarios/" + scenario)) {}

    // Every recorded HTTP request so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        return await_records([](const nlohmann::json& j) { return j.is_object() && j.value("kind", "") == "http"; },
                             0);
    }
    // The last recorded request to `path`, or null.
    nlohmann::json last(const std::string& path) const {
        auto all = requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)["path"] == path) return *it;
        return nullptr;
    }
};

struct HandleOptions {
    std::optional<std::string> account = "D1001";
    std::optional<std::string> route = "SMART";
    std::string tracking_id = "track-1";
    std::optional<std::string> base_url_override;  // e.g. a port nobody listens on
};

inline std::shared_ptr<DxTradeHandle> logged_in_handle(const Simulator& sim, HandleOptions o = {}) {
    auto http = std::make_shared<const net::HttpClient>(browser_client_options(Millis(5000)));
    CookieJar jar;
    auto csrf = login(*http, sim.base_url(), "demo", "demo-password", jar);
    if (!csrf) throw std::runtime_error("login failed: " + csrf.error().to_string());
    DxTradeHandleFields f;
    f.base_url = o.base_url_override.value_or(sim.base_url());
    f.csrf_token = *csrf;
    f.tracking_id = o.tracking_id;
    f.default_stock_route = o.route;
    f.http_client = std::move(http);
    f.cookie_jar = std::make_shared<SharedCookieJar>(std::move(jar));
    f.active_account = std::make_shared<SharedAccountId>(o.account);
    return std::make_shared<DxTradeHandle>(std::move(f));
}

// No active account.
inline HandleOptions without_account() {
    HandleOptions o;
    o.account.reset();
    return o;
}
// Requests go to a loopback port with no listener: connections are refused.
inline HandleOptions refused_connections() {
    HandleOptions o;
    o.base_url_override = "http://127.0.0.1:1";
    return o;
}

}  // namespace kestrix::dxtrade::simtest
