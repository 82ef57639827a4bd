#pragma once
// Where each panel goes for a terminal size: pure arithmetic, kept apart from the drawing so it can be
// reasoned about (and tested) without a terminal.
//
//   row 0              status line
//   row 1              the active symbol's quote
//   row 2              ladder header (bids | asks) and tape header
//   rows 3..           ladder levels and tape prints, as many as fit
//   header + rows      positions (left) and working orders (right)
//   message row        the last fill, rejection or refusal
//   input row          the `/` or `:` line, a question, or the key guide
//   hotkey rows        each binding with the order it would send now

#include <string>
#include <vector>

#include "tui/screen/model.hpp"
#include "tui/screen/screen.hpp"

namespace kestrix::tui {

struct Layout {
    bool too_small = false;  // below the least size anything useful fits in
    int ladder_half = 24;    // columns of each side of the ladder (the bids left of a bar, the asks right)
    int ladder_top = 3;      // first row of levels and prints
    int panel_rows = 0;      // rows of levels (each side) and prints
    int tape_x = 0;
    int tape_width = 0;
    int bottom_top = 0;      // first row of positions and orders (their header is the row above)
    int bottom_rows = 0;
    int positions_width = 0;
    int orders_x = 0;
    int message_row = 0;
    int input_row = 0;
    int hotkey_top = 0;
    int hotkey_rows = 0;
    int hotkeys_per_row = 1;
    int hotkey_width = 0;
};

Layout layout_for(ScreenSize size, const ScreenModel& model);

// The columns of one ladder side, from its left edge. The bid side reads market maker, size, price, mark
// (the price next to the middle bar); the ask side is its mirror.
struct LadderCells {
    int mm_x, mm_width, size_x, size_width, price_x, price_width, mark_x, mark_width;
};
LadderCells ladder_cells(const LadderRow& row, int half, bool bid);
std::string ladder_header(int half, bool bid);
// The mark of the user's own working orders at a level: "*" and, when there is room, the quantity.
std::string own_mark(double quantity, int width);

// A piece of the status line; when the line is too narrow, pieces are dropped from the highest priority
// number down (priority 0 is never dropped). The last piece sits at the right edge.
struct StatusPiece {
    std::string utf8;
    int role = 0;
    int priority = 0;
    std::wstring text;  // utf8 made safe for the screen
};
// The column of each piece, -1 for a dropped one.
std::vector<int> place_status(const std::vector<StatusPiece>& pieces, int columns);

}  // namespace kestrix::tui
