/*
 * Draws a ScreenModel on a terminal through ncurses. Screen::open builds an Impl that owns the
 * SCREEN, its FILEs and one style per role. draw compares the new model with the last one; on a
 * change it erases the window, has the draw_ methods write the panels where layout_for puts them,
 * and sends the result in one doupdate. The fields last, repaint, suspended and closed tie the
 * calls together: resize and resume forget the last model so that the next draw repaints in full,
 * and nothing is drawn while suspended or closed.
 */
#include "tui/screen/screen.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ncursesw/curses.h>

#include "tui/screen/layout.hpp"
#include "tui/screen/text.hpp"

namespace kestrix::tui {

namespace {

// What a cell means; each theme gives every role its attributes and colour.
enum Role : std::uint8_t {
    // The order is a contract: a role's value is its index in kDark, kLight, kMono and
    // Impl::styles. A new role needs a row at the same place in all three tables; a table left one
    // row short still compiles, and its last role silently gets zeros. RoleCount must stay last.
    Normal, Header, HeaderFocused, LiveBadge, PaperBadge, Armed, Safe, Bid, Ask, PrintAtAsk, PrintAtBid,
    OwnOrder, Fill, Reject, Refusal, Up, Down, Dim, Selected, Input, Key, RoleCount
};

// What put hands to wattr_set for a role. Pair 0 is the terminal's default pair, which is what the
// Mono theme uses throughout.
struct Style {
    attr_t attr = A_NORMAL;
    short pair = 0;
};

// A row of a colour scheme, before open gives it a pair number. With A_REVERSE the two colours
// swap on screen, so fg is then the colour of the badge's background.
struct Colour {
    short fg;
    short bg;
    attr_t attr;
};

// ncurses takes -1 as the terminal's own colour once use_default_colors has succeeded; open
// replaces it otherwise.
constexpr short kDefault = -1;

// The dark scheme keeps the terminal's own background; the light one paints black on white.
constexpr std::array<Colour, RoleCount> kDark = {{
    {kDefault, kDefault, A_NORMAL},          // Normal
    {COLOR_CYAN, kDefault, A_BOLD},          // Header
    {COLOR_BLACK, COLOR_CYAN, A_BOLD},       // HeaderFocused
    {COLOR_RED, kDefault, A_REVERSE | A_BOLD},  // LiveBadge: red background, bold
    {COLOR_GREEN, kDefault, A_BOLD},         // PaperBadge
    {COLOR_YELLOW, kDefault, A_REVERSE | A_BOLD},  // Armed
    {COLOR_GREEN, kDefault, A_BOLD},         // Safe
    {COLOR_GREEN, kDefault, A_NORMAL},       // Bid
    {COLOR_RED, kDefault, A_NORMAL},         // Ask
    {COLOR_GREEN, kDefault, A_NORMAL},       // PrintAtAsk: buyers lifting the offer
    {COLOR_RED, kDefault, A_NORMAL},         // PrintAtBid: sellers hitting the bid
    {COLOR_YELLOW, kDefault, A_BOLD},        // OwnOrder
    {COLOR_GREEN, kDefault, A_BOLD},         // Fill
    {COLOR_RED, kDefault, A_BOLD},           // Reject
    {COLOR_YELLOW, kDefault, A_BOLD},        // Refusal
    {COLOR_GREEN, kDefault, A_NORMAL},       // Up
    {COLOR_RED, kDefault, A_NORMAL},         // Down
    {kDefault, kDefault, A_DIM},             // Dim
    {kDefault, kDefault, A_REVERSE},         // Selected
    {kDefault, kDefault, A_BOLD},            // Input
    {COLOR_CYAN, kDefault, A_BOLD},          // Key
}};
// Rows in Role order, as in kDark. Armed, OwnOrder and Refusal are magenta here where the dark
// scheme has yellow.
constexpr std::array<Colour, RoleCount> kLight = {{
    {COLOR_BLACK, COLOR_WHITE, A_NORMAL},
    {COLOR_BLUE, COLOR_WHITE, A_BOLD},
    {COLOR_WHITE, COLOR_BLUE, A_BOLD},
    {COLOR_RED, COLOR_WHITE, A_REVERSE | A_BOLD},
    {COLOR_GREEN, COLOR_WHITE, A_BOLD},
    {COLOR_MAGENTA, COLOR_WHITE, A_REVERSE | A_BOLD},
    {COLOR_GREEN, COLOR_WHITE, A_BOLD},
    {COLOR_GREEN, COLOR_WHITE, A_NORMAL},
    {COLOR_RED, COLOR_WHITE, A_NORMAL},
    {COLOR_GREEN, COLOR_WHITE, A_NORMAL},
    {COLOR_RED, COLOR_WHITE, A_NORMAL},
    {COLOR_MAGENTA, COLOR_WHITE, A_BOLD},
    {COLOR_GREEN, COLOR_WHITE, A_BOLD},
    {COLOR_RED, COLOR_WHITE, A_BOLD},
    {COLOR_MAGENTA, COLOR_WHITE, A_BOLD},
    {COLOR_GREEN, COLOR_WHITE, A_NORMAL},
    {COLOR_RED, COLOR_WHITE, A_NORMAL},
    {COLOR_BLACK, COLOR_WHITE, A_DIM},
    {COLOR_BLACK, COLOR_WHITE, A_REVERSE},
    {COLOR_BLACK, COLOR_WHITE, A_BOLD},
    {COLOR_BLUE, COLOR_WHITE, A_BOLD},
}};
// Without colour every role that colour would tell apart is told by an attribute or by the text itself
// (the tape's sign, the badge's word).
constexpr std::array<attr_t, RoleCount> kMono = {
    A_NORMAL, A_BOLD, A_REVERSE | A_BOLD, A_REVERSE | A_BOLD, A_BOLD, A_REVERSE | A_BOLD, A_BOLD,
    A_NORMAL, A_NORMAL, A_NORMAL, A_NORMAL, A_BOLD | A_UNDERLINE, A_BOLD, A_BOLD, A_BOLD, A_NORMAL, A_NORMAL,
    A_DIM, A_REVERSE, A_BOLD, A_BOLD,
};

// ncurses installs handlers for SIGINT, SIGTERM, SIGTSTP and SIGWINCH where the program left the default;
// the program owns its signals (it restores the terminal itself), so they are put back after each call
// that may touch them.
class KeepSignals {
public:
    // A null new action makes sigaction report the current handler without changing it.
    KeepSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], nullptr, &saved_[i]);
    }
    // Runs at the end of the enclosing scope, so the curses call has to stand inside that scope,
    // after the KeepSignals object.
    ~KeepSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
    // A copy would put the handlers back a second time, at a moment nobody chose.
    KeepSignals(const KeepSignals&) = delete;
    KeepSignals& operator=(const KeepSignals&) = delete;

