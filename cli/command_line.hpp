#pragma once
// The command-line surface: names, help texts, value names, defaults and exit statuses of the parser.

#include <algorithm>
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/output.hpp"

namespace kestrix::cli {

inline constexpr std::string_view program_name = "kestrix-cli";
inline constexpr std::string_view program_description = "Tallowin Trader CLI";
inline constexpr std::string_view program_version = "0.9.341 (17f9e1d6)";

// What --version prints, before its newline: the program's name and version.
std::string version_text();

// The same line with its newline, as a constant: the program writes it before the C++ runtime has started
// (cli/main.cpp), where no string can be built.
inline constexpr auto version_line = [] {
    std::array<char, program_name.size() + 1 + program_version.size() + 1> line{};
    auto at = std::copy(program_name.begin(), program_name.end(), line.begin());
    *at++ = ' ';
    at = std::copy(program_version.begin(), program_version.end(), at);
    *at = '\n';
    return line;
}();

// Whether the line is the version flag and nothing else, which is answered without the parser.
inline bool asks_version_alone(int argc, const char* const* argv) {
    return argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V");
}

// The top-level subcommands, in the order --help lists them. The parser finds the one a command line names
// by this list before declaring any (see parse_command_line), so every subcommand it declares is here.
inline constexpr std::string_view top_level_subcommands[] = {
    "status", "positions", "orders", "accounts", "probe-history", "order-history", "lookup",
    "locate", "buy",       "sell",   "cancel",   "close",         "quote",         "watch",
    "events", "session",   "doctor",        "tui"};

// Exit status of a usage error (and of a run without a subcommand).
inline constexpr int usage_exit_status = 2;

// Parses argv (argv[0] is the program path). Returns the parsed command line, or the exit status the
// process must end with when parsing already finished the run: 0 after --help/--version (written to
// io.out), 2 after a usage error or a missing subcommand or locate action (written to io.err). Reads
// nothing but the arguments.
std::expected<Cli, int> parse_command_line(int argc, const char* const* argv, Output io);
// The same with the parser declared for every line but --version alone (parse_command_line reads the
// plainest lines by hand first): the two give the same for every line.
std::expected<Cli, int> parse_command_line_declared(int argc, const char* const* argv, Output io);

// Checks a QUANTITY text strictly: optional sign, decimal digits only, within the signed 64-bit range.
// (The parser's own integer reading would accept hexadecimal, octal, blanks and saturate out-of-range values.)
std::expected<std::int64_t, std::string> parse_quantity(std::string_view text);

// The largest values the trading commands take. Every number is checked against its bound where it is
// read, so what the confirmation shows is what the broker is sent and no wait overflows the clock.
inline constexpr double max_order_quantity = 1'000'000'000.0;  // QUANTITY, close --quantity (shares)
inline constexpr double max_order_price = 1'000'000.0;         // --limit, --stop
inline constexpr double max_wait_seconds = 86'400.0;           // --wait of buy, sell, cancel, close, quote
inline constexpr double max_stream_seconds = 31'536'000.0;     // --duration of watch and events (a year)

// Checks an order QUANTITY, price or wait text: a plain decimal number (an exponent allowed), finite, above
// zero and at most `max`.
std::expected<double, std::string> parse_positive_number(std::string_view text, double max);

}  // namespace kestrix::cli
