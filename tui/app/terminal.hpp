#pragma once
// The terminal's input modes while the screen is up, and their undoing.
//
//   auto modes = TerminalModes::take(STDIN_FILENO, STDOUT_FILENO);   // raw input, paste and key modes on
//   ... the decoder reports the keyboard protocol's answer: modes->push_kitty() ...
//   modes->give_back();                                              // everything as it was (idempotent)
//
// Raw input: no echo, no line editing, no signals from keys (Ctrl+C, Ctrl+Z and Ctrl+\ arrive as keys and
// the loop decides), no flow control (Ctrl+S/Ctrl+Q are keys too). Output processing is left as it was for
// the screen library. On top of that: bracketed paste (a paste arrives framed, never as keys), xterm's
// modifyOtherKeys level 2 (Ctrl+digit and the like arrive distinctly) and, once the terminal answered the
// query for it, the kitty keyboard protocol (disambiguated keys, repeat reported) pushed on its stack.
// give_back() writes the reverse of each, then restores the saved terminal attributes; the destructor
// calls it, so an exception or an early return also gives the terminal back.

#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace kestrix::tui {

namespace terminal_sequences {
inline constexpr std::string_view paste_on = "\x1b[?2004h";
inline constexpr std::string_view paste_off = "\x1b[?2004l";
inline constexpr std::string_view modify_other_keys_on = "\x1b[>4;2m";
inline constexpr std::string_view modify_other_keys_off = "\x1b[>4m";
// The kitty protocol's query, then a primary device attributes query that every terminal answers: an
// answer to the second without one to the first says the protocol is not there.
inline constexpr std::string_view kitty_query = "\x1b[?u\x1b[c";
// Flags 1 (disambiguate escape codes), 2 (report event types: repeats are flagged, releases dropped) and 4
// (report alternate keys: Alt+Shift+1 comes with the '!' it types, so a binding written Alt+! fires).
inline constexpr std::string_view kitty_push = "\x1b[>7u";
inline constexpr std::string_view kitty_pop = "\x1b[<u";
}  // namespace terminal_sequences

class TerminalModes {
public:
    // Saves the attributes of `in_fd` (a terminal) and switches the modes on; writes to `out_fd`.
    static Result<std::unique_ptr<TerminalModes>> take(int in_fd, int out_fd);

    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;
    ~TerminalModes() { give_back(); }

    // The kitty keyboard protocol on (once the terminal said it speaks it); undone by give_back().
    void push_kitty();
    bool kitty() const { return kitty_; }

    // Every mode off again and the saved attributes back. Idempotent; take_again() switches them on again
    // (after a suspend), the kitty protocol included when it was on.
    void give_back();
    void take_again();
    bool taken() const { return taken_; }

private:
    TerminalModes(int in_fd, int out_fd, const termios& saved) : in_fd_(in_fd), out_fd_(out_fd), saved_(saved) {}
    void write_all(std::string_view bytes) const;
    void switch_on();

    int in_fd_;
    int out_fd_;
    termios saved_;
    bool taken_ = false;
    bool kitty_ = false;
};

// The attributes of raw input from `cooked`, output processing kept.
termios raw_input_attributes(const termios& cooked);

}  // namespace kestrix::tui
