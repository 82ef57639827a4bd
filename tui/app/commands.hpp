#pragma once
// What the terminal's own input lines mean: the `:` command line and the `/` symbol line. Pure text in,
// a decision out; nothing here sends anything.

#include <expected>
#include <string>
#include <string_view>

namespace kestrix::tui {

enum class CommandWord { Arm, Disarm, Cancel, CancelAll, Flatten, Help, Quit };

// The words of a `:` line, blanks around and between them not counting, case ignored: "arm", "disarm",
// "cancel" (the selected order), "cancel all", "flatten", "help", "quit" (also "q"). The error says what
// was typed and what is known.
std::expected<CommandWord, std::string> parse_command(std::string_view line);

// The symbol of a `/` line: blanks around it dropped, upper-cased; letters, digits and . - / only, at
// most 24 characters. The error says why.
std::expected<std::string, std::string> parse_symbol(std::string_view line);

}  // namespace kestrix::tui
