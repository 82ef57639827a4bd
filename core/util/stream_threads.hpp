#pragma once
// StreamThreads: the threads of one started event stream, owned by it.
//
//   StreamThreads threads;
//   KX_TRY(threads.start("order stream", [tx](std::stop_token stop) { while (!stop.stop_requested()) ... }));
//   // dropping `threads` requests stop and joins every thread
//
// Every thread gets the same stop token, so one request (the owner's, or a thread's that found the source of
// the whole stream gone, through `stop_source`) ends them all. Each loop waits on its source with a timeout and
// checks the token between waits, so a stop is seen within one such wait. A thread the system refuses to start
// is an Error, never the end of the process.

#include <functional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/error.hpp"

namespace kestrix {

using ThreadBody = std::move_only_function<void(std::stop_token)>;

// Starts a thread that runs the given function. The default is std::jthread's constructor; a test passes one
// that throws std::system_error, as the system does when it cannot create a thread.
using ThreadStarter = std::function<std::jthread(std::move_only_function<void()>)>;

class StreamThreads {
public:
    StreamThreads() = default;
    explicit StreamThreads(ThreadStarter starter) : starter_(std::move(starter)) {}
    StreamThreads(StreamThreads&&) noexcept = default;
    StreamThreads& operator=(StreamThreads&& other) noexcept {
        if (this != &other) {
            stop();
            starter_ = std::move(other.starter_);
            source_ = std::move(other.source_);
            threads_ = std::move(other.threads_);
        }
        return *this;
    }
    StreamThreads(const StreamThreads&) = delete;
    StreamThreads& operator=(const StreamThreads&) = delete;
    ~StreamThreads() { stop(); }

    // Starts `body` on a new thread with the shared stop token. Error::io "Failed to start the {what} thread:
    // ..." when the system refuses; the threads already started keep running until this owner stops them.
    Status start(std::string_view what, ThreadBody body) {
        std::move_only_function<void()> run = [body = std::move(body), stop = source_.get_token()]() mutable {
            body(stop);
        };
        try {
            threads_.push_back(starter_ ? starter_(std::move(run)) : std::jthread(std::move(run)));
        } catch (const std::system_error& e) {
            return fail(Error::io(fmt::format("Failed to start the {} thread: {}", what, e.what())));
        }
        return {};
    }

    // The stream's stop source: a thread that has found the whole stream ended stops its siblings with it.
    std::stop_source stop_source() const { return source_; }

    std::size_t size() const { return threads_.size(); }

    // Waits for every thread to end on its own (a gone receiver, a closed source), without asking it to.
    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

    // Asks every thread to stop, then waits for all of them.
    void stop() noexcept {
        source_.request_stop();
        join();
    }

private:
    ThreadStarter starter_;
    std::stop_source source_;
    std::vector<std::jthread> threads_;
};

}  // namespace kestrix