private:
    // Its size must match that of saved_, as both are walked with one index.
    static constexpr std::array<int, 6> kSignals = {SIGINT, SIGTERM, SIGTSTP, SIGWINCH, SIGHUP, SIGQUIT};
    std::array<struct sigaction, 6> saved_{};
};

// Widens byte by byte, which is right for ASCII alone; it serves the ladder headers and own_mark.
// Text from outside goes through screen_text instead.
std::wstring ascii(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// An order type in the four columns the orders panel gives it: the usual ticket abbreviations, other words
// cut.
std::string_view short_order_type(std::string_view type) {
    // Matched exactly, case included. A word not listed, such as LMT itself, is returned as it
    // came, and put cuts it to the column. The result may point into the argument, so it must not
    // outlive it.
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"LIMIT", "LMT"},      {"MARKET", "MKT"}, {"STOP", "STP"},          {"STOP_MARKET", "STP"},
        {"STOP_LIMIT", "STPL"}, {"TRAIL", "TRL"},  {"TRAILING_STOP", "TRL"}, {"TRAIL_LIMIT", "TRLL"}};
    for (const auto& [word, abbreviation] : words)
        if (type == word) return abbreviation;
    return type;
}

}  // namespace

// The curses state behind Screen. The FILEs and the SCREEN belong to this struct and are released
// by its destructor.
struct Screen::Impl {
    // The caller's own descriptor, kept for asking the window size and not closed here.
    int output_fd = -1;
    FILE* out = nullptr;
    FILE* in = nullptr;
    SCREEN* screen = nullptr;
    std::array<Style, RoleCount> styles{};
    std::optional<ScreenModel> last;  // the model on screen; none forces a full draw
    bool repaint = true;              // the terminal's contents are unknown: send every cell
    bool closed = false;
    bool suspended = false;

    // The SCREEN goes first because it still refers to the FILEs. The null tests matter when open
    // gives up halfway and destroys a partly filled Impl. endwin is not called here; Screen::close
    // does that earlier.
    ~Impl() {
        if (screen) delscreen(screen);
        if (out) std::fclose(out);
        if (in) std::fclose(in);
    }

    // COLS and LINES are ncurses globals for the current SCREEN, so this is the size ncurses works
    // with, which resize keeps in step with the terminal.
    ScreenSize size() const { return {COLS, LINES}; }

