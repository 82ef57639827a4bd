/*
 * Runs the terminal as a single loop that waits on the keyboard, the signals, the broker's event
 * stream and the desk's results. Keys go from the decoder to the open input line, to the panels or
 * to the desk's hotkeys, while broker events update the account state, the market state and the
 * desk. These paths don't draw: they set the dirty flag and often the message line, and the loop
 * paints a frame once the refresh period allows. Quitting is also a flag, checked by the loop
 * before it draws.
 */
#include "tui/app/app.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/market/market_state.hpp"
#include "core/state/state.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"
#include "tui/app/commands.hpp"
#include "tui/app/model_builder.hpp"
#include "tui/app/signals.hpp"
#include "tui/app/terminal.hpp"
#include "tui/desk/desk.hpp"
#include "tui/input/decoder.hpp"
#include "tui/input/notation.hpp"

namespace kestrix::tui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The status line's clock and ages move once a second even when nothing else does: at the wall clock's
// next second, so that the New York time shown turns when the second does (not up to a second late).
Clock::time_point next_second(Clock::time_point now) {
    // The double modulo keeps the result in 0 to 999 even for a negative epoch time. At 250 ms
    // into a second the tick is 750 ms away; exactly on a second it is the full 1000 ms.
    const std::int64_t into = ((now_epoch_ms() % 1000) + 1000) % 1000;
    return now + milliseconds(1000 - into);
}
constexpr std::size_t max_read = 4096;

// Shift is not looked at by these three tests, so a caller that cares about it, as the Tab
// handling does, must check it itself.
bool is_ctrl(const Key& k, char32_t c) { return k.code == KeyCode::Char && k.ctrl && !k.alt && k.ch == c; }
bool is_plain(const Key& k, char32_t c) { return k.code == KeyCode::Char && !k.ctrl && !k.alt && k.ch == c; }
bool is_code(const Key& k, KeyCode code) { return k.code == code && !k.ctrl && !k.alt; }

// Printable text of a paste or a key for an input line: control characters never enter it.
void append_printable(std::string& line, std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
    // UTF-8 text would be lost. A pasted "yes" with a newline enters as "yes" and does not submit
    // the line.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) line += c;
}

// A typed character into the input line; control characters are not kept.
void append_typed(std::string& out, char32_t c) {
    if (c < 0x20 || c == 0x7f) return;
    append_utf8(out, c);
}

// Removes one whole code point: continuation bytes (10xxxxxx) are popped until the byte that is
// not one has gone too. For e2 82 ac it pops ac, then 82, then e2 and stops. An empty string is
// left as it is.
void pop_utf8(std::string& s) {
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s.back());
        s.pop_back();
        if ((c & 0xC0) != 0x80) return;
    }
}

class App {
public:
    // Members are initialized in the order they are declared, and the code relies on it: p_ is
    // filled before the decoder and the refresh period read the config, and state_ has taken the
    // lease's state before make_desk uses it. A configured refresh of 0 becomes 10 ms.
    explicit App(AppParts p)
        : p_(std::move(p)),
          decoder_(milliseconds(p_.config.tui.esc_timeout_ms.value_or(25))),
          refresh_(milliseconds(std::clamp<std::uint64_t>(p_.config.tui.refresh_ms, 10, 5000))),
          state_(std::move(p_.lease.state)),
          market_(MarketLimits{}),
          print_sides_(MarketLimits{}.tape_prints),
          desk_(make_desk()) {
        if (p_.first_message) message_ = {*p_.first_message, MessageKind::Info};
        // Set after the first message so that it replaces it: refused orders matter more than a
        // greeting.
        if (audit_problem_)
            message_ = {fmt::format("the audit log cannot be written ({}): new orders are refused", *audit_problem_),
                        MessageKind::Refusal};
    }

    int run();

private:
    // Says what the open input line answers. A value other than None goes together with an open
    // input_: both are set together and cleared together, and handle_line_key and submit_line
    // depend on that.
    enum class Question { None, Flatten, LiveArm };

    std::unique_ptr<Desk> make_desk();
    DeskContext context(Clock::time_point now) const;
    void show_outcome(const PressOutcome& outcome);

