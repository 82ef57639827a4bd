#pragma once
// What the watch tests compare the program's lines with: the simulators' market computed on its own
// (expected_market.py over sim/market/market.py: the same seed gives the same steps), and checks that a
// series of printed values appears in the market's series in the same order. A reader that is slower than
// the market may skip states (it is shown the latest picture), so a printed series is matched as an
// ordered subsequence of the states, never as a copy of them.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/support.hpp"

namespace kestrix::e2e {

using nlohmann::json;

struct MarketStart {
    std::string symbol;
    double bid = 0, ask = 0, last = 0;
    int seed = 7;
    int levels = 5;
};

// The start state and the states after each of `steps` steps.
inline std::vector<json> expected_market(const MarketStart& m, int steps) {
    testsupport::ChildProcess py({"/usr/bin/python3", testsupport::source_path("tests/e2e_watch/expected_market.py"),
                                  std::to_string(m.seed), m.symbol, std::to_string(m.bid), std::to_string(m.ask),
                                  std::to_string(m.last), std::to_string(m.levels), std::to_string(steps)});
    std::vector<json> states;
    while (auto line = py.read_line()) states.push_back(json::parse(*line));
    return states;
}

// The JSON objects of the lines of `out` (every line must be one).
inline std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        if (j.is_object()) lines.push_back(std::move(j));
    }
    return lines;
}

inline std::vector<json> of_type(const std::vector<json>& lines, const std::string& type) {
    std::vector<json> out;
    for (const json& j : lines)
        if (j.value("type", "") == type) out.push_back(j);
    return out;
}

// Whether every item of `seen` equals (by `same`) a state of `states`, each at or after the state the one
// before it matched. Returns the text of the first item that does not, else nullopt.
inline std::optional<std::string> ordered_subsequence(const std::vector<json>& seen, const std::vector<json>& states,
                                                      const std::function<bool(const json&, const json&)>& same) {
    std::size_t at = 0;
    for (const json& item : seen) {
        while (at < states.size() && !same(item, states[at])) ++at;
        if (at == states.size()) return item.dump();
    }
    return std::nullopt;
}

// A book side as the expected states hold it ([[price, size, maker], ...]) from a depth line's levels.
inline json side_rows(const json& levels) {
    json rows = json::array();
    for (const json& l : levels) {
        std::string maker = l.contains("marketMakers") && !l["marketMakers"].empty()
                                ? l["marketMakers"][0].value("exchange", "") : "";
        rows.push_back(json::array({l["price"], l["size"], maker}));
    }
    return rows;
}

// The program running while the test reads its standard output line by line (standard error goes to the
// test's log); killed at the end unless it was waited for.
class StreamingRun {
public:
    StreamingRun(const std::vector<std::string>& args, const Env& env) : child_(argv(args), vars(env)) {}
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return child_.read_line(limit);
    }
    // Sends the signal and waits for the program to end: its exit status, 128 + signal when killed by one.
    int end_with(int signal_number) {
        ::kill(child_.pid(), signal_number);
        return status();
    }
    int status() {
        int w = child_.wait();
        return WIFEXITED(w) ? WEXITSTATUS(w) : WIFSIGNALED(w) ? 128 + WTERMSIG(w) : -1;
    }
    pid_t pid() const { return child_.pid(); }

private:
    static std::vector<std::string> argv(const std::vector<std::string>& args) {
        std::vector<std::string> v{cli_binary().string()};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    static testsupport::EnvVars vars(const Env& env) {
        // Names to remove are not passed on: the tests' own environment does not hold them.
        return testsupport::EnvVars(env.set.begin(), env.set.end());
    }
    testsupport::ChildProcess child_;
};

}  // namespace kestrix::e2e
