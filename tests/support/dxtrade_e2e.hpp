#pragma once
// The DXtrade end-to-end fixture: the real binary against the simulated platform (sim/dxtrade/server.py),
// credentials in a real private keyring. A test process runs inside tests/with-keyring (a session bus of
// its own with an unlocked gnome-keyring-daemon and a fresh HOME), so each case starts from an empty
// keyring and home.
//
//   class TradeE2e : public DxTradeE2e {
//       void SetUp() override {
//           DxTradeE2e::SetUp();
//           store_demo_credentials();
//           start_sim(scenario());
//           write_config("[account]\nid = \"P1\"\n");
//       }
//   };
//   TEST_F(TradeE2e, ...) { auto r = run({"buy", "nvda", "10", "--yes"}); ... requests("/api/orders/single") ... }

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/simulators.hpp"

namespace kestrix::e2e {

// The lines of a [broker] table holding the user name and password the simulator's scenarios accept
// (the program moves them into the keyring on its first run).
inline constexpr const char* kDemoCredentialLines = "username = \"demo\"\npassword = \"demo-password\"\n";

// A configuration for the platform at `base_url`: the [broker] table (broker type, base URL, then
// `broker_lines`), a blank line, then `tables`.
std::string dxtrade_config(const std::string& base_url, const std::string& tables,
                           const std::string& broker_lines = "");

class DxTradeE2e : public ::testing::Test {
protected:
    // Fails the case unless it runs inside tests/with-keyring; the configuration file goes into its HOME.
    void SetUp() override;

    // Stores a credential-store entry the way a user would, with secret-tool.
    static void store(const std::string& entry, const std::string& secret);
    // The user name and password the scenarios accept.
    static void store_demo_credentials();

    // Starts the platform on a scenario (a fresh process and record; one started before is stopped first),
    // over TLS with a new test certificate (cert_) when `tls`.
    testsupport::DxTradeSimulator& start_sim(const nlohmann::json& scenario, bool tls = false);
    // The same with a scenario file below the source tree, e.g. "sim/dxtrade/scenarios/test_requests.json".
    testsupport::DxTradeSimulator& start_sim_on_file(const std::string& relative_path);

    // Writes dxtrade_config(base_url_ + "/", tables, broker_lines) to config_.
    void write_config(const std::string& tables, const std::string& broker_lines = "");

    // `command` after "--config <config_>".
    std::vector<std::string> args(std::vector<std::string> command) const;
    // Runs the binary with config_ and `env`, never with KESTRIX_DEBUG; a run that outlives `limit` fails.
    RunResult run(std::vector<std::string> command, Env env = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(90));
    // run() as a function of the arguments and the environment (e.g. for a WarmSession).
    std::function<RunResult(const std::vector<std::string>&, const Env&)> runner(
        std::chrono::milliseconds limit = std::chrono::seconds(120));

    // Every record of the running platform, and the records of the HTTP requests it read on `path`.
    std::vector<nlohmann::json> records() const { return sim_->records(); }
    std::vector<nlohmann::json> requests(const std::string& path) const { return sim_->http_requests(path); }

    std::filesystem::path home_;
    std::filesystem::path config_;
    std::string base_url_;  // the running platform's, without the final "/"
    testsupport::TestCertificate cert_;
    std::unique_ptr<testsupport::DxTradeSimulator> sim_;
};

}  // namespace kestrix::e2e
