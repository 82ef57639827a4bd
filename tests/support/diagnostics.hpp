#pragma once
// Collects the core's diagnostic lines in process while it lives, in place of standard error: only what
// the core writes through its diagnostics sink, never a child process's output.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/debug.hpp"

namespace kestrix::testsupport {

class CapturedDiagnostics final : public DiagnosticSink {
public:
    // `debug`: whether debug lines ("[state]", "[tws]") are kept, as KESTRIX_DEBUG would make them.
    explicit CapturedDiagnostics(bool debug = true) : debug_(debug) {}

    bool enabled(DiagLevel level) const override { return level == DiagLevel::Progress || debug_; }
    void line(std::string_view text, bool /*logged*/) override {
        std::lock_guard lock(mutex_);
        text_ += text;
    }

    // Everything written since the start or the last take(), which it clears.
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    bool debug_;
    std::mutex mutex_;
    std::string text_;
    ScopedDiagnostics scope_{*this};  // last: in force only while the members above exist
};

}  // namespace kestrix::testsupport
