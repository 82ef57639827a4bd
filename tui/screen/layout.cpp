/*
 * Computes screen positions from the terminal's size and the number of hotkeys, positions and
 * orders. layout_for settles the columns and the hotkey bar first, then shares the remaining rows
 * between the ladder and the lists under it. ladder_cells splits one ladder side into columns, and
 * ladder_header uses the same split so that headings stand over their values. place_status handles
 * the status line on its own, dropping pieces until the rest fits.
 */
#include "tui/screen/layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/screen/text.hpp"

namespace kestrix::tui {

namespace {
constexpr int kMinColumns = 60;
constexpr int kMinPanelRows = 3;
constexpr int kHotkeyCell = 40;  // "Alt+1 SELL 100 AAPL LMT 189.36 DAY" and a gap
constexpr int kMaxHotkeyRows = 3;
}  // namespace

Layout layout_for(ScreenSize size, const ScreenModel& model) {
    Layout l;
    const int cols = size.columns;
    const int rows = size.rows;
    l.ladder_half = cols >= 120 ? 32 : 24;
    // Two sides, the bar between them and one blank column: with 24 columns a side the tape starts
    // at 50, which leaves it 30 of 80 columns.
    l.tape_x = 2 * l.ladder_half + 2;
    l.tape_width = std::clamp(cols - l.tape_x, 0, 40);

    l.hotkeys_per_row = std::max(1, cols / kHotkeyCell);
    l.hotkey_width = cols / l.hotkeys_per_row;
    const int entries = static_cast<int>(model.hotkeys.size());
    // Rounds up: five entries at two to a row need (5 + 2 - 1) / 2 = 3 rows.
    l.hotkey_rows = std::min(kMaxHotkeyRows, (entries + l.hotkeys_per_row - 1) / l.hotkeys_per_row);

    // status, quote, ladder header, bottom header, message, input line, the hotkey bar
    const int fixed = 6 + l.hotkey_rows;
    const int remaining = rows - fixed;
    if (cols < kMinColumns || remaining < kMinPanelRows + 1) {
        // The row fields keep their defaults on this path, so a caller must test too_small before
        // using them.
        l.too_small = true;
        return l;
    }
    const int wanted = static_cast<int>(std::max({model.positions.size(), model.orders.size(), std::size_t{1}}));
    // The lists get at most a third of the free rows. With 24 rows and two hotkey rows 16 remain,
    // so eight orders get 5 rows and the ladder keeps 11.
    l.bottom_rows = std::clamp(wanted, 1, std::max(1, remaining / 3));
    l.panel_rows = remaining - l.bottom_rows;
    l.bottom_top = l.ladder_top + l.panel_rows + 1;
    l.message_row = l.bottom_top + l.bottom_rows;
    l.input_row = l.message_row + 1;
    l.hotkey_top = l.input_row + 1;
    l.positions_width = cols < 100 ? 34 : std::min(cols / 2, 60);
    l.orders_x = l.positions_width + 1;
    return l;
}

LadderCells ladder_cells(const LadderRow&, int half, bool bid) {
    const bool wide = half >= 32;
    const int mm = wide ? 8 : 5;
    const int size = wide ? 8 : 7;
    const int price = 9;
    // The mark gets what is left: 32 - 27 = 5 columns in the wide form, 24 - 23 = 1 in the narrow
    // one, where own_mark returns the bare star.
    const int mark = half - (mm + 1 + size + 1 + price);
    LadderCells c{};
    c.mm_width = mm;
    c.size_width = size;
    c.price_width = price;
    c.mark_width = mark;
    if (bid) {
        c.mm_x = 0;
        c.size_x = mm + 1;
        c.price_x = c.size_x + size + 1;
        c.mark_x = c.price_x + price;
    } else {
        c.mark_x = 0;
        c.price_x = mark;
        c.size_x = c.price_x + price + 1;
        c.mm_x = c.size_x + size + 1;
    }
    return c;
}

std::string ladder_header(int half, bool bid) {
    const LadderCells c = ladder_cells(LadderRow{}, half, bid);
    if (bid) {
        return fmt::format("{:<{}} {:>{}} {:>{}}{:{}}", "MM", c.mm_width, "SIZE", c.size_width, "BID", c.price_width, "",
                           c.mark_width);
    }
    return fmt::format("{:{}}{:>{}} {:>{}} {:<{}}", "", c.mark_width, "ASK", c.price_width, "SIZE", c.size_width, "MM",
                       c.mm_width);
}

std::string own_mark(double quantity, int width) {
    if (width <= 1) return "*";
    const std::string mark = fmt::format("*{}", format_size(quantity));
    return mark.substr(0, static_cast<std::size_t>(width));
}

std::vector<int> place_status(const std::vector<StatusPiece>& pieces, int columns) {
    std::vector<bool> kept(pieces.size(), true);
    auto width_of = [&] {
        int w = 0;
        int n = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (!kept[i]) continue;
            w += text_width(pieces[i].text);
            ++n;
        }
        return w + std::max(0, n - 1);
    };
    while (width_of() > columns) {
        int worst = -1;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The strict comparison picks the leftmost of equal priorities. When no piece above
            // priority 0 is left, the loop ends even if the line is still too wide.
            if (kept[i] && pieces[i].priority > 0 &&
                (worst < 0 || pieces[i].priority > pieces[static_cast<std::size_t>(worst)].priority)) {
                worst = static_cast<int>(i);
            }
        }
        if (worst < 0) break;
        kept[static_cast<std::size_t>(worst)] = false;
    }
    std::vector<int> x(pieces.size(), -1);
    int at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!kept[i]) continue;
        x[i] = at;
        at += text_width(pieces[i].text) + 1;
    }
    // The last piece (the clock) at the right edge when there is room.
    if (!pieces.empty() && kept.back()) {
        const int w = text_width(pieces.back().text);
        // Taking the larger value keeps the last piece from sliding left over its neighbour when
        // the line is too full.
        x.back() = std::max(x.back(), columns - w);
    }
    return x;
}

}  // namespace kestrix::tui
