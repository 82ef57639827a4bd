#pragma once
// `tui`: the full-screen terminal is a program of its own beside this one, so that nothing of the screen
// library is linked into or loaded by the command-line program. This one hands the same command line over
// to it: global options and all, the terminal reads them as this program would.

#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"

namespace kestrix::cli {

inline constexpr std::string_view terminal_program_name = "kestrix-tui";

// The terminal program in the directory of the running program (the build tree and the install rules put
// both there).
std::string terminal_program_path();

// Replaces this process with the terminal program given `args` (the command line without the program
// name). Returns only when that failed: the reason on io.err, exit status 1.
int exec_terminal(const std::vector<std::string>& args, Output io);

}  // namespace kestrix::cli