    // Every text reaches the window through this overload. A start outside the screen or a width
    // of zero or less draws nothing, so callers may pass a computed remainder such as COLS - x
    // without testing it. Ten narrow characters at column 75 of 80 have their width cut to 5, and
    // five are written.
    void put(int y, int x, int width, std::wstring_view text, Role role) {
        if (y < 0 || y >= LINES || x < 0 || x >= COLS || width <= 0) return;
        width = std::min(width, COLS - x);
        int used = 0;
        std::size_t n = 0;
        for (; n < text.size(); ++n) {
            // wcwidth gives 0 for a combining mark and -1 for a character it cannot print; both
            // count as one column here, so the sum never shrinks. A double-width character that
            // would cross the edge is left out whole.
            const int w = std::max(1, ::wcwidth(text[n]));
            if (used + w > width) break;
            used += w;
        }
        // The style is set on each call, so no panel inherits the style of the one drawn before
        // it.
        wattr_set(stdscr, styles[role].attr, styles[role].pair, nullptr);
        mvwaddnwstr(stdscr, y, x, text.data(), static_cast<int>(n));
    }
    void put(int y, int x, int width, std::string_view utf8, Role role) { put(y, x, width, screen_text(utf8), role); }
    // `text` right-aligned in `width` columns that end before column `x + width`.
    void put_right(int y, int x, int width, std::string_view utf8, Role role) {
        // The width is measured in columns after cleaning the text, not in bytes. A 6-column price
        // in a 9-column cell starts 3 columns in.
        const std::wstring t = screen_text(utf8);
        const int w = text_width(t);
        if (w >= width) {
            put(y, x, width, t, role);
        } else {
            put(y, x + width - w, w, t, role);
        }
    }
    // Fills `width` cells of a row with blanks in `role`'s style (a bar or a selection).
    void fill(int y, int x, int width, Role role) { put(y, x, width, std::wstring(static_cast<std::size_t>(std::max(0, width)), L' '), role); }

    // The draw_ methods write to stdscr in memory; the terminal sees nothing until Screen::draw
    // calls doupdate.
    void draw_all(const ScreenModel& m);
    void draw_status(const ScreenModel& m, int y);
    void draw_quote(const ScreenModel& m, int y);
    void draw_ladder(const ScreenModel& m, const Layout& l);
    void draw_tape(const ScreenModel& m, const Layout& l);
    void draw_positions(const ScreenModel& m, const Layout& l);
    void draw_orders(const ScreenModel& m, const Layout& l);
    void draw_message(const ScreenModel& m, const Layout& l);
    void draw_input(const ScreenModel& m, const Layout& l);
    void draw_hotkeys(const ScreenModel& m, const Layout& l);
    void draw_help(const ScreenModel& m);
};

// The steps depend on each other: the FILEs before newterm, newterm before any other curses call,
// colours before the first draw. Each early return destroys impl, which releases whatever was
// opened so far.
Result<std::unique_ptr<Screen>> Screen::open(const ScreenOptions& options) {
    auto impl = std::make_unique<Impl>();
    impl->output_fd = options.output_fd;
    // ncurses writes straight to the descriptor under its FILE; the FILEs are duplicates so that closing them
    // leaves the caller's descriptors open.
    const int out_fd = ::fcntl(options.output_fd, F_DUPFD_CLOEXEC, 0);
    const int in_fd = ::fcntl(options.input_fd, F_DUPFD_CLOEXEC, 0);
    if (out_fd >= 0) impl->out = ::fdopen(out_fd, "w");
    if (in_fd >= 0) impl->in = ::fdopen(in_fd, "r");
    if (!impl->out || !impl->in) {
        const std::string why = std::strerror(errno);
        // When fdopen fails, the duplicate has no FILE to close it, so it is closed by hand. A
        // FILE that did open is closed by ~Impl.
        if (!impl->out && out_fd >= 0) ::close(out_fd);
        if (!impl->in && in_fd >= 0) ::close(in_fd);
        return fail(Error::io("cannot open the terminal: " + why));
    }
    // A type given in the options wins over the environment; an empty string is refused from
    // either source.
    const char* term = options.term ? options.term : std::getenv("TERM");
    if (!term || !*term) return fail(Error::config("TERM is not set: the terminal's type is needed to draw on it"));
    {
        // The braces end the guard right after newterm, so the program's handlers are back before
        // anything else runs.
        KeepSignals keep;
        impl->screen = newterm(term, impl->out, impl->in);
    }
    // newterm returns null for a type it does not know, where initscr would end the program.
    if (!impl->screen) return fail(Error::config("unknown terminal type \"" + std::string(term) + "\" (no terminfo entry)"));
    set_term(impl->screen);
    // The program reads the keyboard itself: ncurses must not look for typeahead (it would cut updates
    // short) nor translate anything.
    typeahead(-1);
    nonl();
    // Lets ncurses leave the cursor wherever the last write ended, which saves cursor moves. The
    // cursor is hidden next, and draw_input paints an underscore in its place.
    leaveok(stdscr, TRUE);
    curs_set(0);
    // Without this, writing the bottom right cell could scroll the whole window up.
    scrollok(stdscr, FALSE);

    const Theme theme = effective_theme(options.theme, options.no_color, has_colors());
    if (theme == Theme::Mono) {
        // start_color is not called on this path, so no pairs exist and 0 is the one to use.
        for (std::size_t r = 0; r < RoleCount; ++r) impl->styles[r] = {kMono[r], 0};
    } else {
        // Must come before use_default_colors and init_pair, which fail without it.
        start_color();
        const bool defaults = use_default_colors() == OK;
        const auto& scheme = theme == Theme::Light ? kLight : kDark;
        for (std::size_t r = 0; r < RoleCount; ++r) {
            // Pair 0 is reserved for the terminal's default, so role r gets pair r + 1: Normal,
            // role 0, is pair 1.
            const short pair = static_cast<short>(r + 1);
            short fg = scheme[r].fg;
            short bg = scheme[r].bg;
            // A terminal that refuses default colours cannot take -1, so the missing ones become
            // white on black.
            if (!defaults) {
                if (fg == kDefault) fg = COLOR_WHITE;
                if (bg == kDefault) bg = COLOR_BLACK;
            }
            init_pair(pair, fg, bg);
            impl->styles[r] = {scheme[r].attr, pair};
        }
        // werase fills with the window's background, so this makes the cells that no panel writes
        // white as well.
        if (theme == Theme::Light) wbkgdset(stdscr, static_cast<chtype>(COLOR_PAIR(impl->styles[Normal].pair)) | ' ');
    }
    auto screen = std::unique_ptr<Screen>(new Screen(std::move(impl), theme));
    // Applies the size from the options or asks the terminal, and marks the first draw as a full
    // one.
    screen->resize(options.size);
    return screen;
}