    void read_input(Clock::time_point now);
    void handle(const InputEvent& event, Clock::time_point now);
    void handle_key(const KeyEvent& event, Clock::time_point now);
    void handle_line_key(const Key& key);
    void submit_line();
    void run_command(CommandWord word);
    void take_events();
    void apply(ConnectionEvent event);
    void take_desk_results();
    void take_signals();
    void suspend();
    void set_symbol(const std::string& symbol);
    void subscribe(const std::string& symbol, const std::optional<std::string>& previous);
    void first_symbol();
    void quote_positions();
    void draw(Clock::time_point now);
    // Replaces whatever the message line held; an empty text clears it.
    void show(std::string text, MessageKind kind = MessageKind::Info) {
        message_ = {std::move(text), kind};
        dirty_ = true;
    }

    // The lease's state has been moved out of here by the constructor, so read state_ instead.
    AppParts p_;
    InputDecoder decoder_;
    const milliseconds refresh_;
    AppState state_;
    MarketState market_;
    PrintSides print_sides_;
    // Must stay declared before desk_: make_desk writes it while desk_ is being initialized, and a
    // later declaration would have it constructed after that write.
    std::optional<std::string> audit_problem_;
    std::unique_ptr<Desk> desk_;

    std::string active_;
    std::set<std::string> position_quotes_;  // the held symbols whose quotes this connection asked for
    bool live_ = true;
    // When the connection was last lost or restored, at first the start of the program. It is
    // shown while reconnecting.
    std::int64_t connection_since_ms_ = now_epoch_ms();
    std::optional<Clock::time_point> last_event_;
    MessageLine message_;
    std::optional<InputLine> input_;
    Question question_ = Question::None;
    Panel focus_ = Panel::Ladder;
    OrderSelection selection_;
    bool help_ = false;

    bool quit_ = false;
    int status_ = 0;
    bool dirty_ = true;
    bool redraw_all_ = false;
    // Starts at the clock's epoch, so the first frame does not wait for a refresh period.
    Clock::time_point last_draw_{};
    Clock::time_point next_tick_{};
};

std::unique_ptr<Desk> App::make_desk() {
    // Without an audit log the desk refuses new orders; the reason is on the message line from the start.
    std::optional<AuditLog> audit;
    // Having no path and failing to open the file end the same way: audit stays empty and the
    // reason goes to audit_problem_, which the constructor then shows.
    auto path = AuditLog::default_path(p_.config.tui.debug_log);
    if (path) {
        auto opened = AuditLog::open(*path);
        if (opened) audit.emplace(std::move(*opened));
        else audit_problem_ = opened.error().message();
    } else {
        audit_problem_ = path.error().message();
    }
    return std::make_unique<Desk>(p_.lease.handle, state_, DeskLimits::from(p_.config.tui), std::move(audit));
}

// Built anew for each press, command and frame, so that a decision rests on the state at that
// moment.
DeskContext App::context(Clock::time_point now) const {
    return DeskContext{state_, market_.find(active_), active_, now};
}

// Puts the desk's answer on the message line. Confirm instead opens an empty line under the
// flatten question, and submit_line calls the desk's flatten once the answer is yes.
void App::show_outcome(const PressOutcome& outcome) {
    switch (outcome.kind) {
        case PressOutcome::Kind::Ignored: return;
        case PressOutcome::Kind::Refused: show(outcome.words, MessageKind::Refusal); return;
        case PressOutcome::Kind::Dispatched: show(outcome.words, MessageKind::Info); return;
        case PressOutcome::Kind::Confirm:
            question_ = Question::Flatten;
            input_ = InputLine{"", ""};
            dirty_ = true;
            return;
    }
}

