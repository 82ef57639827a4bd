// The screen's real output, rendered by a terminal emulator and read back cell by cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/tui/screen/rendered_screen.hpp"
#include "tests/unit/tui/screen/sample_model.hpp"
#include "tui/screen/screen.hpp"

// ncurses keeps one allocation of its start-up for the life of the process (nothing frees it, by design).
extern "C" const char* __lsan_default_suppressions() { return "leak:new_prescr\n"; }

namespace kestrix::tui {
namespace {

using testing::RenderedScreen;
using testing::sample_model;
using testing::VirtualTerminal;

// Palette indexes as the terminal numbers its basic colours. The tests compare indexes, not RGB
// values, so they do not depend on how a terminal paints them.
constexpr std::uint8_t kRed = 1;
constexpr std::uint8_t kGreen = 2;

// VTermColor is a union, so its type is tested before the index is read; an RGB or default colour
// never matches.
bool is_indexed(const VTermColor& c, std::uint8_t index) {
    return VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx == index;
}
// Looks at colours alone. Bold and reverse are separate attributes, so a reversed cell without
// colour still counts as default.
bool is_default(const VTermScreenCell& c) { return VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg); }

// Finds the topmost match, or fails the test and prints the whole screen to show what was drawn
// instead. The column is a byte offset into the row's UTF-8, so it equals the cell's column only
// while everything to its left is one-byte, single-width text.
VTermPos must_find(const VirtualTerminal& t, std::string_view text) {
    const auto at = t.find(text);
    if (!at) {
        std::string screen;
        for (int r = 0; r < 60; ++r) screen += t.row(r) + "\n";
        // ADD_FAILURE does not stop the test. The {0, 0} returned below keeps the caller running
        // on a valid cell, so checks that follow may fail as well; the first message is the one to
        // read.
        ADD_FAILURE() << "\"" << text << "\" is not on the screen:\n" << screen;
        return VTermPos{0, 0};
    }
    return *at;
}

// Each width has its own list of fields that must be present. The 80-column list leaves out the
// broker, both ages and the buying power, and says nothing about whether they are shown.
TEST(ScreenRender, StatusLineCarriesEveryFieldWhenWideAndTheEssentialsAt80Columns) {
    struct Case {
        ScreenSize size;
        std::vector<std::string> shown;
    };
    // The texts come from the sample's raw values: 200 ms gives "ev 0.2s", 150 ms gives "q 0.1s",
    // and 25000 gives "BP 25,000.00". The spaces around LIVE and SAFE belong to the badges.
    const std::vector<Case> cases = {
        {{200, 60}, {"IBKR", "DU1234567", " LIVE ", "live", "ev 0.2s", "q 0.1s", "BP 25,000.00", "P&L -12.50",
                     " SAFE ", "NY 09:31:07"}},
        {{80, 24}, {"DU1234567", " LIVE ", "live", " SAFE ", "NY 09:31:07", "P&L -12.50"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.columns);
        RenderedScreen s(c.size);
        s.draw(sample_model());
        const std::string status = s.terminal().row(0);
        // Puts the field and the full row in the message, since several fields are checked against
        // the same line.
        for (const std::string& field : c.shown) EXPECT_NE(status.find(field), std::string::npos) << field << " in " << status;
        // The clock sits at the right edge.
        EXPECT_EQ(status.rfind("09:31:07"), static_cast<std::size_t>(c.size.columns - 8)) << status;
    }
}

// The age of the state is shown in whole seconds here: 12'000 ms must read "12s".
TEST(ScreenRender, ConnectionStatesAndArmedShowInWords) {
    RenderedScreen s({80, 24});
    ScreenModel m = sample_model();
    m.status.connection = ConnectionState::Reconnecting;
    m.status.connection_since_ms = 12'000;
    m.status.armed = true;
    s.draw(m);
    const std::string status = s.terminal().row(0);
    EXPECT_NE(status.find("reconnecting 12s"), std::string::npos) << status;
    const VTermPos armed = must_find(s.terminal(), " ARMED ");
    EXPECT_EQ(armed.row, 0);
    // The match starts with the badge's leading space, so col + 1 is the letter A.
    EXPECT_TRUE(s.terminal().cell(0, armed.col + 1).attrs.reverse);
    // ARMED must replace SAFE, not stand beside it.
    EXPECT_EQ(status.find("SAFE"), std::string::npos);
}

TEST(ScreenRender, LiveBadgeIsBoldReverseRedAndPaperIsNot) {
    // Bold and reverse are required in all three themes, so the badge stays recognisable without
    // colour; red is required only in the two colour themes.
    for (const Theme theme : {Theme::Dark, Theme::Light, Theme::Mono}) {
        SCOPED_TRACE(std::string(theme_name(theme)));
        RenderedScreen s({80, 24}, theme);
        ScreenModel m = sample_model();
        s.draw(m);
        const VTermPos live = must_find(s.terminal(), "LIVE");
        // Fatal, because the loop below reads its cells from row 0 at this column and would test
        // unrelated cells if the badge were elsewhere.
        ASSERT_EQ(live.row, 0);
        for (int i = 0; i < 4; ++i) {
            const VTermScreenCell c = s.terminal().cell(0, live.col + i);
            EXPECT_TRUE(c.attrs.bold);
            EXPECT_TRUE(c.attrs.reverse);
            if (theme != Theme::Mono) {
                EXPECT_TRUE(is_indexed(c.fg, kRed));
            }
        }
        // Drawn on the same screen as the live model, so this also proves that the old badge is
        // wiped when the flag changes.
        m.status.live = false;
        s.draw(m);
        const VTermPos paper = must_find(s.terminal(), "PAPER");
        EXPECT_FALSE(s.terminal().cell(0, paper.col).attrs.reverse);
        // The search is case-sensitive, so the connection's lower-case "live" in the same row does
        // not match.
        EXPECT_EQ(s.terminal().row(0).find("LIVE"), std::string::npos);
    }
}

TEST(ScreenRender, LadderShowsAsManyLevelsAsFitAndEveryLevelWhenLarge) {
    struct Case {
        ScreenSize size;
        int least_levels;  // levels each side that must be visible
    };
    // At 80x24 ten levels are a lower bound, and more may be shown; at 200x60 all 25 levels of the
    // sample are required.
    for (const Case& c : {Case{{80, 24}, 10}, Case{{200, 60}, 25}}) {
        SCOPED_TRACE(c.size.columns);
        RenderedScreen s(c.size);
        const ScreenModel m = sample_model();
        s.draw(m);
        const VirtualTerminal& t = s.terminal();
        const VTermPos header = must_find(t, "BID");
        // The ladder's rows must follow the header without a gap, because level n is read from row
        // first + n.
        const int first = header.row + 1;
        for (int level = 0; level < c.least_levels; ++level) {
            const std::string row = t.row(first + level);
            // Formatted from the model itself, so level 3 expects 189.32 on the left and 189.40 on
            // the right of the same row.
            const std::string bid = fmt::format("{:.2f}", m.bids[static_cast<std::size_t>(level)].price);
            const std::string ask = fmt::format("{:.2f}", m.asks[static_cast<std::size_t>(level)].price);
            const auto bar = row.find('|');
            ASSERT_NE(bar, std::string::npos) << row;
            // Bids left of the bar, asks right of it, each level on its own row, best first.
            EXPECT_NE(row.substr(0, bar).find(bid), std::string::npos) << level << ": " << row;
            EXPECT_NE(row.substr(bar).find(ask), std::string::npos) << level << ": " << row;
            // The makers repeat every four levels and the ask side starts one later, so searching
            // only left of the bar keeps the ask's maker from satisfying this check.
            EXPECT_NE(row.substr(0, bar).find(m.bids[static_cast<std::size_t>(level)].market_maker), std::string::npos) << row;
        }
        // The bid side is green and the ask side red.
        const VTermPos best_bid = must_find(t, "189.35 ");
        // The hotkey texts also contain "189.35 " and "189.37 ", so this relies on the search
        // returning the topmost match, which has to be the ladder's.
        EXPECT_TRUE(is_indexed(t.cell(best_bid.row, best_bid.col).fg, kGreen));
        const VTermPos best_ask = must_find(t, "189.37 ");
        EXPECT_TRUE(is_indexed(t.cell(best_ask.row, best_ask.col).fg, kRed));
        // Below the panels everything else is still there.
        must_find(t, "Filled BUY 100 AAPL at 189.36");
        must_find(t, "Alt+1 SELL 1 AAPL LMT 189.35 DAY");
        must_find(t, "Shift+H no position to halve");
        // The hotkey bar belongs on the very last row: 23 of 24, or 59 of 60.
        EXPECT_NE(t.row(c.size.rows - 1).find("Shift+H"), std::string::npos) << t.row(c.size.rows - 1);
        must_find(t, "MSFT");
        // The run of spaces is the padding of the quantity column, so this line pins the layout of
        // an order row as well as its content.
        must_find(t, "SELL    50 AAPL   LMT   189.41 DAY Working");
    }
}

// All 40 prints need 40 rows under the header, which 60 rows leave room for. Each time in the
// sample is different, so finding time i in row i also proves the order and that no print is
// skipped.
TEST(ScreenRender, LargeScreenShowsTheWholeTape) {
    RenderedScreen s({200, 60});
    const ScreenModel m = sample_model();
    s.draw(m);
    const VTermPos header = must_find(s.terminal(), "TIME");
    for (std::size_t i = 0; i < m.tape.size(); ++i) {
        const std::string row = s.terminal().row(header.row + 1 + static_cast<int>(i));
        EXPECT_NE(row.find(m.tape[i].time), std::string::npos) << i << ": " << row;
    }
}

TEST(ScreenRender, PrintsAtTheAskAndAtTheBidDifferBySignAndColourAndInMonoBySign) {
    for (const Theme theme : {Theme::Dark, Theme::Mono}) {
        SCOPED_TRACE(std::string(theme_name(theme)));
        RenderedScreen s({80, 24}, theme);
        ScreenModel m = sample_model();
        // One print of each side, in place of the sample's 40, so each time occurs once in the
        // tape and leads to exactly one row.
        m.tape = {TapeRow{.time = "09:31:01", .price = 189.37, .size = 300, .side = PrintSide::AtAsk},
                  TapeRow{.time = "09:31:02", .price = 189.35, .size = 200, .side = PrintSide::AtBid},
                  TapeRow{.time = "09:31:03", .price = 189.36, .size = 100, .side = PrintSide::Between}};
        s.draw(m);
        const VirtualTerminal& t = s.terminal();
        struct Expect {
            std::string time;
            char sign;
            std::uint8_t colour;
        };
        // A colour of 0 stands for the terminal's default foreground, not for palette index 0.
        for (const Expect& e : {Expect{"09:31:01", '+', kGreen}, Expect{"09:31:02", '-', kRed}, Expect{"09:31:03", ' ', 0}}) {
            const VTermPos at = must_find(t, e.time);
            const std::string row = t.row(at.row);
            const std::string tail = row.substr(static_cast<std::size_t>(at.col));
            // time, price, size, then the sign
            const auto sign_at = tail.find_first_not_of("0123456789:. ", 8);
            // A print between bid and ask carries neither sign. The second condition allows other
            // text further right in the row, as long as it holds no plus or minus.
            if (e.sign == ' ') {
                EXPECT_TRUE(sign_at == std::string::npos || tail.find_first_of("+-") == std::string::npos) << tail;
            } else {
                ASSERT_NE(sign_at, std::string::npos) << tail;
                EXPECT_EQ(tail[sign_at], e.sign) << tail;
            }
            // The colour is read at the first digit of the time, so it has to cover the start of
            // the print and not just its sign.
            const VTermScreenCell c = t.cell(at.row, at.col);
            // Mono expects the default colour for every side; there the sign checked above is the
            // only difference left.
            if (theme == Theme::Mono || e.colour == 0) {
                EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) << e.time;
            } else {
                EXPECT_TRUE(is_indexed(c.fg, e.colour)) << e.time;
            }
        }
    }
}

// The sample has own orders at bid level 2 (189.33) and ask level 4 (189.41). Levels 0 to 5 are
// checked on both sides, so a missing mark and a mark on a wrong level or side both fail.
TEST(ScreenRender, OwnWorkingOrdersAreMarkedAtTheirLevel) {
    for (const ScreenSize size : {ScreenSize{80, 24}, ScreenSize{200, 60}}) {
        SCOPED_TRACE(size.columns);
        RenderedScreen s(size);
        ScreenModel m = sample_model();
        s.draw(m);
        const VirtualTerminal& t = s.terminal();
        const VTermPos header = must_find(t, "BID");
        for (int level = 0; level < 6; ++level) {
            const std::string row = t.row(header.row + 1 + level);
            const auto bar = row.find('|');
            const std::string bid_side = row.substr(0, bar);
            const std::string ask_side = row.substr(bar);
            // Compares two booleans: a star must be present at level 2 and absent at the other
            // five.
            EXPECT_EQ(bid_side.find('*') != std::string::npos, level == 2) << row;
            EXPECT_EQ(ask_side.find('*') != std::string::npos, level == 4) << row;
            if (level == 2) {
                // The mark is right beside the order's price and stands out.
                const auto price = bid_side.find("189.33");
                ASSERT_NE(price, std::string::npos) << row;
                // "189.33" is six characters long, so price + 6 is the cell right after it. The
                // bid side starts at column 0, which lets the same offset serve as the cell's
                // column below.
                EXPECT_EQ(bid_side[price + 6], '*') << row;
                EXPECT_TRUE(t.cell(header.row + 1 + level, static_cast<int>(price + 6)).attrs.bold);
            }
        }
        // A wide ladder also shows the order's quantity straight after the star; the 80-column
        // case makes no demand on it.
        if (size.columns >= 120) must_find(t, "189.33*100");
    }
}

// Three ways to end up without colour: the theme asks for it, no_color overrides a dark theme, or
// the terminal type vt100 has no colours to offer. All three must give the same Mono result.
TEST(ScreenRender, MonoThemeAndNoColourAndAColourlessTerminalDrawWithoutAnyColour) {
    struct Case {
        const char* name;
        Theme theme;
        bool no_color;
        const char* term;
    };
    for (const Case& c : {Case{"mono", Theme::Mono, false, "xterm-256color"},
                          Case{"NO_COLOR", Theme::Dark, true, "xterm-256color"},
                          Case{"vt100", Theme::Light, false, "vt100"}}) {
        SCOPED_TRACE(c.name);
        RenderedScreen s({80, 24}, c.theme, c.no_color, c.term);
        // The screen reports the theme in effect, which in the last two cases differs from the one
        // requested.
        EXPECT_EQ(s.screen().theme(), Theme::Mono);
        s.draw(sample_model());
        for (int r = 0; r < 24; ++r) {
            for (int col = 0; col < 80; ++col) {
                // Every one of the 80 x 24 cells is checked, blanks included, so a coloured
                // background behind empty space would fail too. The assertion is fatal to avoid up
                // to 1920 messages for one cause.
                ASSERT_TRUE(is_default(s.terminal().cell(r, col))) << r << "," << col << ": " << s.terminal().row(r);
            }
        }
        // The LIVE badge still stands out.
        const VTermPos live = must_find(s.terminal(), "LIVE");
        EXPECT_TRUE(s.terminal().cell(live.row, live.col).attrs.reverse);
    }
    // The colour themes do use colour.
    RenderedScreen dark({80, 24}, Theme::Dark);
    // The counterpart of the cases above: with a terminal that has colours and no_color off, the
    // requested theme is kept.
    EXPECT_EQ(dark.screen().theme(), Theme::Dark);
}

// Puts escape sequences into texts of the quote, status, message, ladder, positions and hotkeys.
// Control characters must come out as question marks, and the printable rest of each sequence must
// stay visible as ordinary text.
TEST(ScreenRender, HostileTextsShowAsHarmlessCharacters) {
    RenderedScreen s({100, 30});
    ScreenModel m = sample_model();
    // The literal is split after \x07 because a hex escape takes every hex digit that follows, and
    // the A of AAPL is one. The \x9b escapes below are split before their digits for the same
    // reason.
    m.quote.symbol = "\x1b]0;pwned\x07" "AAPL";
    m.status.account_id = "DU\x1b[2J\x1b[H1";
    m.message = MessageLine{.text = "Rejected: \x1b[31;1mboom\r\n\x9b" "2J\xc2\x9b" "5m end", .kind = MessageKind::Reject};
    m.bids[0].market_maker = "\x1b[10A";
    m.positions[0].symbol = "\x1bP+q\x1b\\";
    m.hotkeys[0].preview = "BUY \x1b[?1049l";
    s.draw(m);
    const VirtualTerminal& t = s.terminal();
    // The emulator's title collects every window title and icon name it is told to set, so it
    // would hold "pwned" if the first sequence had been obeyed.
    EXPECT_EQ(t.title(), "");
    must_find(t, "?]0;pwned?AAPL");
    must_find(t, "DU?[2J?[H1");
    // The three marks after "boom" stand for the carriage return, the line feed and the lone byte
    // 0x9b. The pair 0xc2 0x9b is one character in UTF-8, U+009B, and so gives a single mark
    // before "5m".
    must_find(t, "Rejected: ?[31;1mboom???2J?5m end");
    must_find(t, "?[10A");
    must_find(t, "BUY ?[?1049l");
    // Nothing moved: the status line is still the first row, the hotkey bar the last.
    EXPECT_EQ(t.row(0).find("IBKR"), 0u) << t.row(0);
    EXPECT_NE(t.row(29).find("Shift+H"), std::string::npos) << t.row(29);
    // Not one byte of those sequences reached the terminal.
    for (const std::string_view raw : {"\x1b]0;", "\x1b[31;1m", "\x1b[10A", "\x1bP", "\x9b", "\xc2\x9b", "\x1b[?1049l", "\r\n"}) {
        // last_bytes() is the complete output of this one draw, so the check also covers what the
        // screen itself sends to place its text.
        EXPECT_EQ(s.last_bytes().find(raw), std::string::npos) << "raw sequence in the output";
    }
}

// The change from the previous close, to the decimals of the stock's price, green up and red down; a dash
// when the broker gave no close, never a made-up 0.
TEST(ScreenRender, TheQuoteLineShowsTheChangeInThePricesDecimals) {
    // The decimals follow the last price: 189.36 gives two and 0.5123 gives four, while the
    // percentage has two throughout. A change of 1e-9 rounds to 0.00 and must then lose both its
    // sign and its colour.
    const struct {
        std::optional<double> last, change, percent;
        std::string shown;
        std::uint8_t colour;  // 0: the default colour
    } cases[] = {
        {189.36, 0.37, 0.1958, "chg +0.37 (+0.20%)", kGreen},
        {189.36, -1.5, -0.7859, "chg -1.50 (-0.79%)", kRed},
        {189.36, 1e-9, 0.0, "chg 0.00 (0.00%)", 0},
        {0.5123, -0.0123, -2.3447, "chg -0.0123 (-2.34%)", kRed},
        {189.36, std::nullopt, std::nullopt, "chg -", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        RenderedScreen s({80, 24});
        ScreenModel m = sample_model();
        m.quote.last = c.last;
        m.quote.change = c.change;
        m.quote.change_percent = c.percent;
        s.draw(m);
        const VTermPos at = must_find(s.terminal(), c.shown);
        const std::string row = s.terminal().row(at.row);
        // Two blanks must follow the text. Without this "chg -" would also match the start of "chg
        // -1.50", and a missing close could not be told from a loss.
        EXPECT_EQ(row.substr(static_cast<std::size_t>(at.col) + c.shown.size(), 2), "  ") << row;
        // Skips the four characters of "chg ", so the colour is read at the sign, the first digit
        // or the dash.
        const VTermScreenCell cell = s.terminal().cell(at.row, at.col + 4);
        if (c.colour) EXPECT_TRUE(is_indexed(cell.fg, c.colour));
        else EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
    }
}

// Bytes on the pipe are the measure here: the first draw sends some, an equal model sends none,
// and one changed number sends only a few.
TEST(ScreenRender, AnUnchangedModelWritesNothingAndAChangeOnlyItsCells) {
    RenderedScreen s({200, 60});
    ScreenModel m = sample_model();
    EXPECT_GT(s.draw(m), 0u);
    EXPECT_EQ(s.draw(m), 0u);
    const ScreenModel copy = m;
    // Drawn from a copy at another address, so the comparison must be by value. This goes past
    // RenderedScreen::draw() to see the returned flag; the flush then confirms that nothing was
    // waiting in the pipe.
    EXPECT_FALSE(s.screen().draw(copy));
    EXPECT_EQ(s.flush(), 0u);

    const std::size_t full = s.last_bytes().size();
    (void)full;
    // Changes the newest print's size from 100 to 777, a number the sample does not otherwise use,
    // so finding it proves the new value arrived.
    m.tape[0].size = 777;
    const std::size_t changed = s.draw(m);
    EXPECT_GT(changed, 0u);
    // A redraw of the 200 x 60 screen has 12000 cells to cover; under 100 bytes leaves room for
    // moving the cursor, the attributes and a few digits.
    EXPECT_LT(changed, 100u) << "one print's size changed";
    must_find(s.terminal(), "777");
}

TEST(ScreenRender, AResizeRedrawsForTheNewSize) {
    RenderedScreen s({80, 24});
    const ScreenModel m = sample_model();
    s.draw(m);
    // Buying power is the sign of the wide layout: absent at 80 columns, present at 200.
    EXPECT_EQ(s.terminal().row(0).find("BP "), std::string::npos);
    s.resize({200, 60});
    EXPECT_EQ(s.screen().size(), (ScreenSize{200, 60}));
    // An equal model normally writes nothing, so the resize must make the screen forget what it
    // last drew.
    EXPECT_GT(s.draw(m), 0u) << "the same model is drawn again after a resize";
    const VirtualTerminal& t = s.terminal();
    EXPECT_NE(t.row(0).find("BP 25,000.00"), std::string::npos) << t.row(0);
    EXPECT_NE(t.row(59).find("Shift+H"), std::string::npos) << t.row(59);
    // The deepest bid, 189.11, which shows only when all 25 levels are drawn.
    must_find(t, std::string(fmt::format("{:.2f}", m.bids[24].price)));
    // Back down: nothing of the large layout is left behind.
    s.resize({80, 24});
    s.draw(m);
    // t refers to the same emulator throughout, so it already reads the shrunken terminal here.
    EXPECT_EQ(t.row(0).find("BP "), std::string::npos) << t.row(0);
    EXPECT_NE(t.row(23).find("Shift+H"), std::string::npos) << t.row(23);
}

// Suspend and close write their bytes outside draw(), so each needs a flush() before the emulator
// is read; otherwise it would still show the old picture.
TEST(ScreenRender, SuspendGivesTheTerminalBackAndResumeRedrawsEverything) {
    RenderedScreen s({80, 24});
    const ScreenModel m = sample_model();
    s.draw(m);
    must_find(s.terminal(), "DU1234567");
    s.screen().suspend();
    s.flush();
    EXPECT_FALSE(s.terminal().find("DU1234567")) << "the alternate screen was left";
    // Calls the screen directly because the returned flag is what matters; the same holds after
    // close() below.
    EXPECT_FALSE(s.screen().draw(m)) << "nothing is drawn while suspended";
    s.screen().resume();
    // The model is the one drawn before the suspend, so bytes here prove that resume discards the
    // memory of the last frame.
    EXPECT_GT(s.draw(m), 0u);
    must_find(s.terminal(), "DU1234567");
    must_find(s.terminal(), "Alt+1 SELL 1 AAPL LMT 189.35 DAY");
    s.screen().close();
    s.flush();
    EXPECT_FALSE(s.terminal().find("DU1234567"));
    EXPECT_FALSE(s.screen().draw(m)) << "a closed screen draws nothing";
}

TEST(ScreenRender, InputLineQuestionSelectionAndHelp) {
    RenderedScreen s({80, 24});
    ScreenModel m = sample_model();
    // The prompt and the typed text are joined, and an underscore marks the cursor: ":" and
    // "cancel all" show as ":cancel all_".
    m.input = InputLine{.prompt = ":", .text = "cancel all"};
    s.draw(m);
    must_find(s.terminal(), ":cancel all_");

    m.question = "type yes to flatten";
    // With a question set, the line reads question, colon, blank, typed text and cursor.
    m.input = InputLine{.prompt = "", .text = "ye"};
    s.draw(m);
    must_find(s.terminal(), "type yes to flatten: ye_");

    // The selected order is shown reversed; the others are not.
    m.question.reset();
    m.input.reset();
    m.selected_order = 1;
    s.draw(m);
    // The padding before the quantity picks the row in the order list, since the hotkey texts
    // write "SELL 100" and "BUY 100" with one blank.
    const VTermPos sell = must_find(s.terminal(), "SELL    50");
    const VTermPos buy = must_find(s.terminal(), "BUY    100");
    EXPECT_TRUE(s.terminal().cell(sell.row, sell.col).attrs.reverse);
    EXPECT_FALSE(s.terminal().cell(buy.row, buy.col).attrs.reverse);

    // More orders than rows: the selection stays in view.
    for (int i = 0; i < 8; ++i) {
        m.orders.push_back(OrderRow{.order_id = std::to_string(2000 + i), .symbol = "T" + std::to_string(i), .side = "BUY",
                                    .quantity = 1, .filled = 0, .type = "LMT", .price = 10.0 + i,
                                    .time_in_force = "DAY", .status = "Working"});
    }
    // Two sample orders plus eight make indexes 0 to 9, so index 9 is the last one added, T7.
    m.selected_order = 9;
    s.draw(m);
    const VTermPos last = must_find(s.terminal(), "T7");
    EXPECT_TRUE(s.terminal().cell(last.row, last.col).attrs.reverse);

    m.help = true;
    s.draw(m);
    must_find(s.terminal(), "Help (Esc closes)");
    must_find(s.terminal(), ":flatten");
    must_find(s.terminal(), "Ctrl+Z          suspend");
    must_find(s.terminal(), "Shift+H");
    // At the smallest size every line of it still fits.
    RenderedScreen small({80, 24});
    small.draw(m);
    must_find(small.terminal(), "Ctrl+Z          suspend");
    must_find(small.terminal(), "Shift+H");
}

// The brokers' own words for an order's type are longer than its column: they show as the ticket's
// abbreviations, not cut into something that reads like another word.
TEST(ScreenRender, OrderTypesShowAsTicketAbbreviations) {
    RenderedScreen s({80, 24});
    ScreenModel m = sample_model();
    m.orders[0].type = "LIMIT";
    m.orders[1].type = "STOP_MARKET";
    s.draw(m);
    const VTermPos buy = must_find(s.terminal(), "BUY    100 AAPL");
    EXPECT_NE(s.terminal().row(buy.row).find("LMT"), std::string::npos) << s.terminal().row(buy.row);
    const VTermPos sell = must_find(s.terminal(), "SELL    50 AAPL");
    EXPECT_NE(s.terminal().row(sell.row).find("STP"), std::string::npos) << s.terminal().row(sell.row);
    // "LIMIT" cut to four characters and followed by a blank would read "LIMI ".
    EXPECT_FALSE(s.terminal().find("LIMI ")) << "a type cut to its column";
}

TEST(ScreenRender, PositionsThatDoNotFitAreCountedNotCut) {
    RenderedScreen s({80, 24});
    ScreenModel m = sample_model();
    // Twelve positions in all with the sample's two, more than the panel has rows for at 80x24.
    for (int i = 0; i < 10; ++i) {
        m.positions.push_back(PositionRow{.symbol = "P" + std::to_string(i), .quantity = 1, .average_cost = 10,
                                          .last = 11, .unrealized_pnl = 1});
    }
    s.draw(m);
    const VirtualTerminal& t = s.terminal();
    const VTermPos header = must_find(t, "SYMBOL");
    const VTermPos more = must_find(t, "more positions");
    // The rows strictly between the header and the note. If there are 5, the note must say "+7
    // more positions".
    const int shown = more.row - header.row - 1;
    ASSERT_GT(shown, 0);
    EXPECT_NE(t.row(more.row).find(fmt::format("+{} more positions", m.positions.size() - static_cast<std::size_t>(shown))),
              std::string::npos) << t.row(more.row);
    // Every row above the note is a whole position.
    EXPECT_NE(t.row(header.row + shown).find("+1.00"), std::string::npos) << t.row(header.row + shown);
}

// Even without room for the normal layout, the user must still see that the account is live.
TEST(ScreenRender, ATooSmallTerminalSaysSoAndKeepsTheBadge) {
    RenderedScreen s({40, 10});
    s.draw(sample_model());
    must_find(s.terminal(), "terminal too small");
    const VTermPos live = must_find(s.terminal(), "LIVE");
    EXPECT_TRUE(s.terminal().cell(live.row, live.col).attrs.reverse);
}

// Opens the screen directly, because RenderedScreen turns a failed open into an exception and the
// error itself is what is tested here.
TEST(ScreenOpen, AnUnknownTerminalTypeIsAnErrorNamingIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto opened = Screen::open(ScreenOptions{.input_fd = fds[0], .output_fd = fds[1], .term = "no-such-terminal-xyz",
                                             .theme = Theme::Dark, .no_color = false, .size = std::nullopt});
    // Fatal, since the next line reads the error, which exists only if opening failed.
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("no-such-terminal-xyz"), std::string::npos) << opened.error().message();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kestrix::tui