Screen::Screen(std::unique_ptr<Impl> impl, Theme theme) : impl_(std::move(impl)), theme_(theme) {}

// The terminal must leave curses mode before impl_ is destroyed, since ~Impl frees the SCREEN that
// endwin works on.
Screen::~Screen() { close(); }

ScreenSize Screen::size() const { return impl_->size(); }

// A given size wins, then the one the kernel reports; if neither is there, ncurses keeps the size
// it has. The next draw is a full one even when the size did not change.
void Screen::resize(std::optional<ScreenSize> size) {
    if (impl_->closed) return;
    if (!size) {
        winsize ws{};
        // A pseudo-terminal whose size was not set reports 0 by 0, which is ignored.
        if (::ioctl(impl_->output_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            size = ScreenSize{ws.ws_col, ws.ws_row};
        }
    }
    // resizeterm takes lines first and columns second, the reverse of the order in ScreenSize.
    if (size && *size != impl_->size()) resizeterm(size->rows, size->columns);
    impl_->last.reset();
    impl_->repaint = true;
}

// Gives the terminal back in its normal mode. The flag makes a second call do nothing and holds
// draw back until resume.
void Screen::suspend() {
    if (impl_->closed || impl_->suspended) return;
    KeepSignals keep;
    endwin();
    impl_->suspended = true;
}

// Writes nothing itself: it clears the flag and forgets the screen's contents, which other
// programs may have overwritten, and the next draw switches the terminal back.
void Screen::resume() {
    if (impl_->closed) return;
    impl_->suspended = false;
    impl_->last.reset();
    impl_->repaint = true;
}

// May be called more than once. After a suspend the terminal is already restored, so endwin is
// skipped. The test for a null impl_ covers a Screen that was moved from.
void Screen::close() {
    if (!impl_ || impl_->closed) return;
    if (!impl_->suspended) {
        KeepSignals keep;
        endwin();
    }
    impl_->closed = true;
}

// Returns true when an update was sent, false when the model is unchanged or the screen is
// suspended or closed.
bool Screen::draw(const ScreenModel& model) {
    if (impl_->closed || impl_->suspended) return false;
    if (impl_->last && *impl_->last == model) return false;
    // werase, unlike wclear, does not force a full repaint, so doupdate still sends just the cells
    // that differ from the last frame.
    werase(stdscr);
    impl_->draw_all(model);
    wnoutrefresh(stdscr);
    // Setting the flag on curscr makes the next doupdate clear the terminal and send everything,
    // whatever ncurses believes is there.
    if (impl_->repaint) clearok(curscr, TRUE);
    {
        // The first update after endwin() puts the terminal back into the program's mode.
        KeepSignals keep;
        doupdate();
    }
    impl_->repaint = false;
    // The whole model is copied so that the next call can compare against it.
    impl_->last = model;
    return true;
}

// ---- drawing ------------------------------------------------------------------------------------------

void Screen::Impl::draw_all(const ScreenModel& m) {
    // Recomputed for each draw, because the number of hotkeys, positions and orders moves the rows
    // as well as the size does.
    const Layout l = layout_for(size(), m);
    if (l.too_small) {
        put(0, 0, COLS, fmt::format("terminal too small: {}x{} (80x24 needed)", COLS, LINES), Normal);
        // The badges stay visible however small the terminal is.
        put(1, 0, COLS, m.status.live ? std::string_view(" LIVE ") : std::string_view(" PAPER "),
            m.status.live ? LiveBadge : PaperBadge);
        return;
    }
    draw_status(m, 0);
    draw_quote(m, 1);
    draw_ladder(m, l);
    draw_tape(m, l);
    draw_positions(m, l);
    draw_orders(m, l);
    draw_message(m, l);
    draw_input(m, l);
    draw_hotkeys(m, l);
    // Drawn last so that its box covers the panels.
    if (m.help) draw_help(m);
}

// Builds the pieces in reading order, then lets place_status decide which stay. As the line
// narrows they go in the order BP, ev, q, P&L, broker, account, NY; the account badge, the
// connection and the armed state have priority 0 and stay.
void Screen::Impl::draw_status(const ScreenModel& m, int y) {
    const StatusLine& s = m.status;
    std::string connection;
    Role connection_role = Normal;
    switch (s.connection) {
        case ConnectionState::Connecting: connection = "connecting"; connection_role = Refusal; break;
        case ConnectionState::Live: connection = "live"; connection_role = Up; break;
        case ConnectionState::Reconnecting:
            connection = "reconnecting " + format_age(s.connection_since_ms);
            connection_role = Refusal;
            break;
        case ConnectionState::Lost: connection = "LOST " + format_age(s.connection_since_ms); connection_role = Reject; break;
    }
    std::vector<StatusPiece> pieces = {
        {s.broker, Normal, 3, {}},
        {s.account_id, Normal, 2, {}},
        {s.live ? " LIVE " : " PAPER ", s.live ? LiveBadge : PaperBadge, 0, {}},
        {connection, connection_role, 0, {}},
        {"ev " + format_age(s.last_event_age_ms), Normal, 5, {}},
        {"q " + format_age(s.quote_age_ms), Normal, 4, {}},
        {"BP " + format_money(s.buying_power), Normal, 6, {}},
        {"P&L " + format_money(s.day_pnl, true), s.day_pnl && *s.day_pnl < 0 ? Down : Up, 4, {}},
        {s.armed ? " ARMED " : " SAFE ", s.armed ? Armed : Safe, 0, {}},
        {"NY " + s.ny_time, Normal, 1, {}},
    };
    // Must come before place_status, which measures the wide text and not utf8.
    for (auto& piece : pieces) piece.text = screen_text(std::string_view(piece.utf8));
    const std::vector<int> x = place_status(pieces, COLS);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (x[i] >= 0) put(y, x[i], COLS - x[i], pieces[i].text, static_cast<Role>(pieces[i].role));
    }
}

