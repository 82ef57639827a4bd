#pragma once
// Subscription<T>: the receiving end of one request's answers. The client's reader thread pushes items;
// the owner takes them blocking (optionally with a timeout) or without waiting.
//
// Lifecycle: a subscription ends when its request is answered completely (for the one-shot requests), when
// TWS fails the request (Failed, with the error), when the connection closes or the client is dropped (Ended),
// or when the owner cancels or drops it (which also sends the request's cancel message to TWS, if it has one).
// Items queued before the end are still delivered; afterwards every take repeats the final outcome, so a
// reader never blocks on a finished subscription.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/util/error.hpp"

namespace kestrix::ibkr::tws {

enum class TakeKind {
    Item,    // `item` holds the next item
    Empty,   // nothing yet: try_next found the queue empty, or next's timeout ran out
    Ended,   // no more items will come (cancelled, connection closed, client dropped); `error` may say why
    Failed,  // TWS or the decoder failed the request; `error` says why
};

template <class T>
struct Take {
    using value_type = T;
    TakeKind kind = TakeKind::Empty;
    std::optional<T> item;
    std::optional<Error> error;

    bool has_item() const { return kind == TakeKind::Item; }
    // True for Ended and Failed: no take will ever yield an item again.
    bool finished() const { return kind == TakeKind::Ended || kind == TakeKind::Failed; }
};

namespace detail {

// The router's view of a subscription's queue, independent of the item type.
class ChannelBase {
public:
    virtual ~ChannelBase() = default;
    // Ends the queue (items already queued stay takeable). Only the first end counts.
    virtual void finish(TakeKind kind, std::optional<Error> why) = 0;
    virtual bool is_finished() const = 0;
};

template <class T>
class Channel final : public ChannelBase {
public:
    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (end_) return;
            items_.push_back(std::move(item));
            if (notify_) notify_();
        }
        ready_.notify_all();
    }

    void finish(TakeKind kind, std::optional<Error> why) override {
        {
            std::lock_guard lock(mutex_);
            if (end_) return;
            end_ = Take<T>{kind, std::nullopt, std::move(why)};
            if (notify_) notify_();
        }
        ready_.notify_all();
    }

    // `notify` runs after every push and at the end, under the queue's lock in the pushing thread (the
    // client's reader, which holds the router's lock too): it may only signal a waiter, never take from
    // this queue or call the client. It also runs once now when items or the end are already there.
    void notify_with(std::function<void()> notify) {
        std::lock_guard lock(mutex_);
        notify_ = std::move(notify);
        if (notify_ && (!items_.empty() || end_)) notify_();
    }

    // Ends the queue and drops the items not taken yet.
    void discard() {
        {
            std::lock_guard lock(mutex_);
            items_.clear();
            if (!end_) end_ = Take<T>{TakeKind::Ended, std::nullopt, std::nullopt};
        }
        ready_.notify_all();
    }

    bool is_finished() const override {
        std::lock_guard lock(mutex_);
        return end_.has_value();
    }

    // Waits until an item or the end is there; `timeout` nullopt waits without limit. A stop requested on
    // `stop` ends the wait as a timeout does (Empty).
    Take<T> take(std::optional<std::chrono::milliseconds> timeout, const std::stop_token& stop = {}) {
        std::stop_callback wake(stop, [this] {
            std::lock_guard lock(mutex_);
            ready_.notify_all();
        });
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || end_.has_value() || stop.stop_requested(); };
        if (timeout) {
            if (!ready_.wait_for(lock, *timeout, ready)) return Take<T>{};
        } else {
            ready_.wait(lock, ready);
        }
        if (!items_.empty()) {
            Take<T> t{TakeKind::Item, std::move(items_.front()), std::nullopt};
            items_.pop_front();
            return t;
        }
        if (!end_) return Take<T>{};  // stopped
        return *end_;
    }

    // Moves up to `max` queued items to the end of `out` under one lock, without waiting. The end (Ended or
    // Failed) once the queue has ended and nothing is left in it, nullopt otherwise.
    std::optional<Take<T>> take_queued(std::vector<T>& out, std::size_t max) {
        std::lock_guard lock(mutex_);
        for (; max > 0 && !items_.empty(); --max) {
            out.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        if (items_.empty() && end_) return *end_;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::optional<Take<T>> end_;
    std::function<void()> notify_;
};

}  // namespace detail

template <class T>
class Subscription {
public:
    // `on_cancel` runs once, when the owner cancels or drops the subscription: it unregisters the queue
    // from the client's router and sends the cancel message, when the connection is still there.
    Subscription(std::shared_ptr<detail::Channel<T>> channel, std::function<void()> on_cancel)
        : channel_(std::move(channel)), on_cancel_(std::move(on_cancel)) {}

    Subscription(Subscription&& other) noexcept
        : channel_(std::move(other.channel_)), on_cancel_(std::exchange(other.on_cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            channel_ = std::move(other.channel_);
            on_cancel_ = std::exchange(other.on_cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    // The next item, waiting for it; with a timeout, Empty when it runs out first.
    // A stop requested on `stop` ends the wait at once (Empty), so a thread stopping needs no short timeout.
    Take<T> next(std::optional<std::chrono::milliseconds> timeout = std::nullopt, const std::stop_token& stop = {}) {
        if (!channel_) return Take<T>{TakeKind::Ended, std::nullopt, std::nullopt};
        return channel_->take(timeout, stop);
    }

    // Lets one waiter serve many subscriptions: `notify` signals that this one has items or has ended (see
    // Channel::notify_with for where it runs and what it may do). Replaces an earlier one.
    void notify_with(std::function<void()> notify) {
        if (channel_) channel_->notify_with(std::move(notify));
    }

    // The next item if one is queued, without waiting (Empty otherwise).
    Take<T> try_next() { return next(std::chrono::milliseconds(0)); }

    // Up to `max` of the queued items at once, without waiting (a consumer of a busy stream takes the queue
    // with one lock, not one lock an item, while the reader goes on pushing). The end once nothing is left.
    std::optional<Take<T>> take_queued(std::vector<T>& out, std::size_t max) {
        if (!channel_) return Take<T>{TakeKind::Ended, std::nullopt, std::nullopt};
        return channel_->take_queued(out, max);
    }

    // Stops the subscription: sends the request's cancel message (account summary, positions, P&L), drops
    // the items not taken yet and ends the queue (later takes give Ended). Idempotent; the destructor calls it.
    void cancel() {
        if (auto f = std::exchange(on_cancel_, nullptr)) f();
        if (channel_) channel_->discard();
    }

private:
    std::shared_ptr<detail::Channel<T>> channel_;
    std::function<void()> on_cancel_;
};

}  // namespace kestrix::ibkr::tws
