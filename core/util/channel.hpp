#pragma once
// An unbounded first-in-first-out channel between producer threads and one consumer.
//
//   auto [tx, rx] = make_channel<Event>();
//   std::thread producer([tx = std::move(tx)]() mutable { while (tx.send(next())) {} });  // stops when rx is gone
//   auto ev = rx.recv_for(std::chrono::seconds(5));   // value, RecvError::Timeout or RecvError::Disconnected
//
// Senders are copyable (each copy counts as a producer); the receiver is move-only. The channel is
// "disconnected" for the receiver once every sender is gone and the queue is empty; a send fails once the
// receiver is gone. Queued values are delivered before a disconnection is reported.
//
// A loop that waits on other descriptors too (a screen and its terminal) polls the receiver's wait_fd():
//
//   pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {*rx.wait_fd(), POLLIN, 0}};
//   poll(fds, 2, -1);
//   while (auto ev = rx.try_recv()) show(*ev);   // Empty: the descriptor is no longer readable
//
// The descriptor is readable exactly while a receive would not wait (a value is queued, or the channel is
// disconnected); receiving the last queued value makes it unreadable again. It exists from the first
// wait_fd() on: until then a send costs no system call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/util/error.hpp"

namespace kestrix {

enum class RecvError {
    Empty,         // try_recv: nothing queued, senders remain
    Timeout,       // recv_for / recv_until: the time ran out, senders remain
    Disconnected,  // nothing queued and every sender is gone
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

// A descriptor that poll() sees readable while raised (an eventfd). Raised and lowered only by its owner,
// under the channel's lock, and only when its state changes.
class ReadySignal {
public:
    ReadySignal() = default;
    ReadySignal(const ReadySignal&) = delete;
    ReadySignal& operator=(const ReadySignal&) = delete;
    ~ReadySignal();

    Status open();  // creates the descriptor, lowered
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Makes the descriptor readable (`ready`) or not; nothing when it already is so or is not open.
    void set(bool ready) {
        if (fd_ >= 0 && ready != raised_) change(ready);
    }

private:
    void change(bool ready);
    int fd_ = -1;
    bool raised_ = false;
};

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    ReadySignal signal;

    // Called with the mutex held after every change of the queue or of the senders.
    void update_signal() { signal.set(!queue.empty() || senders == 0); }
};
}  // namespace channel_detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
public:
    Sender() = default;  // a sender of no channel: every send fails
    Sender(const Sender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; false (and the value dropped) when the receiver is gone.
    [[nodiscard]] bool send(T value) const {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
            if (shared_->signal.is_open()) shared_->update_signal();
        }
        shared_->ready.notify_one();
        return true;
    }

    // Queues every value of `values` (in order; `values` is left empty) with one lock and one wake-up of the
    // receiver: a batch wakes it once, not once a value. False (the values dropped) when the receiver is gone.
    [[nodiscard]] bool send_all(std::vector<T>& values) const {
        if (!shared_) return false;
        if (values.empty()) return is_connected();
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) {
                values.clear();
                return false;
            }
            for (T& value : values) shared_->queue.push_back(std::move(value));
            if (shared_->signal.is_open()) shared_->update_signal();
        }
        values.clear();
        shared_->ready.notify_one();
        return true;
    }

    // True while the receiver exists.
    bool is_connected() const {
        if (!shared_) return false;
        std::lock_guard lock(shared_->mutex);
        return shared_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}

    void release() noexcept {
        if (!shared_) return;
        bool last;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
            if (last) shared_->update_signal();
        }
        if (last) shared_->ready.notify_all();
        shared_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // a receiver of no channel: always disconnected
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits without limit; Disconnected once every sender is gone and nothing is queued.
    std::expected<T, RecvError> recv() {
        if (!shared_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return take(lock);
    }

    // Waits at most `timeout`.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Waits until `deadline` (steady clock).
    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!shared_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(shared_->mutex);
        bool ready = shared_->ready.wait_until(
            lock, deadline, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        if (!ready) return std::unexpected(RecvError::Timeout);
        return take(lock);
    }

    // Waits until `deadline` or until a stop is requested on `stop`, which ends the wait as the deadline
    // does (Timeout): a thread that must also see a stop request needs no short deadline for it.
    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
        if (!shared_) return std::unexpected(RecvError::Disconnected);
        std::stop_callback wake(stop, [shared = shared_.get()] {
            std::lock_guard lock(shared->mutex);
            shared->ready.notify_all();
        });
        std::unique_lock lock(shared_->mutex);
        bool ready = shared_->ready.wait_until(lock, deadline, [&] {
            return !shared_->queue.empty() || shared_->senders == 0 || stop.stop_requested();
        });
        if (!ready || (shared_->queue.empty() && shared_->senders != 0)) return std::unexpected(RecvError::Timeout);
        return take(lock);
    }

    // Does not wait: a queued value, Empty, or Disconnected.
    std::expected<T, RecvError> try_recv() {
        if (!shared_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(shared_->mutex);
        if (shared_->queue.empty() && shared_->senders != 0) return std::unexpected(RecvError::Empty);
        return take(lock);
    }

    // The descriptor to poll for POLLIN beside others: readable exactly while a receive would not wait.
    // It belongs to the receiver (valid while the receiver lives, and the same after a move); the caller
    // neither reads nor closes it. A receiver of no channel becomes one of a disconnected channel, whose
    // descriptor is always readable. Fails only when the system has no descriptor to give.
    Result<int> wait_fd() {
        if (!shared_) {
            shared_ = std::make_shared<channel_detail::Shared<T>>();
            shared_->senders = 0;
        }
        std::lock_guard lock(shared_->mutex);
        if (!shared_->signal.is_open()) {
            KX_TRY(shared_->signal.open());
            shared_->update_signal();
        }
        return shared_->signal.fd();
    }

    // True when this receiver belongs to a channel.
    bool valid() const { return shared_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}

    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (shared_->queue.empty()) return std::unexpected(RecvError::Disconnected);
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        if (shared_->queue.empty()) shared_->update_signal();
        return value;
    }

    void release() noexcept {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            shared_->signal.close();
            dropped.swap(shared_->queue);  // queued values die outside the lock
        }
        shared_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kestrix
