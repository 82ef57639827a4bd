#pragma once
// The timing and tracking-identifier rules of the snapshot read after the WebSocket upgrade.
//
// Snapshot: reading stops at the snapshot deadline; a later tracking identifier replaces an earlier one.
// Settling: entered once a frame with an ACCOUNTS message has been applied; reading goes on until the
// settle deadline, and a tracking identifier is taken only while none is held yet.
// Deadlines are checked between reads only.

#include <chrono>
#include <optional>
#include <string>

#include "core/broker/timings.hpp"

namespace kestrix::dxtrade {

class SnapshotPhase {
public:
    using Clock = std::chrono::steady_clock;

    SnapshotPhase(Clock::time_point upgraded_at, const Timings& timings)
        : deadline_(upgraded_at + timings.snapshot_deadline), settle_window_(timings.settle_window) {}

    // True once the current phase's deadline has passed: stop before the next read.
    bool expired(Clock::time_point now) const { return now >= deadline_; }

    // Applies the tracking identifier of one frame (when it carried one).
    void on_tracking_id(const std::optional<std::string>& id) {
        if (!id) return;
        if (!settling_ || tracking_id_.empty()) tracking_id_ = *id;
    }

    // Called after a whole frame has been applied; the first frame with ACCOUNTS starts the settle window.
    void on_frame_applied(bool had_accounts, Clock::time_point now) {
        if (had_accounts && !settling_) {
            settling_ = true;
            deadline_ = now + settle_window_;
        }
    }

    bool settling() const { return settling_; }
    const std::string& tracking_id() const { return tracking_id_; }
    std::string take_tracking_id() { return std::move(tracking_id_); }

private:
    Clock::time_point deadline_;
    Clock::duration settle_window_;
    bool settling_ = false;
    std::string tracking_id_;
};

}  // namespace kestrix::dxtrade