int App::run() {
    if (p_.symbol) {
        // A symbol that does not parse does not stop the program: the refusal is shown and the
        // loop starts without an active symbol.
        if (auto symbol = parse_symbol(*p_.symbol)) set_symbol(*symbol);
        else show(symbol.error(), MessageKind::Refusal);
    } else {
        first_symbol();
    }
    quote_positions();
    auto lease_fd = p_.lease.events.wait_fd();
    auto desk_fd = desk_->wait_fd();
    if (!lease_fd || !desk_fd) {
        show("the terminal has no descriptor left to wait on", MessageKind::Reject);
        return 1;
    }
    // A tick that is already due makes the first pass poll without waiting and go straight on to
    // the first frame.
    next_tick_ = Clock::now();
    while (!quit_) {
        Clock::time_point now = Clock::now();
        // 1. How long nothing needs doing: the decoder's ESC deadline, the next frame when something
        //    changed, the status line's clock.
        Clock::time_point wake = next_tick_;
        if (dirty_) wake = std::min(wake, last_draw_ + refresh_);
        if (auto deadline = decoder_.deadline()) wake = std::min(wake, *deadline);
        // Rounded up because poll counts whole milliseconds: with 0.4 ms left, rounding down would
        // give 0 and the loop would spin until the deadline.
        const auto wait = std::chrono::ceil<milliseconds>(wake - now).count();
        // While a frame is pending the stream is not waited on: what it brings is taken once, right before
        // the frame (and before a key is decided), so a busy feed wakes this thread once per frame, not once
        // per update. The channel is unbounded and keeps it meanwhile.
        const int stream_fd = dirty_ ? -1 : *lease_fd;
        pollfd fds[4] = {{p_.input_fd, POLLIN, 0},
                         {p_.signals.fd(), POLLIN, 0},
                         {stream_fd, POLLIN, 0},
                         {*desk_fd, POLLIN, 0}};
        // The lower bound matters: a deadline already past gives a negative wait, which poll would
        // take as waiting without limit.
        const int ready = ::poll(fds, 4, static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000)));
        // An interrupted wait is no failure: the pass goes on to its time checks and the next one
        // polls again.
        if (ready < 0 && errno != EINTR) {
            show(fmt::format("waiting for input failed: {}", std::strerror(errno)), MessageKind::Reject);
            status_ = 1;
            break;
        }
        // Read again because the wait may have taken long; the deadlines below would otherwise be
        // compared with a time from before it.
        now = Clock::now();
        // 2. Keys first: an order key is decided (on the picture as it is now: the stream is taken first)
        //    and handed over before anything is drawn.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            take_events();
            read_input(now);
        }
        // A lone ESC may be the start of a longer sequence, so the decoder holds it until its
        // deadline. This comes after read_input because bytes read in this pass may have completed
        // the sequence, and the deadline is asked for afresh for the same reason.
        if (auto deadline = decoder_.deadline(); deadline && *deadline <= now)
            for (InputEvent& e : decoder_.expire(now)) handle(e, now);
        if (fds[1].revents & POLLIN) take_signals();
        if (fds[2].revents & POLLIN) take_events();
        if (fds[3].revents & POLLIN) take_desk_results();
        if (quit_) break;
        // 3. The frame, coalesced to the refresh period.
        now = Clock::now();
        if (now >= next_tick_) {
            dirty_ = true;
            next_tick_ = next_second(now);
        }
        if (dirty_ && now >= last_draw_ + refresh_) {
            // The stream was left out of the poll while the frame was pending, so its events are
            // collected here. That can also reveal the end of the connection, hence the second
            // look at quit_.
            take_events();
            if (quit_) break;
            draw(now);
        }
    }
    return status_;
}

void App::read_input(Clock::time_point now) {
    // One read per pass; input beyond the buffer stays in the descriptor and makes the next poll
    // return at once.
    char buffer[max_read];
    const ssize_t n = ::read(p_.input_fd, buffer, sizeof buffer);
    // A hang-up reported by poll ends up here as an end of file or an error. Without quitting,
    // poll would keep reporting it and the loop would never rest.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        quit_ = true;  // the terminal is gone
        return;
    }
    if (n < 0) return;
    for (InputEvent& e : decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), now)) handle(e, now);
    // The decoder learns the keyboard flags from the bytes it is fed, so they are checked after
    // each feed; the kitty() test keeps the mode from being pushed again on every later read.
    if (decoder_.keyboard_flags() && !p_.modes.kitty()) p_.modes.push_kitty();
}

