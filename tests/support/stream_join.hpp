#pragma once
// Joining a started stream's threads in a test without letting a stuck thread hang the test.

#include <chrono>
#include <future>
#include <thread>

#include "core/util/stream_threads.hpp"

namespace kestrix::testsupport {

// Waits for every thread of `threads` to end on its own (nothing asks it to stop); true when they all had
// ended within `limit`. Otherwise the threads are asked to stop and joined before false is returned, so a
// failing test still ends.
inline bool joins_on_their_own(StreamThreads& threads, std::chrono::milliseconds limit) {
    std::promise<void> joined;
    auto done = joined.get_future();
    auto stop = threads.stop_source();
    std::thread joiner([&] {
        threads.join();
        joined.set_value();
    });
    bool in_time = done.wait_for(limit) == std::future_status::ready;
    if (!in_time) stop.request_stop();
    joiner.join();
    return in_time;
}

}  // namespace kestrix::testsupport
