#pragma once
// A session for in-process front-end tests: a handle that answers every request with a failure (tests
// of the front end's own logic never reach the broker), and a streamer over a real channel whose events
// and lifetime the test controls.

#include <memory>
#include <optional>
#include <vector>

#include "core/broker/broker.hpp"

namespace kestrix::cli::testing {

class UnusedHandle : public ProvidedBrokerHandle {
public:
    Result<OrderAck> place_order(const OrderRequest&) const override { return fail(unused()); }
    Result<std::string> cancel_order(const std::string&, const std::string&) const override { return fail(unused()); }
    Result<OrderAck> close_position(const std::string&, const std::string&) const override { return fail(unused()); }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) const override { return fail(unused()); }
    Result<Instrument> get_instrument_info(const std::string&) const override { return fail(unused()); }
    Status switch_account(const std::string&) const override { return fail(unused()); }
    std::string_view broker_name() const override { return "test"; }
    const BrokerCapabilities& capabilities() const override { return capabilities_; }

protected:
    // Nothing beyond what every broker does.
    static constexpr BrokerCapabilities capabilities_{.display_name = "test broker",
                                                      .times_in_force = {TimeInForce::Day}};

private:
    static Error unused() { return Error::http("not used by this test"); }
};

// start() queues `events`, then either closes the channel (close_after = true: the producer is gone) or
// hands the sending end to `keep_open` so the test decides when it closes.
class ScriptedStreamer : public BrokerStreamer {
public:
    ScriptedStreamer(std::vector<BrokerEvent> events, bool close_after, std::shared_ptr<EventSender> keep_open = {})
        : events_(std::move(events)), close_after_(close_after), keep_open_(std::move(keep_open)) {}

    Result<StreamStart> start() && override {
        auto [tx, rx] = make_channel<BrokerEvent>();
        for (auto& e : events_) (void)tx.send(std::move(e));
        if (!close_after_ && keep_open_) *keep_open_ = tx;
        return StreamStart{std::move(rx), {}};
    }

private:
    std::vector<BrokerEvent> events_;
    bool close_after_;
    std::shared_ptr<EventSender> keep_open_;
};

class FailingStreamer : public BrokerStreamer {
public:
    Result<StreamStart> start() && override { return fail(Error::websocket("socket closed")); }
};

inline BrokerConnection make_session(AppState state = {}, std::unique_ptr<BrokerStreamer> streamer = {}) {
    return BrokerConnection{std::move(state), std::make_shared<UnusedHandle>(), std::move(streamer)};
}

}  // namespace kestrix::cli::testing
