#include "core/broker.hpp"

namespace kestrix {

Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) const { return {}; }

Status BrokerHandle::subscribe_depth(const std::vector<std::string>&, const std::vector<std::string>&) const {
    return {};
}

Status BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&, const std::vector<std::string>&) const {
    return {};
}

Result<std::vector<Position>> BrokerHandle::get_positions() const { return std::vector<Position>{}; }

Result<std::vector<Order>> BrokerHandle::get_orders() const { return std::vector<Order>{}; }

Status BrokerHandle::request_order_history(std::int64_t, std::int64_t) const { return {}; }

Status BrokerHandle::request_short_locate(const std::string&, std::int64_t, const std::string&) const {
    return fail(Error::http(std::string(short_locate_unsupported)));
}

Status BrokerHandle::accept_short_locate(const std::string&) const {
    return fail(Error::http(std::string(short_locate_unsupported)));
}

Status BrokerHandle::decline_short_locate(const std::string&) const {
    return fail(Error::http(std::string(short_locate_unsupported)));
}

void BrokerHandle::disconnect() const {}

Result<StreamStart> start_streamer(std::unique_ptr<BrokerStreamer> streamer) {
    // Moving session.streamer out leaves it null, so a second start ends here.
    if (!streamer) return fail(Error::websocket("the event stream was already started"));
    // The streamer is destroyed when this function returns, so threads begun by start() must not
    // refer to it.
    return std::move(*streamer).start();
}

}  // namespace kestrix