void App::handle(const InputEvent& event, Clock::time_point now) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        handle_key(*key, now);
        return;
    }
    // std::get throws if the event is neither a key nor a paste, so a new kind of InputEvent needs
    // its own branch above.
    const auto& paste = std::get<PasteEvent>(event);
    // Pasted text is data: into an open line, never a key.
    if (input_) {
        append_printable(input_->text, paste.text);
        dirty_ = true;
    } else {
        show("pasted text ignored: it never fires a hotkey", MessageKind::Info);
    }
}

// The order of the checks is the order of precedence: quit and suspend, then an open line, then
// help, then the built-in keys, and the configured hotkeys last. A hotkey bound to / or to plain
// Up would therefore not be reached.
void App::handle_key(const KeyEvent& event, Clock::time_point now) {
    const Key& key = event.key;
    // Ctrl+C quits at once and sends nothing; Ctrl+Z suspends, whatever is open.
    if (is_ctrl(key, U'c')) {
        quit_ = true;
        return;
    }
    if (is_ctrl(key, U'z')) {
        suspend();
        return;
    }
    // An open line takes every remaining key, so typing a symbol cannot press a hotkey.
    if (input_) {
        handle_line_key(key);
        return;
    }
    // Keys other than these three go on to their usual work while help is shown.
    if (help_ && (is_code(key, KeyCode::Escape) || is_plain(key, U'q') || is_plain(key, U'?'))) {
        help_ = false;
        dirty_ = true;
        return;
    }
    if (is_plain(key, U'/')) {
        input_ = InputLine{"/", ""};
        dirty_ = true;
        return;
    }
    if (is_plain(key, U':')) {
        input_ = InputLine{":", ""};
        dirty_ = true;
        return;
    }
    if (key.code == KeyCode::Tab && !key.ctrl && !key.alt) {
        // Adding 3 modulo 4 is one step back without going below zero: Shift+Tab on Ladder gives
        // (0 + 3) % 4, which is Orders, and Tab on Orders gives (3 + 1) % 4, Ladder again. The
        // search has no other end than a match, so every Panel that focus_ can hold must be in
        // this list.
        constexpr Panel order[] = {Panel::Ladder, Panel::Tape, Panel::Positions, Panel::Orders};
        std::size_t i = 0;
        while (order[i] != focus_) ++i;
        focus_ = order[(i + (key.shift ? 3 : 1)) % 4];
        dirty_ = true;
        return;
    }
    if (is_code(key, KeyCode::Up) || is_code(key, KeyCode::Down)) {
        if (focus_ != Panel::Orders) return;
        // The rows are taken from the account state now, so the selection moves over the orders as
        // they currently stand.
        selection_.move(order_rows(state_), is_code(key, KeyCode::Up) ? -1 : 1);
        dirty_ = true;
        return;
    }
    if (is_code(key, KeyCode::Escape)) {
        if (!message_.text.empty()) show("");
        return;
    }
    for (const Hotkey& hotkey : p_.hotkeys) {
        // The first match ends the search, so of two hotkeys with the same key the later one is
        // not pressed. Whether the key is a repeat is passed on for the desk to judge.
        if (!(hotkey.key == key)) continue;
        // Decided and handed to the order thread here, before anything is drawn; flatten asks first.
        show_outcome(desk_->press(hotkey, event.repeat, context(now)));
        dirty_ = true;
        return;
    }
}

// Needs an open input_, which handle_key has checked; the code below dereferences it without
// asking.
void App::handle_line_key(const Key& key) {
    dirty_ = true;
    if (is_code(key, KeyCode::Escape)) {
        // Esc leaves any line or question and never sends anything.
        input_.reset();
        if (question_ != Question::None) show("nothing sent");
        question_ = Question::None;
        return;
    }
    if (is_code(key, KeyCode::Enter)) {
        submit_line();
        return;
    }
    if (is_code(key, KeyCode::Backspace)) {
        // Backspace on an empty line closes it, except under a question, which is left by Esc or
        // Enter; there pop_utf8 simply finds nothing to remove.
        if (input_->text.empty() && question_ == Question::None) input_.reset();
        else pop_utf8(input_->text);
        return;
    }
    // The limit counts bytes before the character is added, so a three-byte character typed at 63
    // bytes still goes in and makes 66.
    if (key.code == KeyCode::Char && !key.ctrl && !key.alt && input_->text.size() < 64)
        append_typed(input_->text, key.ch);
}

