/*
 * Drives one end-to-end case: SetUp fixes the paths under HOME, a start_sim call launches the
 * platform and sets base_url_, write_config puts that address into the configuration file, and run
 * hands the file to the binary. The address is copied when the file is written, so starting
 * another simulator calls for write_config again.
 */
#include "tests/support/dxtrade_e2e.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/keyring.hpp"

namespace kestrix::e2e {

// broker_lines comes before tables so that its keys still belong to [broker]; tables has to open
// with a header of its own, such as [account], or its keys would fall into [broker] too.
std::string dxtrade_config(const std::string& base_url, const std::string& tables, const std::string& broker_lines) {
    return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + base_url + "\"\n" + broker_lines + "\n" + tables;
}

void DxTradeE2e::SetUp() {
    testsupport::require_keyring_session();  // throws: the derived fixture's SetUp stops there too
    // HOME is known to be set here; without the check above, a null pointer could reach this path
    // assignment.
    home_ = std::getenv("HOME");
    config_ = home_ / "kestrix-e2e.toml";
}

void DxTradeE2e::store(const std::string& entry, const std::string& secret) {
    testsupport::store_secret(entry, secret);
}

void DxTradeE2e::store_demo_credentials() {
    store("username", "demo");
    store("password", "demo-password");
}

testsupport::DxTradeSimulator& DxTradeE2e::start_sim(const nlohmann::json& scenario, bool tls) {
    sim_.reset();
    std::vector<std::string> extra;
    if (tls) {
        cert_ = testsupport::make_test_certificate(home_);
        extra = {"--tls", "--cert", cert_.cert, "--key", cert_.key};
    }
    sim_ = std::make_unique<testsupport::DxTradeSimulator>(scenario, extra);
    base_url_ = sim_->base_url(tls ? "https" : "http");
    return *sim_;
}

testsupport::DxTradeSimulator& DxTradeE2e::start_sim_on_file(const std::string& relative_path) {
    sim_.reset();
    sim_ = std::make_unique<testsupport::DxTradeSimulator>(testsupport::source_path(relative_path));
    base_url_ = sim_->base_url();
    return *sim_;
}

void DxTradeE2e::write_config(const std::string& tables, const std::string& broker_lines) {
    std::ofstream f(config_, std::ios::binary | std::ios::trunc);
    f << dxtrade_config(base_url_ + "/", tables, broker_lines);
    // Flushing here turns a failed open or write into an exception, which the stream's destructor
    // would swallow.
    if (!f.flush()) throw std::runtime_error("cannot write " + config_.string());
}

std::vector<std::string> DxTradeE2e::args(std::vector<std::string> command) const {
    command.insert(command.begin(), {"--config", config_.string()});
    return command;
}

RunResult DxTradeE2e::run(std::vector<std::string> command, Env env, std::chrono::milliseconds limit) {
    env.unset.push_back("KESTRIX_DEBUG");
    RunResult r = run_program(cli_binary(), args(std::move(command)), env, limit);
    EXPECT_FALSE(r.timed_out);
    return r;
}

std::function<RunResult(const std::vector<std::string>&, const Env&)> DxTradeE2e::runner(
    std::chrono::milliseconds limit) {
    // Captures this, so the returned function must not outlive the fixture.
    return [this, limit](const std::vector<std::string>& command, const Env& env) { return run(command, env, limit); };
}

}  // namespace kestrix::e2e
