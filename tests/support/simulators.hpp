#pragma once
// The simulators under sim/ as test peers: sim/tws/server.py (TWS) and sim/dxtrade/server.py (the DXtrade
// platform), each started on a scenario on an ephemeral loopback port, recording every client message it
// read into a JSON-lines file in its own temporary directory. The process is killed and reaped when the
// object goes away.
//
//   kestrix::testsupport::TwsSimulator sim(scenario_json);
//   ... connect to sim.address() ...
//   auto sent = sim.await_records("cancelPositions");

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace kestrix::testsupport {

class Simulator {
public:
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const TempDir& dir() const { return dir_; }
    std::string record_path() const { return dir_.file("record.jsonl"); }

    // Every record so far, oldest first.
    std::vector<nlohmann::json> records() const;
    // Records matching `pred`, waiting up to `limit` for at least `count` of them (a message is recorded
    // when the simulator reads it, a little after the client sent it).
    std::vector<nlohmann::json> await_records(const std::function<bool(const nlohmann::json&)>& pred,
                                              std::size_t count = 1,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Kills the simulator (its connections break) and frees its port; start() brings it back.
    void stop();
    // Starts the simulator again, after stop(), on the same port with the same scenario and record file (a
    // fresh process: the state its clients had changed is gone).
    void start();
    // Sends a signal to the running simulator (each simulator's README says what it does with which).
    void signal(int signal_number) const;

protected:
    // Starts python3 <server> --scenario <scenario_path> --record <record_path()> <extra_args...>; a
    // scenario_path of "" means the scenario given as JSON, written to the simulator's directory.
    Simulator(const std::string& server, const std::string& scenario_path, const nlohmann::json& scenario,
              const std::vector<std::string>& extra_args);

private:
    TempDir dir_;
    std::vector<std::string> argv_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// The simulated TWS; it exits when the test's end closes its standard input.
class TwsSimulator : public Simulator {
public:
    // `extra_args` go to the server (e.g. {"--positions", file}).
    explicit TwsSimulator(const nlohmann::json& scenario, const std::vector<std::string>& extra_args = {});
    // A scenario file, e.g. source_path("sim/tws/demo.json").
    explicit TwsSimulator(const std::string& scenario_path, const std::vector<std::string>& extra_args = {});

    using Simulator::await_records;
    using Simulator::records;
    // Records of the messages with that name.
    std::vector<nlohmann::json> records(const std::string& name) const;
    // Waits until `count` messages of that name are recorded (requests sent without an answer).
    std::vector<nlohmann::json> await_records(const std::string& name, std::size_t count = 1) const;
};

// The simulated DXtrade platform; `extra_args` go to the server (e.g. {"--tls", "--cert", c, "--key", k}).
class DxTradeSimulator : public Simulator {
public:
    explicit DxTradeSimulator(const nlohmann::json& scenario, const std::vector<std::string>& extra_args = {});
    // A scenario file, e.g. source_path("sim/dxtrade/scenarios/test_requests.json").
    explicit DxTradeSimulator(const std::string& scenario_path, const std::vector<std::string>& extra_args = {});

    // "http://127.0.0.1:<port>" (or with the given scheme).
    std::string base_url(const std::string& scheme = "http") const { return scheme + "://" + address(); }

    // The records of the HTTP requests the platform read on `path` (e.g. "/api/orders/single"), oldest first.
    std::vector<nlohmann::json> http_requests(const std::string& path) const;
};

}  // namespace kestrix::testsupport
