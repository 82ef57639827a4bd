#pragma once
// A Screen drawing into a pipe whose bytes are fed to libvterm, a terminal emulator, so tests read back
// what a user would see: characters, attributes and colours of each cell.

#include <fcntl.h>
#include <unistd.h>
#include <vterm.h>

#include <clocale>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/util/text.hpp"
#include "tui/screen/screen.hpp"

namespace kestrix::tui::testing {

class VirtualTerminal {
public:
    VirtualTerminal(int columns, int rows) : vt_(vterm_new(rows, columns)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        callbacks_.settermprop = &VirtualTerminal::on_termprop;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
    }
    ~VirtualTerminal() { vterm_free(vt_); }
    VirtualTerminal(const VirtualTerminal&) = delete;
    VirtualTerminal& operator=(const VirtualTerminal&) = delete;

    void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    void resize(int columns, int rows) { vterm_set_size(vt_, rows, columns); }

    VTermScreenCell cell(int row, int col) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
        return c;
    }
    // The row as UTF-8, one character per cell (blank cells as spaces), trailing blanks kept.
    std::string row(int r) const {
        int rows = 0, cols = 0;
        vterm_get_size(vt_, &rows, &cols);
        std::string out;
        for (int c = 0; c < cols; ++c) {
            const VTermScreenCell cell_at = cell(r, c);
            const std::uint32_t ch = cell_at.chars[0];
            if (ch == 0xFFFFFFFFu) continue;  // the right half of a wide character
            append_utf8(out, ch == 0 ? U' ' : static_cast<char32_t>(ch));
        }
        return out;
    }
    // The first cell where `text` (plain ASCII) starts, searching row by row.
    std::optional<VTermPos> find(std::string_view text) const {
        int rows = 0, cols = 0;
        vterm_get_size(vt_, &rows, &cols);
        for (int r = 0; r < rows; ++r) {
            const auto at = row(r).find(text);
            if (at != std::string::npos) return VTermPos{r, static_cast<int>(at)};
        }
        return std::nullopt;
    }
    // Terminal properties the program set: a window title would show here.
    const std::string& title() const { return title_; }

private:
    static int on_termprop(VTermProp prop, VTermValue* value, void* self) {
        if (prop == VTERM_PROP_TITLE || prop == VTERM_PROP_ICONNAME) {
            if (value->string) static_cast<VirtualTerminal*>(self)->title_ += value->string;
        }
        return 1;
    }

    VTerm* vt_;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    std::string title_;
};

// A Screen on a pipe and the terminal that shows its bytes. One at a time per process (ncurses).
class RenderedScreen {
public:
    explicit RenderedScreen(ScreenSize size, Theme theme = Theme::Dark, bool no_color = false,
                            const char* term = "xterm-256color")
        : terminal_(size.columns, size.rows) {
        std::setlocale(LC_ALL, "C.UTF-8");
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);  // a whole frame fits, so a draw never blocks on the test
        null_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        auto opened = Screen::open(ScreenOptions{.input_fd = null_, .output_fd = fds_[1], .term = term,
                                                 .theme = theme, .no_color = no_color, .size = size});
        if (!opened) throw std::runtime_error(opened.error().to_string());
        screen_ = std::move(*opened);
        last_bytes_ = drain();
    }
    ~RenderedScreen() {
        screen_.reset();
        ::close(fds_[0]);
        ::close(fds_[1]);
        ::close(null_);
    }
    RenderedScreen(const RenderedScreen&) = delete;
    RenderedScreen& operator=(const RenderedScreen&) = delete;

    // Draws and feeds the output to the terminal; the number of bytes written.
    std::size_t draw(const ScreenModel& model) {
        screen_->draw(model);
        last_bytes_ = drain();
        return last_bytes_.size();
    }
    void resize(ScreenSize size) {
        terminal_.resize(size.columns, size.rows);
        screen_->resize(size);
    }
    // Whatever the screen wrote outside draw() (suspend, close) reaches the terminal too.
    std::size_t flush() {
        last_bytes_ = drain();
        return last_bytes_.size();
    }

    Screen& screen() { return *screen_; }
    const VirtualTerminal& terminal() const { return terminal_; }
    const std::string& last_bytes() const { return last_bytes_; }

private:
    std::string drain() {
        std::string bytes;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        terminal_.feed(bytes);
        return bytes;
    }

    VirtualTerminal terminal_;
    int fds_[2] = {-1, -1};
    int null_ = -1;
    std::unique_ptr<Screen> screen_;
    std::string last_bytes_;
};

}  // namespace kestrix::tui::testing
