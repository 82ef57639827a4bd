/*
 * Turns a typed line into a command or a symbol, or into a message saying why it is neither.
 * parse_command compares the lower-cased words that lower_words cuts out, while parse_symbol trims
 * the raw line itself and checks it character by character. No state is kept between calls, and
 * typed text goes through escape_control before an error quotes it.
 */
#include "tui/app/commands.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::tui {
namespace {

std::vector<std::string> lower_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            // A moved-from string has unspecified contents, so the clear below is needed before
            // the word is filled again. In a run of blanks the word is already empty and nothing
            // is added.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

}  // namespace

std::expected<CommandWord, std::string> parse_command(std::string_view line) {
    const std::vector<std::string> w = lower_words(line);
    // The word count is checked first so that extra words are not ignored: "cancel foo" is an
    // error, not a cancel.
    if (w.size() == 1) {
        if (w[0] == "arm") return CommandWord::Arm;
        if (w[0] == "disarm") return CommandWord::Disarm;
        if (w[0] == "cancel") return CommandWord::Cancel;
        if (w[0] == "flatten") return CommandWord::Flatten;
        if (w[0] == "help") return CommandWord::Help;
        if (w[0] == "quit" || w[0] == "q") return CommandWord::Quit;
    }
    if (w.size() == 2 && w[0] == "cancel" && w[1] == "all") return CommandWord::CancelAll;
    if (w.empty()) return std::unexpected("no command typed (arm, disarm, cancel, cancel all, flatten, help, quit)");
    return std::unexpected(fmt::format("unknown command '{}' (arm, disarm, cancel, cancel all, flatten, help, quit)",
                                       escape_control(line)));
}

std::expected<std::string, std::string> parse_symbol(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return std::unexpected("no symbol typed");
    // Counted in bytes after trimming, so blanks around the symbol do not use up the limit.
    if (line.size() > 24) return std::unexpected("a symbol has at most 24 characters");
    std::string symbol;
    for (char c : line) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Only the ends were trimmed, so a blank inside fails here: "brk b" is refused, "brk.b"
        // becomes "BRK.B".
        if (!std::isalnum(u) && c != '.' && c != '-' && c != '/')
            return std::unexpected(fmt::format("'{}' is not a symbol: letters, digits, '.', '-' and '/' only",
                                               escape_control(line)));
        symbol += static_cast<char>(std::toupper(u));
    }
    return symbol;
}

}  // namespace kestrix::tui
