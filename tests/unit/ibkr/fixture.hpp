/*
 * Connects the connector to a simulated TWS and hands a test the running session. A JSON scenario
 * decides what the simulator answers, and TwsSim builds a configuration that carries the
 * simulator's address. start() takes that configuration through connect and then start_streamer,
 * and returns the resulting parts together; await_event then reads from the returned receiver.
 * StderrCapture must exist before the connect whose lines a test wants to read, because it sees
 * only what is written during its lifetime. Setup failures are thrown, so code after a helper can
 * rely on having a session.
 */
#pragma once
// Shared pieces of the connector tests: a simulated TWS process with its scenario and record file, a
// configuration pointing at it, short timings, and a capture of standard error (the connector writes its
// progress and exit lines there directly).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/config/config.hpp"
#include "core/broker/timings.hpp"
#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "tests/support/simulators.hpp"

namespace kestrix::ibkr::testing {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = kestrix::testsupport;

// An upper bound, not a pause: the waits below return as soon as they have what they look for.
inline constexpr auto kWait = std::chrono::seconds(10);

// Two paper accounts; the first one has positions (one of size 0), orders and a multi-currency ledger.
inline json base_scenario() {
    // Parsed anew on each call, so a test may edit its copy freely. The rows are mixed on purpose:
    // DU222's NVDA stands between DU111's positions, and UnrealizedPnL comes twice for DU111, 12
    // in USD and then 13 in BASE, so both the choice of account and the order of rows affect the
    // result.
    return json::parse(R"({
      "managed_accounts": ["DU111", "DU222"],
      "next_valid_id": 17,
      "account_summary": [
        {"account": "DU111", "tag": "AccountType", "value": "INDIVIDUAL", "currency": ""},
        {"account": "DU111", "tag": "NetLiquidation", "value": "1000.5", "currency": "USD"},
        {"account": "DU111", "tag": "TotalCashValue", "value": "400.25", "currency": "USD"},
        {"account": "DU111", "tag": "BuyingPower", "value": "4000", "currency": "USD"},
        {"account": "DU111", "tag": "EquityWithLoanValue", "value": "990", "currency": "USD"},
        {"account": "DU111", "tag": "InitMarginReq", "value": "125", "currency": "USD"},
        {"account": "DU111", "tag": "MaintMarginReq", "value": "100", "currency": "USD"},
        {"account": "DU111", "tag": "AvailableFunds", "value": "865", "currency": "USD"},
        {"account": "DU111", "tag": "UnrealizedPnL", "value": "12", "currency": "USD"},
        {"account": "DU111", "tag": "RealizedPnL", "value": "-3", "currency": "USD"},
        {"account": "DU111", "tag": "UnrealizedPnL", "value": "13", "currency": "BASE"},
        {"account": "DU222", "tag": "NetLiquidation", "value": "777", "currency": "USD"},
        {"account": "DU222", "tag": "UnrealizedPnL", "value": "99", "currency": "BASE"}
      ],
      "positions": [
        {"account": "DU111", "conId": 265598, "symbol": "AAPL", "position": "100", "avgCost": 150.25},
        {"account": "DU111", "conId": 76792991, "symbol": "TSLA", "position": "0", "avgCost": 0},
        {"account": "DU222", "conId": 4815747, "symbol": "NVDA", "position": "20", "avgCost": 120.5},
        {"account": "DU111", "conId": 272093, "symbol": "MSFT", "position": "-50", "avgCost": 410}
      ],
      "open_orders": [
        {"orderId": 12, "clientId": 5, "permId": 100, "account": "DU111", "conId": 265598, "symbol": "AAPL",
         "action": "BUY", "totalQuantity": "10", "orderType": "LMT", "lmtPrice": "145.5", "tif": "GTC",
         "status": "Submitted", "filled": "0", "remaining": "10"},
        {"orderId": 0, "clientId": 0, "permId": 101, "account": "DU111", "conId": 76792991, "symbol": "TSLA",
         "action": "SELL", "totalQuantity": "5", "orderType": "TRAIL", "lmtPrice": "0.0",
         "trailStopPrice": "240.1", "tif": "DAY", "status": "PreSubmitted", "filled": "2", "remaining": "3",
         "avgFillPrice": "250.5"}
      ],
      "pnl": {"DU111": [{"daily": 5.5, "unrealized": null, "realized": null},
                        {"daily": 6.5, "unrealized": 2, "realized": -1.25}],
              "DU222": {"daily": 1, "unrealized": 1, "realized": 1}},
      "pnl_interval_ms": 100,
      "symbols": [
        {"conId": 265598, "symbol": "AAPL", "secType": "STK", "primaryExchange": "NASDAQ", "currency": "USD",
         "derivativeSecTypes": ["OPT"], "description": "APPLE INC"},
        {"conId": 38708077, "symbol": "APLE", "secType": "STK", "primaryExchange": "NYSE", "currency": "USD",
         "description": "APPLE HOSPITALITY REIT INC"},
        {"conId": 5, "symbol": "APX", "secType": "IOPT", "primaryExchange": "SBF", "currency": "EUR",
         "description": ""}
      ],
      "contracts": [
        {"conId": 265598, "symbol": "AAPL", "primaryExchange": "NASDAQ", "minTick": "0.01",
         "longName": "APPLE INC", "multiplier": "",
         "tradingHours": "20250102:0400-20250102:2000;20250104:CLOSED"},
        {"conId": 7, "symbol": "BIG", "minTick": "0", "longName": "BIG CORP", "multiplier": "100"}
      ]
    })");
}

