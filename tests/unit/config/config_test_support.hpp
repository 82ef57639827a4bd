#pragma once
// Small helpers shared by the configuration tests: writing a file, file modes and a process without a
// session bus; the temporary directory, file reading and scoped environment changes of tests/support.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace kestrix::test {

using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// No session bus can be found: no address, no X display to autolaunch one, and an empty runtime directory
// (libdbus also looks for $XDG_RUNTIME_DIR/bus).
class NoSessionBus {
public:
    explicit NoSessionBus(const TempDir& dir)
        : env_({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"XDG_RUNTIME_DIR", dir.path().string()}}) {}

private:
    ScopedEnv env_;
};

}  // namespace kestrix::test
