#pragma once
// In-process doubles for the request commands: a handle whose answers the test scripts and which records
// its calls, and a streamer whose sending end the handle uses to answer "on the stream" after a request,
// as the platform does.

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "core/broker/broker.hpp"
#include "tests/unit/cli/fake_session.hpp"

namespace kestrix::cli::testing {

class ScriptedHandle : public UnusedHandle {
public:
    // Sending end of the session's channel, set by OpenStreamer::start.
    std::shared_ptr<EventSender> stream = std::make_shared<EventSender>();
    // How the session's stream ended, as the streamer hands it to the command.
    std::shared_ptr<StreamEnd> stream_end = std::make_shared<StreamEnd>();

    std::map<std::string, Result<std::vector<SymbolSuggest>>> suggestions;
    std::map<std::string, Result<Instrument>> instruments;
    Status switch_result;
    Status history_result;
    Status locate_result;
    Status accept_result;
    Status decline_result;
    std::vector<BrokerEvent> answer_on_stream;  // sent after a history or locate request succeeds
    bool close_stream_after_answer = false;
    std::optional<Error> stream_failure;  // with close_stream_after_answer: the stream broke with this error

    mutable std::vector<std::string> calls;

    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override {
        calls.push_back("search " + text);
        auto it = suggestions.find(text);
        if (it == suggestions.end()) return std::vector<SymbolSuggest>{};
        return it->second;
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) const override {
        calls.push_back("info " + symbol);
        auto it = instruments.find(symbol);
        if (it == instruments.end()) return fail(Error::http("HTTP 404 from test: unknown"));
        return it->second;
    }
    Status switch_account(const std::string& id) const override {
        calls.push_back("switch " + id);
        return switch_result;
    }
    Status request_order_history(std::int64_t from, std::int64_t to) const override {
        calls.push_back("history " + std::to_string(from) + " " + std::to_string(to));
        return answer(history_result);
    }
    Status request_short_locate(const std::string& symbol, std::int64_t qty, const std::string& dest) const override {
        calls.push_back("locate " + symbol + " " + std::to_string(qty) + " " + dest);
        return answer(locate_result);
    }
    Status accept_short_locate(const std::string& id) const override {
        calls.push_back("accept " + id);
        return accept_result;
    }
    Status decline_short_locate(const std::string& id) const override {
        calls.push_back("decline " + id);
        return decline_result;
    }

private:
    Status answer(const Status& result) const {
        if (!result) return result;
        for (const auto& e : answer_on_stream) (void)stream->send(e);
        if (close_stream_after_answer) {
            if (stream_failure) stream_end->record_failure(*stream_failure);
            *stream = EventSender{};
        }
        return result;
    }
};

// start() queues `before` (what the stream delivered before the command's request), then hands the sending
// end to the handle.
class OpenStreamer : public BrokerStreamer {
public:
    OpenStreamer(std::shared_ptr<EventSender> slot, std::vector<BrokerEvent> before,
                 std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>())
        : slot_(std::move(slot)), before_(std::move(before)), end_(std::move(end)) {}
    Result<StreamStart> start() && override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        for (auto& e : before_) (void)tx.send(std::move(e));
        *slot_ = std::move(tx);
        return StreamStart{std::move(rx), {}, end_};
    }

private:
    std::shared_ptr<EventSender> slot_;
    std::vector<BrokerEvent> before_;
    std::shared_ptr<StreamEnd> end_;
};

struct Harness {
    std::shared_ptr<ScriptedHandle> handle = std::make_shared<ScriptedHandle>();
    BrokerConnection session;
    std::ostringstream out, err;
    Timings timings;

    explicit Harness(AppState state = {}, std::vector<BrokerEvent> before = {}) {
        session.state = std::move(state);
        session.handle = handle;
        session.streamer = std::make_unique<OpenStreamer>(handle->stream, std::move(before), handle->stream_end);
        timings.order_history_wait = std::chrono::milliseconds(300);
        timings.probe_history_wait = std::chrono::milliseconds(300);
        timings.locate_quote_wait = std::chrono::milliseconds(300);
    }
    Output io() { return Output{out, err}; }
};

// The one JSON document a --json command wrote, parsed back (keys in their written order); a test failure
// when it is not exactly one document ending with a newline.
inline nlohmann::ordered_json json_document(const std::ostringstream& out) {
    EXPECT_TRUE(nlohmann::ordered_json::accept(out.str())) << out.str();
    EXPECT_TRUE(out.str().ends_with("\n"));
    return nlohmann::ordered_json::parse(out.str(), nullptr, false);
}

}  // namespace kestrix::cli::testing