void App::submit_line() {
    // Copied and then cleared before anything is acted on, because the action may open a new line:
    // ":" with the flatten command sets input_ and question_ again, and clearing afterwards would
    // wipe that question out.
    const InputLine line = *input_;
    const Question question = question_;
    input_.reset();
    question_ = Question::None;
    if (question == Question::Flatten) {
        // Only the exact word goes ahead; anything else is a no.
        if (line.text != "yes") {
            show("flatten not confirmed: nothing sent");
            return;
        }
        // The context is taken at the Enter, not when the question was asked, so positions and
        // orders that changed in between are seen as they are now.
        show_outcome(desk_->flatten(context(Clock::now())));
        return;
    }
    // The typed text goes to the desk unjudged; its answer, either way, is what the message line
    // shows.
    if (question == Question::LiveArm) {
        auto armed = desk_->arm(state_, line.text);
        show(armed ? *armed : armed.error(), armed ? MessageKind::Info : MessageKind::Refusal);
        return;
    }
    if (line.prompt == "/") {
        auto symbol = parse_symbol(line.text);
        if (!symbol) show(symbol.error(), MessageKind::Refusal);
        else set_symbol(*symbol);
        return;
    }
    auto word = parse_command(line.text);
    if (!word) {
        show(word.error(), MessageKind::Refusal);
        return;
    }
    run_command(*word);
}

// Counts on handle_line_key having set dirty_: opening a question or the help changes the screen
// here without setting it.
void App::run_command(CommandWord word) {
    switch (word) {
        case CommandWord::Arm: {
            // Some accounts are armed only after their id is typed. The question is opened here
            // and submit_line calls arm with the answer.
            if (desk_->arming_needs_id(state_)) {
                question_ = Question::LiveArm;
                input_ = InputLine{"", ""};
                return;
            }
            auto armed = desk_->arm(state_);
            show(armed ? *armed : armed.error(), armed ? MessageKind::Info : MessageKind::Refusal);
            return;
        }
        case CommandWord::Disarm: show(desk_->disarm("typed :disarm")); return;
        case CommandWord::Cancel: {
            // The selected order as the account state has it now: one that stopped working is not cancelled.
            auto order = order_to_cancel(state_, selection_);
            if (!order) {
                show(order.error(), MessageKind::Refusal);
                return;
            }
            // Named by the id the broker's cancel takes.
            const std::string id = cancel_id_of(**order, p_.lease.handle->capabilities()).value_or("");
            show_outcome(desk_->cancel(id, context(Clock::now())));
            return;
        }
        case CommandWord::CancelAll: show_outcome(desk_->cancel_all(context(Clock::now()))); return;
        // Opens the same question as a flatten hotkey that needs confirming, so both ways pass
        // through the "yes" check.
        case CommandWord::Flatten:
            question_ = Question::Flatten;
            input_ = InputLine{"", ""};
            return;
        case CommandWord::Help: help_ = true; return;
        case CommandWord::Quit: quit_ = true; return;
    }
}

void App::take_events() {
    // Everything queued now, applied at once; what the screen shows is drawn with the next frame.
    for (;;) {
        // Runs until the channel gives an error. Disconnected ends the program; another error
        // means that nothing more is queued for now.
        auto event = p_.lease.events.try_recv();
        if (!event) {
            if (event.error() == RecvError::Disconnected) {
                // Both the lease's end and its failure may be absent, and then fixed words are
                // used. The reason goes to farewell because quit_ stops the loop before another
                // frame could show it.
                std::optional<Error> why = p_.lease.end ? p_.lease.end->failure() : std::nullopt;
                if (p_.farewell)
                    *p_.farewell = fmt::format("Connection stopped: {}", why ? why->message() : "the stream ended");
                live_ = false;
                quit_ = true;
                status_ = 1;
            }
            return;
        }
        apply(std::move(*event));
    }
}

