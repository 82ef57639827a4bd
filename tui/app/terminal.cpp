/*
 * Switches a terminal to raw input with extra key reporting, and undoes it. take() saves the
 * attributes, and switch_on() applies raw input derived from them before writing the mode
 * sequences; give_back() reverses both, and take_again() runs switch_on() once more. taken_ says
 * whether the modes are on now, while kitty_ survives give_back(), so a later switch_on() pushes
 * the protocol directly instead of querying again.
 */
#include "tui/app/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrix::tui {

namespace seq = terminal_sequences;

termios raw_input_attributes(const termios& cooked) {
    termios raw = cooked;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns what has arrived, at least one byte; the loop polls before reading.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

Result<std::unique_ptr<TerminalModes>> TerminalModes::take(int in_fd, int out_fd) {
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0)
        return fail(Error::io(fmt::format("the terminal's settings cannot be read: {}", std::strerror(errno))));
    std::unique_ptr<TerminalModes> modes(new TerminalModes(in_fd, out_fd, saved));
    modes->switch_on();
    if (!modes->taken_)
        return fail(Error::io(fmt::format("the terminal cannot be switched to raw input: {}", std::strerror(errno))));
    return modes;
}

void TerminalModes::write_all(std::string_view bytes) const {
    // A write may take only part of the bytes; the remainder goes round the loop.
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that is gone takes nothing more
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TerminalModes::switch_on() {
    const termios raw = raw_input_attributes(saved_);
    // A failure leaves before any sequence is written, with errno intact for the message in
    // take().
    if (::tcsetattr(in_fd_, TCSAFLUSH, &raw) != 0) return;
    taken_ = true;
    std::string on;
    on += seq::paste_on;
    on += seq::modify_other_keys_on;
    on += kitty_ ? seq::kitty_push : seq::kitty_query;
    write_all(on);
}

void TerminalModes::push_kitty() {
    if (kitty_ || !taken_) return;
    kitty_ = true;
    write_all(seq::kitty_push);
}

void TerminalModes::give_back() {
    if (!taken_) return;
    // Cleared first, so the destructor after an explicit give_back() does not pop the kitty stack
    // a second time.
    taken_ = false;
    std::string off;
    if (kitty_) off += seq::kitty_pop;
    off += seq::modify_other_keys_off;
    off += seq::paste_off;
    write_all(off);
    ::tcsetattr(in_fd_, TCSADRAIN, &saved_);
}

void TerminalModes::take_again() {
    if (!taken_) switch_on();
}

}  // namespace kestrix::tui
