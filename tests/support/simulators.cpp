/*
 * Runs a Python server as a child process and reads back the file it records to. The constructor
 * settles the command line and the port, which stop and start then reuse. The record queries
 * reread the file each time, so they also work after stop. The derived classes choose the server
 * script and supply predicates to the polling loop.
 */
#include "tests/support/simulators.hpp"

#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace kestrix::testsupport {

using nlohmann::json;

Simulator::Simulator(const std::string& server, const std::string& scenario_path, const json& scenario,
                     const std::vector<std::string>& extra_args) {
    std::string scenario_file = scenario_path;
    if (scenario_file.empty()) {
        scenario_file = dir_.file("scenario.json");
        // The temporary stream closes at the end of this statement, so the scenario is written out
        // before the child opens it.
        std::ofstream(scenario_file) << scenario.dump();
    }
    std::vector<std::string> argv{"/usr/bin/python3", source_path(server), "--scenario", scenario_file, "--record",
                                  record_path()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv_ = std::move(argv);
    process_ = std::make_unique<ChildProcess>(argv_);
    port_ = process_->wait_for_port();
}

void Simulator::stop() { process_.reset(); }

void Simulator::start() {
    if (process_) throw std::runtime_error("the simulator is already running");
    // Works on a copy: appending --port to argv_ itself would add another pair at each restart.
    std::vector<std::string> argv = argv_;
    argv.insert(argv.end(), {"--port", std::to_string(port_)});
    process_ = std::make_unique<ChildProcess>(argv);
    int port = process_->wait_for_port();
    if (port != port_) throw std::runtime_error("the simulator came back on another port");
}

void Simulator::signal(int signal_number) const {
    // After stop() the null test short-circuits, so pid() is not called without a process.
    if (!process_ || ::kill(process_->pid(), signal_number) != 0) {
        throw std::runtime_error("cannot signal the simulator");
    }
}

// Gives an empty list while the file does not exist; blank lines are skipped because json::parse
// throws on them.
std::vector<json> Simulator::records() const {
    std::vector<json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
}

std::vector<json> Simulator::await_records(const std::function<bool(const json&)>& pred, std::size_t count,
                                           std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass collects its hits from scratch, so no record is counted twice, and the deadline is
    // tested after the read, so at least one pass runs. On timeout the hits so far come back
    // without an error: asking for 2 when 1 arrived yields a vector of 1, so the caller must check
    // the size.
    while (true) {
        std::vector<json> hits;
        for (auto& r : records()) {
            if (pred(r)) hits.push_back(std::move(r));
        }
        if (hits.size() >= count || std::chrono::steady_clock::now() >= deadline) return hits;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

// The TWS simulator's arguments: it ends with the test's end (its standard input closing).
std::vector<std::string> tws_args(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"--exit-on-stdin-eof"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

}  // namespace

TwsSimulator::TwsSimulator(const json& scenario, const std::vector<std::string>& extra_args)
    : Simulator("sim/tws/server.py", "", scenario, tws_args(extra_args)) {}

TwsSimulator::TwsSimulator(const std::string& scenario_path, const std::vector<std::string>& extra_args)
    : Simulator("sim/tws/server.py", scenario_path, nullptr, tws_args(extra_args)) {}

namespace {

std::function<bool(const json&)> named(const std::string& name) {
    // is_object comes first because value() throws on other JSON types; name is copied because the
    // returned function may outlive the argument.
    return [name](const json& r) { return r.is_object() && r.value("name", std::string()) == name; };
}

}  // namespace

std::vector<json> TwsSimulator::records(const std::string& name) const {
    // A count of 0 is met by the first pass, so this does not wait.
    return await_records(named(name), 0);
}

std::vector<json> TwsSimulator::await_records(const std::string& name, std::size_t count) const {
    return await_records(named(name), count);
}

DxTradeSimulator::DxTradeSimulator(const json& scenario, const std::vector<std::string>& extra_args)
    : Simulator("sim/dxtrade/server.py", "", scenario, extra_args) {}

DxTradeSimulator::DxTradeSimulator(const std::string& scenario_path, const std::vector<std::string>& extra_args)
    : Simulator("sim/dxtrade/server.py", scenario_path, nullptr, extra_args) {}

std::vector<json> DxTradeSimulator::http_requests(const std::string& path) const {
    return await_records(
        [&path](const json& r) { return r.is_object() && r.value("kind", "") == "http" && r.value("path", "") == path; },
        0);
}

}  // namespace kestrix::testsupport