void Screen::Impl::draw_quote(const ScreenModel& m, int y) {
    const QuoteLine& q = m.quote;
    int x = 0;
    // Writes a piece at x and moves x past it and two blanks. Once x reaches the right edge, put
    // ignores the rest, so a narrow terminal loses the later pieces.
    auto piece = [&](const std::string& text, Role role) {
        const std::wstring t = screen_text(text);
        put(y, x, COLS - x, t, role);
        x += text_width(t) + 2;
    };
    piece(q.symbol.empty() ? std::string("-") : q.symbol, Input);
    piece(format_price(q.bid) + " x " + format_size(q.bid_size), Bid);
    piece(format_price(q.ask) + " x " + format_size(q.ask_size), Ask);
    piece("last " + format_price(q.last), Normal);
    piece("vol " + format_size(q.volume), Normal);
    const std::string change = format_change(q.change, q.last);
    std::string text = "chg " + change;
    if (q.change && q.change_percent) text += " (" + format_percent(q.change_percent) + ")";
    // The colour follows the sign in the formatted text. A lone "-" is the dash for an absent
    // value, not a minus, hence the size test.
    piece(text, change.front() == '+' ? Up : change.front() == '-' && change.size() > 1 ? Down : Normal);
}

void Screen::Impl::draw_ladder(const ScreenModel& m, const Layout& l) {
    const int half = l.ladder_half;
    const Role header = m.focus == Panel::Ladder ? HeaderFocused : Header;
    // Covers both sides and the bar, 2 * 24 + 1 = 49 columns in the narrow form, so that the
    // header is one unbroken strip under the two headings.
    fill(l.ladder_top - 1, 0, 2 * half + 1, header);
    put(l.ladder_top - 1, 0, half, ascii(ladder_header(half, true)), header);
    put(l.ladder_top - 1, half + 1, half, ascii(ladder_header(half, false)), header);
    for (int r = 0; r < l.panel_rows; ++r) {
        const int y = l.ladder_top + r;
        // The ladder and the tape change most often: they keep to colours only, as switching an attribute
        // (dim, bold) off costs a full attribute reset on the wire.
        put(y, half, 1, L"|", Normal);
        // The two sides may differ in length; a row without a level stays blank from werase.
        if (static_cast<std::size_t>(r) < m.bids.size()) {
            const LadderRow& row = m.bids[static_cast<std::size_t>(r)];
            const LadderCells c = ladder_cells(row, half, true);
            put(y, c.mm_x, c.mm_width, row.market_maker, Normal);
            put_right(y, c.size_x, c.size_width, format_size(row.size), Bid);
            put_right(y, c.price_x, c.price_width, format_price(row.price), Bid);
            if (row.own_quantity) put(y, c.mark_x, c.mark_width, ascii(own_mark(*row.own_quantity, c.mark_width)), OwnOrder);
        }
        if (static_cast<std::size_t>(r) < m.asks.size()) {
            const LadderRow& row = m.asks[static_cast<std::size_t>(r)];
            const LadderCells c = ladder_cells(row, half, false);
            // ladder_cells counts from the side's own left edge, so the asks are shifted past the
            // bids and the bar.
            const int base = half + 1;
            // Right-aligned, where the bid's mark is left-aligned, so that both marks sit next to
            // their price column.
            if (row.own_quantity) put_right(y, base + c.mark_x, c.mark_width, own_mark(*row.own_quantity, c.mark_width), OwnOrder);
            put_right(y, base + c.price_x, c.price_width, format_price(row.price), Ask);
            put_right(y, base + c.size_x, c.size_width, format_size(row.size), Ask);
            put(y, base + c.mm_x, c.mm_width, row.market_maker, Normal);
        }
    }
}

