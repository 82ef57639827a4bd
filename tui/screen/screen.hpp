#pragma once
// Screen: the trading terminal's output, drawn with ncurses (wide-character build) on a terminal given by
// its file descriptors, so tests can draw into a pipe. One thread owns a Screen and makes every call on it
// (ncurses is not thread-safe); only one Screen may be open in a process at a time.
//
// draw() lays the model out for the current size (from 80x24 up; more ladder levels and tape rows when
// larger) and writes only what changed: a model equal to the last one drawn writes nothing at all, and
// otherwise ncurses sends just the cells that differ. Every text of the model is sanitised first (control
// characters and escape bytes become '?'), so nothing a broker sends can reach the terminal raw.
//
// The Screen does not read the keyboard (the program's own decoder does) and does not set the locale (the
// program calls setlocale(LC_ALL, "") before opening it so that ncursesw writes UTF-8).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/util/error.hpp"
#include "tui/screen/model.hpp"
#include "tui/screen/theme.hpp"

namespace kestrix::tui {

struct ScreenSize {
    int columns = 80;
    int rows = 24;
    bool operator==(const ScreenSize&) const = default;
};

struct ScreenOptions {
    int input_fd = 0;                  // the terminal's input (ncurses reads nothing from it)
    int output_fd = 1;                 // where the screen is written
    const char* term = nullptr;        // the terminfo name; null means $TERM
    Theme theme = Theme::Dark;         // before NO_COLOR and the terminal's colours are considered
    bool no_color = false;             // NO_COLOR was set: draw in mono
    // The size to draw at; none asks the terminal (for a pipe, the terminfo's default).
    std::optional<ScreenSize> size;
};

class Screen {
public:
    // Takes over the terminal: the alternate screen (when the terminfo has one), the cursor hidden. Fails
    // when the terminfo is unknown or ncurses cannot start on the descriptors.
    static Result<std::unique_ptr<Screen>> open(const ScreenOptions& options);

    ~Screen();  // close()
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Draws the model; false when it equals the one on screen and nothing was written.
    bool draw(const ScreenModel& model);

    // Takes the terminal's new size (asked from the output descriptor, or the one given) and redraws
    // everything on the next draw().
    void resize(std::optional<ScreenSize> size = std::nullopt);
    ScreenSize size() const;

    // Gives the terminal back for a suspend (Ctrl+Z) and takes it again after it; resume() redraws the
    // whole screen on the next draw().
    void suspend();
    void resume();

    // Gives the terminal back (leaves the alternate screen, shows the cursor). Idempotent.
    void close();

    // The theme in use (mono when colour was turned off or the terminal has none).
    Theme theme() const { return theme_; }

    struct Impl;

private:
    explicit Screen(std::unique_ptr<Impl> impl, Theme theme);
    std::unique_ptr<Impl> impl_;
    Theme theme_;
};

}  // namespace kestrix::tui