void App::apply(ConnectionEvent event) {
    last_event_ = Clock::now();
    dirty_ = true;
    // The account state is kept as it was, so the screen goes on showing the last known picture
    // while reconnecting.
    if (auto* lost = std::get_if<session_event::ConnectionLost>(&event)) {
        live_ = false;
        connection_since_ms_ = now_epoch_ms();
        show(desk_->connection_lost(lost->why.message()), MessageKind::Reject);
        return;
    }
    if (auto* restored = std::get_if<session_event::ConnectionRestored>(&event)) {
        live_ = true;
        connection_since_ms_ = now_epoch_ms();
        // The whole state is replaced, and this has to happen before the desk and quote_positions
        // read it below.
        state_ = std::move(restored->state);
        show(desk_->connection_restored(state_), MessageKind::Info);
        // A new connection knows nothing of the old one's subscriptions.
        if (!active_.empty()) subscribe(active_, std::nullopt);
        // Must be cleared before quote_positions, which skips symbols in this set; otherwise the
        // held symbols would get no quotes on the new connection.
        position_quotes_.clear();
        quote_positions();
        return;
    }
    auto& broker_event = std::get<BrokerEvent>(event);
    // The desk, the tape and the market state read the event before state_ takes it by move at the
    // end, so a new reader belongs above that move.
    desk_->observe(broker_event);
    if (auto* print = std::get_if<event::TimeAndSale>(&broker_event); print && print->symbol == active_) {
        // Each print of the active symbol gets its side from the quote held as it arrives. Working
        // the side out when drawing would measure old prints against a newer quote.
        const SymbolMarket* market = market_.find(active_);
        print_sides_.push(print_side(print->price, market ? market->quote : std::nullopt));
    }
    market_.apply(broker_event);
    const bool positions = std::holds_alternative<event::Positions>(broker_event);
    state_.apply(std::move(broker_event));
    // Only after state_ has taken the event does positions() include newly held symbols.
    if (positions) quote_positions();
}

// Each result replaces the message before it, so when several are taken together the last one
// stays on the line.
void App::take_desk_results() {
    for (const DeskResult& result : desk_->take_results()) {
        MessageKind kind = MessageKind::Info;
        switch (result.kind) {
            case DeskResult::Kind::Sent:
            case DeskResult::Kind::Step: kind = MessageKind::Info; break;
            case DeskResult::Kind::Refused: kind = MessageKind::Refusal; break;
            case DeskResult::Kind::Failed:
            case DeskResult::Kind::NoAnswer: kind = MessageKind::Reject; break;
            case DeskResult::Kind::Fate: kind = MessageKind::Fill; break;
        }
        show(result.words, kind);
    }
}

void App::take_signals() {
    for (int sig : p_.signals.take()) {
        switch (sig) {
            case SIGINT:
            case SIGTERM:
            case SIGHUP: quit_ = true; break;
            case SIGTSTP: suspend(); break;
            case SIGCONT:
            case SIGWINCH:
                // The window may have been resized while the process was stopped, so continuing is
                // treated like a size change.
                p_.screen.resize();
                dirty_ = true;
                break;
            default: break;
        }
    }
}

void App::suspend() {
    // The terminal as it was for the shell, then stop; `fg` continues here and everything is taken again.
    p_.screen.suspend();
    p_.modes.give_back();
    // The process stops inside this call; the lines after it run once it has been continued.
    stop_self();
    p_.screen.resume();
    p_.modes.take_again();
    p_.screen.resize();
    dirty_ = true;
}

// The previous symbol is taken off depth and prints, but its quotes are left on, since a held
// position may still be valued by them. All three requests are made before any is checked, and the
// first failure is the one shown.
void App::subscribe(const std::string& symbol, const std::optional<std::string>& previous) {
    const BrokerHandle& handle = *p_.lease.handle;
    std::vector<std::string> removed;
    if (previous) removed.push_back(*previous);
    Status quotes = handle.subscribe_quotes({symbol});
    Status depth = handle.subscribe_depth({symbol}, removed);
    Status prints = handle.subscribe_timeandsale({symbol}, removed);
    for (const Status* s : {&quotes, &depth, &prints})
        if (!*s) {
            show(fmt::format("{}: {}", symbol, s->error().message()), MessageKind::Reject);
            return;
        }
}

