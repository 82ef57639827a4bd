// The terminal's modes on a real pseudo-terminal: what is switched on, that everything is given back (by
// give_back, by the destructor, after a suspend and a second take), and the signals reaching the loop.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/app/signals.hpp"
#include "tui/app/terminal.hpp"

namespace kestrix::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace seq = terminal_sequences;

class Pty {
public:
    Pty() {
        winsize size{24, 80, 0, 0};
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "no pseudo-terminal";
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    termios attributes() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    // What the program wrote to the terminal so far.
    std::string written() {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

bool raw(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (t.c_iflag & (IXON | ICRNL)) == 0;
}

TEST(TuiTerminalModes, TakesRawInputWithPasteAndKeyModesAndGivesAllBack) {
    Pty pty;
    const termios before = pty.attributes();
    ASSERT_FALSE(raw(before));
    {
        auto modes = TerminalModes::take(pty.slave(), pty.slave());
        ASSERT_TRUE(modes) << modes.error().message();
        EXPECT_TRUE(raw(pty.attributes()));
        EXPECT_EQ(pty.attributes().c_oflag, before.c_oflag) << "output processing is the screen's";
        const std::string on = pty.written();
        EXPECT_THAT(on, HasSubstr(std::string(seq::paste_on)));
        EXPECT_THAT(on, HasSubstr(std::string(seq::modify_other_keys_on)));
        EXPECT_THAT(on, HasSubstr(std::string(seq::kitty_query)));
        EXPECT_THAT(on, Not(HasSubstr(std::string(seq::kitty_push)))) << "pushed only once the terminal answers";

        (*modes)->push_kitty();
        EXPECT_THAT(pty.written(), HasSubstr(std::string(seq::kitty_push)));

        // A suspend gives everything back, and the second take switches it all on again, kitty too.
        (*modes)->give_back();
        EXPECT_FALSE(raw(pty.attributes()));
        const std::string off = pty.written();
        EXPECT_THAT(off, HasSubstr(std::string(seq::kitty_pop)));
        EXPECT_THAT(off, HasSubstr(std::string(seq::paste_off)));
        EXPECT_THAT(off, HasSubstr(std::string(seq::modify_other_keys_off)));
        (*modes)->take_again();
        EXPECT_TRUE(raw(pty.attributes()));
        EXPECT_THAT(pty.written(), HasSubstr(std::string(seq::kitty_push)));
    }
    // The destructor gave it back: an early return or an exception leaves no raw terminal behind.
    const termios after = pty.attributes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    const std::string off = pty.written();
    EXPECT_THAT(off, HasSubstr(std::string(seq::paste_off)));
    EXPECT_THAT(off, HasSubstr(std::string(seq::kitty_pop)));
}

TEST(TuiTerminalModes, GivingBackTwiceWritesNothingMore) {
    Pty pty;
    auto modes = TerminalModes::take(pty.slave(), pty.slave());
    ASSERT_TRUE(modes);
    (*modes)->give_back();
    pty.written();
    (*modes)->give_back();
    EXPECT_EQ(pty.written(), "");
}

TEST(TuiTerminalModes, RefusesWhatIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(TerminalModes::take(fds[0], fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TuiSignalPipe, SignalsReachThePipeInOrderAndTheOldHandlersComeBack) {
    struct sigaction before {};
    ::sigaction(SIGWINCH, nullptr, &before);
    {
        auto pipe = SignalPipe::install();
        ASSERT_TRUE(pipe);
        ::raise(SIGWINCH);
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        pollfd p{(*pipe)->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1);
        EXPECT_EQ((*pipe)->take(), (std::vector<int>{SIGWINCH, SIGHUP, SIGTERM}));
        EXPECT_TRUE((*pipe)->take().empty());
    }
    struct sigaction after {};
    ::sigaction(SIGWINCH, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace kestrix::tui
