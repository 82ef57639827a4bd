#pragma once
// Guarded<T>: a value behind its own mutex, shared by threads. The lock is held only for one call: a copy
// out, a replacement, or a callback that works on the value in place.
//
//   Guarded<CookieJar> jar;
//   auto header = jar.with_locked([](const CookieJar& j) { return j.to_header_string(); });

#include <mutex>
#include <utility>

namespace kestrix {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // A copy of the value at this moment.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `f(T&)` with the value locked for the whole call; returns what `f` returns.
    template <class F>
    decltype(auto) with_locked(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with_locked(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace kestrix
