/*
 * Runs one TWS session's socket from start to shutdown. Senders on several threads pass a payload
 * through one lock, which frames it and writes it whole, while a single reader thread cuts the
 * incoming bytes into frames and hands their payloads to a callback. The two sides share the
 * descriptor and an atomic open flag: closing clears the flag and shuts the socket down, which
 * wakes both. Callbacks are set before the reader thread starts, and the destructor stops the
 * reader before the members go.
 */
#include "core/ibkr/tws/connection.hpp"

#include <system_error>

#include <sys/socket.h>

#include <fmt/format.h>

#include "core/ibkr/tws/wake_batch.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws::detail {

Connection::~Connection() { stop(); }

Status Connection::send(std::string_view payload) {
    std::lock_guard lock(send_mutex_);
    // close() does not take the send lock, so the socket can still go down just after this check;
    // the write below then fails and reports it.
    if (!open_.load()) return fail(Error::io("not connected to TWS/Gateway").with_transport(TransportKind::Closed));
    std::string bytes = frame(payload);
    std::size_t written = 0;
    if (auto sent = transport::write_all(fd_.get(), bytes, transport::no_deadline, &written); !sent) {
        // Part of the frame went out: TWS may have read the whole of it before the connection broke.
        return fail(Error::io(fmt::format("send to TWS/Gateway failed: {}", sent.error().text()))
                        .with_transport(sent.error().kind())
                        .with_outcome_unknown(written > 0));
    }
    return {};
}

Status Connection::start(std::string pending, std::function<void(std::string_view)> on_frame,
                         std::function<void(Error)> on_end) {
    // The reader uses both callbacks without a lock, so they must be in place before the thread is
    // created. Call start() once: assigning to a std::thread that is still joinable terminates the
    // program.
    on_frame_ = std::move(on_frame);
    on_end_ = std::move(on_end);
    try {
        reader_ = std::thread([this, buffer = std::move(pending)]() mutable { read_loop(std::move(buffer)); });
    } catch (const std::system_error& e) {
        close();
        return fail(Error::io(fmt::format("cannot start the TWS reader thread: {}", e.what())));
    }
    return {};
}

void Connection::shut_down() { ::shutdown(fd_.get(), SHUT_RDWR); }

void Connection::close() {
    open_.store(false);
    shut_down();
}

void Connection::stop() {
    close();
    // A thread cannot join itself, so a call from a callback on the reader thread closes the
    // connection and returns without waiting.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void Connection::read_loop(std::string buffer) {
    char chunk[65536];
    // The consumers' wake-ups for the frames of one read are given once, before the next read waits (and
    // when the loop ends).
    WakeBatch batch;
    while (true) {
        // Cut every complete frame off the front of the buffer.
        std::size_t offset = 0;
        while (true) {
            Cut cut = cut_frame(std::string_view(buffer).substr(offset));
            if (cut.kind == CutKind::TooLong) {
                on_end_(Error::io(fmt::format(
                    "TWS/Gateway sent a frame of {} bytes, above the {} byte limit; connection closed", cut.length,
                    kMaxPayload)));
                return;
            }
            if (cut.kind == CutKind::Incomplete) break;
            offset += cut.consumed;
            on_frame_(cut.payload);
            if (!open_.load()) return;
        }
        // Payloads are views into the buffer, so the erase waits until the callbacks for this pass
        // have returned. With three frames of 10 bytes and 4 bytes of a fourth, offset is 30 and
        // the 4 bytes stay at the front for the next read.
        buffer.erase(0, offset);
        batch.flush();

        auto r = transport::read_some(fd_.get(), chunk, transport::no_deadline);
        if (r) {
            buffer.append(chunk, *r);
            continue;
        }
        if (r.error().kind() == transport::TransportError::Kind::Closed) {
            // An empty buffer means the peer closed between two frames; leftover bytes mean a
            // frame was cut short.
            on_end_(Error::io(buffer.empty() ? std::string("connection closed by TWS/Gateway")
                                             : std::string("connection closed by TWS/Gateway in the middle "
                                                           "of a message"))
                        .with_transport(TransportKind::Closed));
        } else {
            on_end_(Error::io(fmt::format("connection to TWS/Gateway lost: {}", r.error().text()))
                        .with_transport(r.error().kind()));
        }
        return;
    }
}

}  // namespace kestrix::ibkr::tws::detail