void Screen::Impl::draw_tape(const ScreenModel& m, const Layout& l) {
    const Role header = m.focus == Panel::Tape ? HeaderFocused : Header;
    fill(l.ladder_top - 1, l.tape_x, l.tape_width, header);
    put(l.ladder_top - 1, l.tape_x, l.tape_width, L"TIME        PRICE    SIZE", header);
    for (int r = 0; r < l.panel_rows && static_cast<std::size_t>(r) < m.tape.size(); ++r) {
        const TapeRow& row = m.tape[static_cast<std::size_t>(r)];
        const int y = l.ladder_top + r;
        // Colour and sign are chosen by the same test, and a print between the quotes gets
        // neither.
        const Role role = row.side == PrintSide::AtAsk ? PrintAtAsk : row.side == PrintSide::AtBid ? PrintAtBid : Normal;
        const std::wstring sign = row.side == PrintSide::AtAsk ? L"+" : row.side == PrintSide::AtBid ? L"-" : L" ";
        put(y, l.tape_x, 8, row.time, role);
        put_right(y, l.tape_x + 9, 9, format_price(row.price), role);
        put_right(y, l.tape_x + 19, 6, format_size(row.size), role);
        put(y, l.tape_x + 26, 1, sign, role);
    }
}

void Screen::Impl::draw_positions(const ScreenModel& m, const Layout& l) {
    const Role header = m.focus == Panel::Positions ? HeaderFocused : Header;
    const int y0 = l.bottom_top - 1;
    // The LAST column needs 42 columns: the profit cell then starts at 23 + 9 = 32 and is 10 wide.
    // layout_for gives 34 on terminals under 100 columns and at least 50 on wider ones.
    const bool with_last = l.positions_width >= 42;
    fill(y0, 0, l.positions_width, header);
    put(y0, 0, l.positions_width, with_last ? L"SYMBOL    QTY      AVG     LAST       UNRL" : L"SYMBOL    QTY      AVG       UNRL", header);
    // When not all positions fit, the last row says how many more there are.
    const bool overflow = m.positions.size() > static_cast<std::size_t>(l.bottom_rows);
    // The notice takes one row from the list. Seven positions in 4 rows show 3, and the last row
    // reads "+4 more positions".
    const int shown = overflow ? l.bottom_rows - 1 : l.bottom_rows;
    for (int r = 0; r < shown && static_cast<std::size_t>(r) < m.positions.size(); ++r) {
        const PositionRow& p = m.positions[static_cast<std::size_t>(r)];
        const int y = l.bottom_top + r;
        put(y, 0, 6, p.symbol, Normal);
        put_right(y, 7, 6, format_size(p.quantity), p.quantity < 0 ? Down : Normal);
        put_right(y, 14, 8, format_price(p.average_cost), Normal);
        int x = 23;
        if (with_last) {
            put_right(y, x, 8, format_price(p.last), Normal);
            x += 9;
        }
        // An unknown profit stays neutral; zero counts as up.
        const Role pnl = !p.unrealized_pnl ? Normal : *p.unrealized_pnl < 0 ? Down : Up;
        put_right(y, x, 10, format_money(p.unrealized_pnl, true), pnl);
    }
    if (overflow && shown >= 0) {
        put(l.bottom_top + shown, 0, l.positions_width,
            fmt::format("+{} more positions", m.positions.size() - static_cast<std::size_t>(shown)), Dim);
    }
}

