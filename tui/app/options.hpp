#pragma once
// The terminal's command line: the one `kestrix-cli tui` was given (kestrix-cli checked it and hands it
// over unchanged), so the global options mean the same here: -c/--config PATH, -b/--broker TYPE,
// --no-session (accepted; the terminal always keeps its own live connection), then `tui` and an optional
// SYMBOL.

#include <optional>
#include <string>
#include <vector>

#include <expected>

namespace kestrix::tui {

struct Options {
    std::optional<std::string> config;  // taken literally
    std::optional<std::string> broker;  // as typed
    std::optional<std::string> symbol;  // as typed
};

// The arguments without the program name. The error is a usage message (exit status 2).
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace kestrix::tui
