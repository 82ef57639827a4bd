#pragma once
// Running the real kestrix-cli binary in end-to-end tests: a private HOME with an optional configuration
// file, a controlled environment, and the captured standard output, standard error and exit status.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/simulators.hpp"

namespace kestrix::e2e {

// Path of the kestrix-cli binary built with the tests.
std::filesystem::path cli_binary();

struct RunResult {
    int status = -1;         // exit status; 128 + signal number when the process was killed by a signal
    bool timed_out = false;  // the process outlived the run's limit and was killed
    std::string out;
    std::string err;
};

// Environment of a run: starts from this process's environment, then `set` entries override and `unset`
// names are removed.
struct Env {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
};

// Runs a program with the arguments (argv[0] excluded), standard input from /dev/null, reading both
// outputs to the end. A process that outlives `limit` is killed (the result says so): a hang fails the
// test instead of blocking the suite.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

// One simulated TWS (sim/tws/server.py) on a scenario file; it exits when the test closes its standard input.
using TwsSim = testsupport::TwsSimulator;

// A private home directory for one test, removed with everything in it at the end.
// Runs through it see HOME set to the directory, no KESTRIX_DEBUG, and a session-bus address that leads
// nowhere, so no run ever reaches the user's real credential store. `env` entries override these.
class TempHome {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    // The default configuration path, $HOME/.config/kestrix/config.toml.
    std::filesystem::path config_path() const;
    // Writes the text to the default configuration path (creating its directories); returns the path.
    std::filesystem::path write_config(const std::string& toml) const;
    // Writes the text to a file below the home directory; returns its path.
    std::filesystem::path write_file(const std::string& relative, const std::string& text) const;

    // The environment of a run with this home, `extra` applied.
    Env env(const Env& extra = {}) const;

    // Runs kestrix-cli with this home.
    RunResult run(const std::vector<std::string>& args, const Env& extra = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

private:
    testsupport::TempDir dir_;
};

// A configuration for Interactive Brokers through the TWS API at `gateway_address` ("127.0.0.1:<port>"):
// the [broker] table (broker type, an unused base URL, the gateway, then `broker_lines`), a blank line,
// then `tables`.
std::string ibkr_config(const std::string& gateway_address, const std::string& tables,
                        const std::string& broker_lines = "");

// The simulated TWS on sim/tws/demo.json (paper account DU1234567) and the home's configuration pointing
// at it with that account. Killed when the object goes away.
class DemoTws {
public:
    // `extra_args` go to the simulator's command line (e.g. "--positions", FILE).
    explicit DemoTws(const TempHome& home, const std::vector<std::string>& extra_args = {});
    // The messages of this name the simulator read so far, as their named fields.
    std::vector<nlohmann::json> received(const std::string& name) const;

private:
    TwsSim sim_;
};

}  // namespace kestrix::e2e