void App::set_symbol(const std::string& symbol) {
    // Without this return, choosing the active symbol again would clear its tape sides and ask to
    // add and remove the same symbol in one request.
    if (symbol == active_) return;
    std::optional<std::string> previous;
    if (!active_.empty()) {
        previous = active_;
        market_.untrack(active_);
    }
    active_ = symbol;
    // The sides belong to the prints of the old symbol and would be matched with the new one's
    // tape.
    print_sides_.clear();
    market_.track(active_);
    subscribe(active_, previous);
    dirty_ = true;
}

// Every held symbol's quote, so that each position is valued at the live price, not only the active one's
// (a broker that sends quotes only on request, as TWS does, would leave the others without a last).
void App::quote_positions() {
    std::vector<std::string> fresh;
    for (const Position& p : state_.positions())
        if (p.symbol && !p.symbol->empty() && !position_quotes_.contains(*p.symbol)) fresh.push_back(*p.symbol);
    if (fresh.empty()) return;
    // Noted before the request is made, so a request that fails is not repeated with every
    // positions event; it is made again after a reconnection.
    position_quotes_.insert(fresh.begin(), fresh.end());
    if (Status s = p_.lease.handle->subscribe_quotes(fresh); !s)
        show(fmt::format("quotes of the positions: {}", s.error().message()), MessageKind::Reject);
}

void App::first_symbol() {
    for (const Position& p : state_.positions())
        if (p.symbol && !p.symbol->empty()) {
            set_symbol(*p.symbol);
            return;
        }
    show("no symbol: type / then a symbol and Enter", MessageKind::Info);
}

void App::draw(Clock::time_point now) {
    const BrokerHandle& handle = *p_.lease.handle;
    const DeskContext ctx = context(now);
    std::vector<HotkeyEntry> entries;
    entries.reserve(p_.hotkeys.size());
    for (const Hotkey& hotkey : p_.hotkeys) {
        // All previews use one context, so they describe the same moment. A refused preview still
        // gets its entry, with the reason as its text and the last field set.
        auto preview = desk_->preview(hotkey, ctx);
        entries.push_back({hotkey.notation, preview ? *preview : preview.error(), !preview.has_value()});
    }
    std::optional<std::string> question;
    if (question_ == Question::Flatten)
        question = "flatten: cancel every working order, then close every position? type yes and Enter (Esc: no)";
    if (question_ == Question::LiveArm) question = "LIVE account: type its id and Enter to arm (Esc: stay safe)";
    // The ladder and the tape get as many rows as the screen has, but at least 24: a 10-row screen
    // gives 24, a 60-row one 60.
    const ScreenSize size = p_.screen.size();
    // The time of the loss is passed while reconnecting, not while live, and the event age stays
    // empty until a first event has arrived.
    FrameInputs in{.state = state_,
                   .market = market_.find(active_),
                   .active_symbol = active_,
                   .print_sides = &print_sides_,
                   .broker = std::string(handle.broker_name()),
                   .connection = live_ ? ConnectionState::Live : ConnectionState::Reconnecting,
                   .connection_since_ms = live_ ? std::nullopt : std::optional<std::int64_t>(connection_since_ms_),
                   .last_event_age_ms = last_event_ ? std::optional<std::int64_t>(
                                                          std::chrono::duration_cast<milliseconds>(now - *last_event_).count())
                                                    : std::nullopt,
                   .now = now,
                   .now_epoch_ms = now_epoch_ms(),
                   .armed = desk_->armed(),
                   .hotkeys = std::move(entries),
                   .message = message_,
                   .input = input_,
                   .question = question,
                   .focus = focus_,
                   .selection = selection_,
                   .help = help_,
                   .ladder_levels = static_cast<std::size_t>(std::max(size.rows, 24)),
                   .tape_rows = static_cast<std::size_t>(std::max(size.rows, 24))};
    p_.screen.draw(build_model(in));
    // This is the time from before the frame was built, so the refresh period runs from start to
    // start. Clearing dirty_ also lets the loop poll the stream again.
    last_draw_ = now;
    dirty_ = false;
}

}  // namespace

// The App, with the desk it owns, is destroyed before this returns. What AppParts holds by
// reference must outlive the call.
int run_app(AppParts parts) {
    App app(std::move(parts));
    return app.run();
}

}  // namespace kestrix::tui
