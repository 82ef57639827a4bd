#pragma once
// Connection: the socket of one TWS session after its handshake, the lock that keeps frames whole when
// several threads send, and the reader thread that cuts the incoming bytes into frames.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/error.hpp"
#include "core/net/tcp.hpp"

namespace kestrix::ibkr::tws::detail {

class Connection {
public:
    explicit Connection(transport::UniqueFd fd) : fd_(std::move(fd)) {}
    ~Connection();  // closes and joins the reader
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return open_.load(); }

    // Sends one frame with this payload; frames of concurrent senders never interleave. A failure after part
    // of the frame went out carries Error::outcome_unknown().
    Status send(std::string_view payload);

    // Starts the reader: `pending` holds bytes already read after the handshake. Every complete frame's
    // payload goes to `on_frame`, in order; when the stream ends (peer closed, read failure, oversized frame,
    // close()) `on_end` runs once with the reason and the reader stops. Both run on the reader thread.
    Status start(std::string pending, std::function<void(std::string_view)> on_frame,
                 std::function<void(Error)> on_end);

    // Shuts the socket down: the reader sees the end of the stream and a sender blocked on a full socket
    // wakes. The descriptor stays valid until the Connection goes.
    void shut_down();
    // Marks the connection closed (sends fail from now on) and shuts the socket down.
    void close();
    // close(), then waits for the reader to finish. Not from the reader thread.
    void stop();

private:
    void read_loop(std::string buffer);

    const transport::UniqueFd fd_;
    std::atomic<bool> open_{true};
    std::mutex send_mutex_;
    std::function<void(std::string_view)> on_frame_;
    std::function<void(Error)> on_end_;
    std::thread reader_;
};

}  // namespace kestrix::ibkr::tws::detail