void Screen::Impl::draw_orders(const ScreenModel& m, const Layout& l) {
    const Role header = m.focus == Panel::Orders ? HeaderFocused : Header;
    const int x0 = l.orders_x;
    const int width = COLS - x0;
    const int y0 = l.bottom_top - 1;
    fill(y0, x0, width, header);
    put(y0, x0, width, L"SIDE   QTY SYMBOL TYPE    PRICE TIF STATUS", header);
    // The selected order is kept in view: the list scrolls so that it is on the last visible row at most.
    const std::size_t rows = static_cast<std::size_t>(std::max(0, l.bottom_rows));
    std::size_t first = 0;
    // With 4 rows and order 6 selected, first is 6 - 4 + 1 = 3, so orders 3 to 6 are shown. A
    // selection within the first rows leaves the list at its top.
    if (m.selected_order && rows > 0 && *m.selected_order >= rows) first = *m.selected_order - rows + 1;
    for (std::size_t r = 0; r < rows && first + r < m.orders.size(); ++r) {
        const std::size_t index = first + r;
        const OrderRow& o = m.orders[index];
        const int y = l.bottom_top + static_cast<int>(r);
        const bool selected = m.selected_order && *m.selected_order == index;
        // Painted before the texts, which cover just their own cells; otherwise the gaps between
        // columns would break the bar.
        if (selected) fill(y, x0, width, Selected);
        const Role base = selected ? Selected : Normal;
        // On the selected row the side gives up its colour to keep the bar even.
        const Role side = selected ? Selected : o.side == "SELL" ? Ask : Bid;
        put(y, x0, 4, o.side, side);
        // A partly filled order shows the filled quantity, a slash and the whole quantity.
        const std::string qty = o.filled > 0 ? format_size(o.filled) + "/" + format_size(o.quantity) : format_size(o.quantity);
        put_right(y, x0 + 4, 6, qty, base);
        put(y, x0 + 11, 6, o.symbol, base);
        put(y, x0 + 18, 4, short_order_type(o.type), base);
        put_right(y, x0 + 22, 8, format_price(o.price), base);
        put(y, x0 + 31, 3, o.time_in_force, base);
        // The status takes the rest of the line. At 80 columns the panel is 45 wide, which leaves
        // 10; at 60 it is 25 wide, the rest is negative and put skips it.
        put(y, x0 + 35, width - 35, o.status, base);
    }
}

void Screen::Impl::draw_message(const ScreenModel& m, const Layout& l) {
    // The kind chooses the colour alone; the text is cleaned by put and cut at the right edge.
    Role role = Normal;
    switch (m.message.kind) {
        case MessageKind::Info: role = Normal; break;
        case MessageKind::Fill: role = Fill; break;
        case MessageKind::Reject: role = Reject; break;
        case MessageKind::Refusal: role = Refusal; break;
    }
    put(l.message_row, 0, COLS, m.message.text, role);
}

void Screen::Impl::draw_input(const ScreenModel& m, const Layout& l) {
    const int y = l.input_row;
    // A question comes before an open input line, whose text then appears as the answer, without
    // its prompt.
    if (m.question) {
        const std::wstring q = screen_text(*m.question) + L": ";
        put(y, 0, COLS, q, Refusal);
        const int x = text_width(q);
        put(y, x, COLS - x, screen_text(m.input ? m.input->text : std::string()) + L"_", Input);
    } else if (m.input) {
        put(y, 0, COLS, screen_text(m.input->prompt + m.input->text) + L"_", Input);
    } else {
        put(y, 0, COLS, L"/ symbol  :arm :disarm :cancel :flatten :help :quit  Tab panel  Esc back", Dim);
    }
}