// The simulated TWS with a configuration pointing at it.
class TwsSim : public ts::TwsSimulator {
public:
    using ts::TwsSimulator::TwsSimulator;

    // A configuration for this simulator (paper accounts only unless the test says otherwise).
    Config config(std::optional<std::int32_t> client_id = 7) const {
        // Passing std::nullopt leaves the client id unset, which is a different case from the
        // default 7.
        Config c;
        c.broker.broker_type = BrokerType::Ibkr;
        c.broker.base_url = "https://unused.example";
        c.broker.gateway_address = address();
        c.broker.client_id = client_id;
        return c;
    }
};

// Waits kept short so the stream tests run in well under a second each.
inline Timings short_timings() {
    // Anything not set here keeps the default of Timings. A test that needs another value changes
    // the returned copy.
    Timings t;
    t.position_poll_interval = 200ms;
    t.position_poll_step = 20ms;
    t.order_stream_poll = 10ms;
    // Half of kWait, so an unanswered request gives up before a test's own wait of the same start
    // would.
    t.tws_answer_timeout = 5s;
    return t;
}

// A connected session with its stream started.
struct Started {
    // Its streamer has already been moved out by start(), so only the rest of the session is of
    // use. Members are destroyed in reverse order: the threads go before the event receiver and
    // the session.
    BrokerConnection session;
    EventReceiver events;
    StreamThreads threads;
    std::shared_ptr<IbkrHandle> handle;
    std::shared_ptr<const StreamEnd> end;
};

inline Started start(const TwsSim& sim, Config config = {}, const Timings& timings = short_timings()) {
    // A configuration without a gateway address is replaced as a whole, not filled in. A test that
    // changes other settings must therefore begin with sim.config().
    if (config.broker.gateway_address.value_or("").empty()) config = sim.config();
    auto s = ibkr::connect(config, timings);
    if (!s) throw std::runtime_error("connect failed: " + s.error().to_string());
    // Shares ownership with the session's handle and gives tests the concrete type. It is null if
    // the handle is of another class.
    auto handle = std::dynamic_pointer_cast<IbkrHandle>(s->handle);
    auto started = start_streamer(std::move(s->streamer));
    if (!started) throw std::runtime_error("start failed: " + started.error().to_string());
    // The session is moved last, after its handle has been copied and its streamer taken.
    return Started{std::move(*s), std::move(started->events), std::move(started->threads), handle,
                   std::move(started->end)};
}

// Receives until an event satisfies `match` (other events are skipped); fails the test after kWait.
template <class E>
E await_event(EventReceiver& rx, const std::function<bool(const E&)>& match = [](const E&) { return true; }) {
    // One deadline covers the whole wait, so a steady flow of other events cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
        auto ev = rx.recv_until(deadline);
        if (!ev) throw std::runtime_error("no matching event before the deadline");
        // Skipped events are consumed. A later call cannot find them again, so tests must await
        // events in the order they arrive.
        if (auto* e = std::get_if<E>(&*ev); e && match(*e)) return *e;
    }
}

// Redirects file descriptor 2 into a temporary file while alive; `text()` reads what was written so far.
class StderrCapture {
public:
    StderrCapture() : path_(dir_.file("stderr.txt")) {
        // Keeps the original standard error open under another number, so that the destructor can
        // put it back.
        saved_ = ::dup(2);
        // O_APPEND puts each write at the current end of the file.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot redirect standard error");
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Runs before the members are destroyed, so descriptor 2 no longer points at the file when
    // dir_ goes.
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Opens the file afresh by its path, so reading does not move the position of the descriptor
    // being written to.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the captured text contains `needle`; returns whether it did.
    bool await(const std::string& needle, std::chrono::milliseconds limit = kWait) const {
        // The text is read again about every 10 ms. With a limit of zero the loop body never runs
        // and the result is false.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    // Must stay declared before path_, whose initializer calls dir_.file(); members are
    // initialized in the order of declaration.
    ts::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

}  // namespace kestrix::ibkr::testing
