#pragma once
// The body of a command whose implementation is not part of this build.

#include <string_view>

#include <fmt/format.h>

#include "cli/output.hpp"

namespace kestrix::cli {

inline int command_not_available(Output io, std::string_view command) {
    io.err << fmt::format("The {} command is not available in this build.\n", command);
    return 1;
}

}  // namespace kestrix::cli
