#pragma once
// `kestrix-cli doctor`: checks what a first connect needs, one line per check, and says how to fix each
// failure. It reads the configuration without the credential migration, never goes through the warm
// session (it asks it how it is instead), never trades and logs in only with --login.

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace kestrix::cli {

// Exit status 0 when every check passed, 1 otherwise.
int cmd_doctor(const Cli& cli, const DoctorArgs& args, Output io);

}  // namespace kestrix::cli
