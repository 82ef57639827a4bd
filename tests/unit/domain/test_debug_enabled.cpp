/*
 * Runs the debug switch in child processes, because its value is fixed at the first call and could
 * not be tried twice in one process. The children report through their exit code and their stderr
 * text.
 */
#include "core/util/debug.hpp"
#include "core/state/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrix {
namespace {

// debug_enabled is computed once per process, so each case runs in a child process of its own.
void expect_switch(const char* value, bool expected) {
    // The child exits with 0 only if the first answer is the expected one and a second call, made
    // after the environment was reversed, still agrees.
    EXPECT_EXIT(
        {
            if (value) ::setenv("KESTRIX_DEBUG", value, 1);
            else ::unsetenv("KESTRIX_DEBUG");
            bool first = debug_enabled();
            // Changing the environment after the first call changes nothing.
            if (first) ::unsetenv("KESTRIX_DEBUG");
            else ::setenv("KESTRIX_DEBUG", "1", 1);
            std::_Exit(first == expected && debug_enabled() == first ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (value ? value : "(unset)");
}

TEST(DebugEnabled, AnyValidValueSwitchesItOnForGood) {
    // The threadsafe style runs the test program afresh for the child, so no answer computed
    // earlier in the parent is inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expect_switch("", true);
    expect_switch("0", true);
    expect_switch("false", true);
    expect_switch(nullptr, false);
    expect_switch("\xff\xfe", false);
}

TEST(DebugEnabled, StateLinesOnlyWhenOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        EXPECT_EXIT(
            {
                if (value) ::setenv("KESTRIX_DEBUG", value, 1);
                else ::unsetenv("KESTRIX_DEBUG");
                AppState s;
                s.apply(event::UserSettings{{{"a", "b"}}});
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), value ? "\\[state\\] USER_SETTINGS: 1 keys" : "^$");
    }
}

}  // namespace
}  // namespace kestrix