void Screen::Impl::draw_hotkeys(const ScreenModel& m, const Layout& l) {
    // The cells the bar has: three rows of two on an 80-column terminal make 6.
    const std::size_t capacity = static_cast<std::size_t>(l.hotkey_rows * l.hotkeys_per_row);
    for (std::size_t i = 0; i < m.hotkeys.size() && i < capacity; ++i) {
        // Entries run along a row first: at two to a row, entry 3 lands in the second row at
        // column 40.
        const int y = l.hotkey_top + static_cast<int>(i) / l.hotkeys_per_row;
        const int x = (static_cast<int>(i) % l.hotkeys_per_row) * l.hotkey_width;
        // One column less than the cell, so that neighbours do not touch.
        const int width = l.hotkey_width - 1;
        // The last cell becomes a count when entries are left over. With 9 hotkeys and 6 cells it
        // reads "+4 more", counting the one it replaces.
        if (i + 1 == capacity && m.hotkeys.size() > capacity) {
            put(y, x, width, fmt::format("+{} more: :help", m.hotkeys.size() - i), Dim);
            break;
        }
        const HotkeyEntry& h = m.hotkeys[i];
        const std::wstring key = screen_text(h.key);
        put(y, x, width, key, h.refused ? Dim : Key);
        const int kx = text_width(key) + 1;
        put(y, x + kx, width - kx, h.preview, h.refused ? Dim : Normal);
    }
}

void Screen::Impl::draw_help(const ScreenModel& m) {
    std::vector<std::wstring> lines = {
        L"Keys",
        L"/SYMBOL Enter   change the active symbol",
        L":arm / :disarm  let hotkeys send / make them show only",
        L":cancel         cancel the selected order",
        L":cancel all     cancel the working orders in this symbol",
        L":flatten        cancel every order, close every position",
        L":help / :quit   this help / leave",
        L"Tab, arrows     move between panels, select an order",
        L"Esc             leave any input or question (sends nothing)",
        L"Ctrl+C          quit at once (sends nothing)",
        L"Ctrl+Z          suspend to the shell (fg brings it back)",
        L"",
        L"Hotkeys",
    };
    for (const HotkeyEntry& h : m.hotkeys) {
        std::wstring key = screen_text(h.key);
        // Pads a short key to 15 characters so that the previews line up; a longer key is kept
        // whole.
        key.resize(std::max<std::size_t>(key.size(), 15), L' ');
        lines.push_back(key + L" " + screen_text(h.preview));
    }
    const int width = std::min(COLS - 2, 72);
    // Two rows are added for the border. Lines that do not fit on the screen are not shown, and
    // the list does not scroll.
    const int height = std::min(LINES - 2, static_cast<int>(lines.size()) + 2);
    const int x0 = (COLS - width) / 2;
    const int y0 = (LINES - height) / 2;
    // Blanks the area first, as the panels are already drawn under it.
    for (int y = 0; y < height; ++y) fill(y0 + y, x0, width, Normal);
    // The border calls below do not go through put, so they need the style set by hand after fill
    // has left Normal in force.
    wattr_set(stdscr, styles[Header].attr, styles[Header].pair, nullptr);
    mvwhline(stdscr, y0, x0, ACS_HLINE, width);
    mvwhline(stdscr, y0 + height - 1, x0, ACS_HLINE, width);
    mvwvline(stdscr, y0, x0, ACS_VLINE, height);
    mvwvline(stdscr, y0, x0 + width - 1, ACS_VLINE, height);
    // The corners come after the lines, which run through those cells.
    mvwaddch(stdscr, y0, x0, ACS_ULCORNER);
    mvwaddch(stdscr, y0, x0 + width - 1, ACS_URCORNER);
    mvwaddch(stdscr, y0 + height - 1, x0, ACS_LLCORNER);
    mvwaddch(stdscr, y0 + height - 1, x0 + width - 1, ACS_LRCORNER);
    put(y0, x0 + 2, width - 4, L" Help (Esc closes) ", Header);
    // i + 2 < height keeps the text off the bottom border: a box of 17 rows holds 15 lines.
    for (int i = 0; i + 2 < height && static_cast<std::size_t>(i) < lines.size(); ++i) {
        // Titles are found by their text. A hotkey's line cannot match by accident, as padding
        // makes it at least 16 characters long.
        const bool title = lines[static_cast<std::size_t>(i)] == L"Keys" || lines[static_cast<std::size_t>(i)] == L"Hotkeys";
        put(y0 + 1 + i, x0 + 2, width - 4, lines[static_cast<std::size_t>(i)], title ? Header : Normal);
    }
}

}  // namespace kestrix::tui
