#include "tui/input/decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "tui/input/key_reports.hpp"
#include "tui/input/utf8.hpp"

namespace kestrix::tui {
namespace {

using detail::Mods;
using detail::Params;
using detail::code_key;
using detail::letter_key;
using detail::modifiers;
using detail::tilde_key;

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyEvent key_event(KeyCode code) { return KeyEvent{Key{.code = code}}; }
KeyEvent char_event(char32_t ch) { return KeyEvent{Key{.code = KeyCode::Char, .ch = ch}}; }

// A control byte (below 0x20 but ESC, or DEL) as the key that sends it.
KeyEvent control_key(unsigned char b) {
    switch (b) {
        case '\r':
        case '\n': return key_event(KeyCode::Enter);
        case '\t': return key_event(KeyCode::Tab);
        case 0x7f:
        case 0x08: return key_event(KeyCode::Backspace);
        case 0x00: return KeyEvent{Key{.code = KeyCode::Char, .ch = U' ', .ctrl = true}};
        default: break;
    }
    constexpr std::string_view kAfterLetters = "\\]^_";  // 0x1c..0x1f
    const char32_t ch = b <= 0x1a ? char32_t{'a'} + (b - 1) : char32_t(kAfterLetters[b - 0x1c]);
    return KeyEvent{Key{.code = KeyCode::Char, .ch = ch, .ctrl = true}};
}

bool is_final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

}  // namespace

InputDecoder::InputDecoder(std::chrono::milliseconds esc_timeout) : esc_timeout_(esc_timeout) {}

std::vector<InputEvent> InputDecoder::feed(std::string_view bytes, Clock::time_point now) {
    std::vector<InputEvent> out;
    // An ESC or a split character whose time is up is settled before the bytes after it are looked at: a
    // key typed after the timeout is never joined to the ESC before it.
    if (!in_paste_ && pending_deadline_ && now >= *pending_deadline_) out = expire(now);
    if (bytes.empty()) return out;
    if (in_paste_) paste_last_byte_ = now;
    const bool had_pending = !pending_.empty();
    if (!had_pending) pending_since_ = now;
    // A sequence begun in an earlier read and ended in this one after the ESC timeout came apart in time.
    first_late_ = had_pending && now >= pending_since_ + esc_timeout_;
    pending_.append(bytes);
    now_ = now;
    decode(out);
    if (!in_paste_ && waits_on_time()) {
        if (!pending_deadline_) pending_deadline_ = now + esc_timeout_;
    } else {
        pending_deadline_.reset();
    }
    return out;
}

std::optional<InputDecoder::Clock::time_point> InputDecoder::deadline() const {
    if (in_paste_) return paste_last_byte_ + kPasteIdleTimeout;
    return pending_deadline_;
}

std::vector<InputEvent> InputDecoder::expire(Clock::time_point now) {
    std::vector<InputEvent> out;
    if (in_paste_) {
        if (now < paste_last_byte_ + kPasteIdleTimeout) return out;
        // The end marker never came: what was held as its possible beginning is data too.
        add_paste(pending_);
        pending_.clear();
        end_paste(out);
        return out;
    }
    if (!pending_deadline_ || now < *pending_deadline_) return out;
    // What waits on time is a lone ESC, an ESC before a split character, or a split character: the ESC is
    // Escape, the unfinished character is dropped.
    if (!pending_.empty() && pending_[0] == kEsc) out.emplace_back(key_event(KeyCode::Escape));
    pending_.clear();
    pending_deadline_.reset();
    return out;
}

bool InputDecoder::waits_on_time() const {
    if (pending_.empty()) return false;
    if (pending_[0] != kEsc) return true;  // a split character
    return pending_.size() == 1 || static_cast<unsigned char>(pending_[1]) >= 0x80;
}

void InputDecoder::decode(std::vector<InputEvent>& out) {
    const std::string_view buf = pending_;
    std::size_t pos = 0;
    while (pos < buf.size()) {
        if (in_paste_) {
            paste_data(buf, pos, out);
            if (in_paste_) break;  // the rest waits for more bytes
            continue;
        }
        if (skipping_) {
            const auto b = static_cast<unsigned char>(buf[pos]);
            if (is_final_byte(b)) {
                skipping_ = false;
                ++pos;
            } else if (b < 0x20 || b >= 0x7f) {
                skipping_ = false;  // the byte is decoded afresh
            } else {
                ++pos;
            }
            continue;
        }
        late_ = pos == 0 && first_late_;
        if (decode_one(buf, pos, out) == Step::NeedMore) break;
    }
    if (pos > 0) pending_since_ = now_;  // what is left began in this read
    late_ = false;
    pending_.erase(0, pos);
}

InputDecoder::Step InputDecoder::decode_one(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out) {
    const auto b = static_cast<unsigned char>(buf[pos]);
    if (b == static_cast<unsigned char>(kEsc)) return decode_escape(buf, pos, out);
    if (b < 0x20 || b == 0x7f) {
        out.emplace_back(control_key(b));
        ++pos;
        return Step::Done;
    }
    char32_t cp = 0;
    std::size_t length = 0;
    switch (detail::read_utf8(buf.substr(pos), cp, length)) {
        case detail::Utf8Read::Incomplete: return Step::NeedMore;
        case detail::Utf8Read::Invalid: ++pos; return Step::Done;  // dropped
        case detail::Utf8Read::Ok: break;
    }
    if (detail::is_printable(cp)) out.emplace_back(char_event(cp));
    pos += length;
    return Step::Done;
}

InputDecoder::Step InputDecoder::decode_escape(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out) {
    if (pos + 1 >= buf.size()) return Step::NeedMore;
    const auto c = static_cast<unsigned char>(buf[pos + 1]);
    if (c == '[') return decode_csi(buf, pos, out);
    if (c == 'O') return decode_ss3(buf, pos, out);
    if (c == static_cast<unsigned char>(kEsc)) {
        // ESC ESC: the first is Escape; the second begins what comes next.
        out.emplace_back(key_event(KeyCode::Escape));
        pos += 1;
        return Step::Done;
    }
    // ESC with the next key: Alt with that key.
    if (c < 0x20 || c == 0x7f) {
        KeyEvent e = control_key(c);
        e.key.alt = true;
        out.emplace_back(e);
        pos += 2;
        return Step::Done;
    }
    char32_t cp = 0;
    std::size_t length = 0;
    switch (detail::read_utf8(buf.substr(pos + 1), cp, length)) {
        case detail::Utf8Read::Incomplete: return Step::NeedMore;
        case detail::Utf8Read::Invalid:
            out.emplace_back(key_event(KeyCode::Escape));
            pos += 1;  // the bad byte is dropped next
            return Step::Done;
        case detail::Utf8Read::Ok: break;
    }
    if (detail::is_printable(cp)) {
        out.emplace_back(KeyEvent{Key{.code = KeyCode::Char, .ch = cp, .alt = true}});
    } else {
        out.emplace_back(key_event(KeyCode::Escape));  // ESC before a C1 control: the control is dropped
    }
    pos += 1 + length;
    return Step::Done;
}

InputDecoder::Step InputDecoder::decode_csi(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out) {
    const std::size_t start = pos + 2;  // after ESC [
    // The Linux console's F1..F5: ESC [ [ A..E.
    if (start < buf.size() && buf[start] == '[') {
        if (start + 1 >= buf.size()) return Step::NeedMore;
        const char c = buf[start + 1];
        if (c >= 'A' && c <= 'E' && !late_)
            out.emplace_back(key_event(static_cast<KeyCode>(static_cast<int>(KeyCode::F1) + (c - 'A'))));
        pos = start + 2;
        return Step::Done;
    }
    std::size_t i = start;
    while (i < buf.size()) {
        const auto b = static_cast<unsigned char>(buf[i]);
        if (is_final_byte(b)) break;
        if (b < 0x20 || b > 0x7e) {
            // Not a byte of a sequence: what came so far is dropped and the byte decoded afresh.
            pos = i;
            return Step::Done;
        }
        if (++i - pos > kMaxSequenceBytes) {
            skipping_ = true;
            pos = i;
            return Step::Done;
        }
    }
    if (i >= buf.size()) return Step::NeedMore;
    const char final = buf[i];
    const std::string_view params = buf.substr(start, i - start);
    if (final == 'M' && params.empty()) {
        // An X10 mouse report: three raw bytes follow, which are no keys.
        if (i + 3 >= buf.size()) return Step::NeedMore;
        pos = i + 4;
        return Step::Done;
    }
    pos = i + 1;
    csi(params, final, out);
    return Step::Done;
}

void InputDecoder::csi(std::string_view params, char final, std::vector<InputEvent>& out) {
    if (!params.empty() && params[0] >= 0x3c && params[0] <= 0x3f) {
        // Private answers: the kitty keyboard flags (CSI ? flags u) and device attributes (CSI ? ... c).
        if (params[0] != '?') return;
        if (final == 'u') {
            if (auto p = Params::parse(params.substr(1)); p && p->count() == 1)
                keyboard_flags_ = p->get(0).value_or(0);
        } else if (final == 'c') {
            device_attributes_seen_ = true;
        }
        return;
    }
    const auto p = Params::parse(params);
    if (!p) return;
    // The kitty protocol's event type rides on the modifiers: 1 press, 2 repeat, 3 release.
    const std::uint32_t event = p->get(1, 1).value_or(1);
    if (event != 1 && event != 2) return;
    const bool repeat = event == 2;
    const auto emit = [&](std::optional<Key> key) {
        if (key && !late_) out.emplace_back(KeyEvent{*key, repeat});
    };
    const auto with_mods = [](KeyCode code, Mods m) {
        return Key{.code = code, .alt = m.alt, .ctrl = m.ctrl, .shift = m.shift};
    };

    if (final == '~') {
        const std::uint32_t n = p->get(0).value_or(0);
        if (n == 200) {
            in_paste_ = true;
            paste_.clear();
            paste_truncated_ = false;
            paste_last_byte_ = now_;
            return;
        }
        if (n == 27) {  // modifyOtherKeys: 27 ; mods ; code ~
            const auto m = modifiers(p->get(1));
            const auto code = p->get(2);
            if (m && code) emit(code_key(*code, std::nullopt, std::nullopt, *m, true));
            return;
        }
        const auto code = tilde_key(n);
        const auto m = modifiers(p->get(1));
        if (code && m && p->count() <= 2) emit(with_mods(*code, *m));
        return;
    }
    if (final == 'u') {
        const auto code = p->get(0);
        const auto m = modifiers(p->get(1));
        // The text, when reported, is one character (more than one is no single key's).
        const auto text = p->get(2, 1) ? std::nullopt : p->get(2);
        if (code && m) emit(code_key(*code, p->get(0, 1), text, *m, false));
        return;
    }
    if (final == 'Z') {  // Shift+Tab
        if (p->get(0).value_or(1) != 1 || p->count() > 2) return;
        auto m = modifiers(p->get(1));
        if (!m) return;
        m->shift = true;
        emit(with_mods(KeyCode::Tab, *m));
        return;
    }
    if (const auto code = letter_key(final)) {
        // CSI X or CSI 1 ; mods X.
        if (p->get(0).value_or(1) != 1 || p->count() > 2) return;
        if (const auto m = modifiers(p->get(1))) emit(with_mods(*code, *m));
    }
    // Anything else (focus reports, keypad Begin, unknown finals) is dropped.
}

InputDecoder::Step InputDecoder::decode_ss3(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out) {
    std::size_t i = pos + 2;  // after ESC O
    std::uint32_t mod = 0;
    while (i < buf.size() && buf[i] >= '0' && buf[i] <= '9') {
        mod = mod * 10 + static_cast<std::uint32_t>(buf[i] - '0');
        if (++i - pos > 8) {  // no such key: dropped up to its final byte
            skipping_ = true;
            pos = i;
            return Step::Done;
        }
    }
    if (i >= buf.size()) return Step::NeedMore;
    const auto final = static_cast<unsigned char>(buf[i]);
    if (!is_final_byte(final)) {
        pos = i;  // malformed: the byte is decoded afresh
        return Step::Done;
    }
    pos = i + 1;
    const auto m = modifiers(mod == 0 ? 1 : mod);
    if (!m || late_) return Step::Done;
    if (const auto code = letter_key(static_cast<char>(final))) {
        out.emplace_back(KeyEvent{Key{.code = *code, .alt = m->alt, .ctrl = m->ctrl, .shift = m->shift}});
        return Step::Done;
    }
    // The keypad in application mode.
    char32_t ch = 0;
    if (final == 'M') {
        out.emplace_back(key_event(KeyCode::Enter));
        return Step::Done;
    }
    if (final >= 'p' && final <= 'y') ch = U'0' + (final - 'p');
    constexpr std::string_view kKeypad = "*+,-./";  // j..o
    if (final >= 'j' && final <= 'o') ch = char32_t(kKeypad[final - 'j']);
    if (final == 'X') ch = U'=';
    if (ch != 0) out.emplace_back(char_event(ch));
    return Step::Done;
}

void InputDecoder::paste_data(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out) {
    const std::string_view rest = buf.substr(pos);
    if (const auto end = rest.find(kPasteEnd); end != std::string_view::npos) {
        add_paste(rest.substr(0, end));
        pos += end + kPasteEnd.size();
        end_paste(out);
        return;
    }
    // Hold back the longest tail that may be the beginning of the end marker.
    std::size_t keep = std::min(rest.size(), kPasteEnd.size() - 1);
    while (keep > 0 && !kPasteEnd.starts_with(rest.substr(rest.size() - keep))) --keep;
    add_paste(rest.substr(0, rest.size() - keep));
    pos += rest.size() - keep;
}

void InputDecoder::add_paste(std::string_view data) {
    const std::size_t room = kMaxPasteBytes - paste_.size();
    if (data.size() > room) paste_truncated_ = true;
    paste_.append(data.substr(0, std::min(room, data.size())));
}

void InputDecoder::end_paste(std::vector<InputEvent>& out) {
    // Only text: valid UTF-8, line breaks as '\n', tabs; other controls and broken bytes are dropped.
    PasteEvent event;
    event.truncated = paste_truncated_;
    event.text.reserve(paste_.size());
    const std::string_view raw = paste_;
    std::size_t i = 0;
    while (i < raw.size()) {
        char32_t cp = 0;
        std::size_t length = 0;
        const auto read = detail::read_utf8(raw.substr(i), cp, length);
        if (read == detail::Utf8Read::Incomplete) break;
        if (read == detail::Utf8Read::Invalid) {
            ++i;
            continue;
        }
        if (cp == '\r') {
            event.text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else if (cp == '\n' || cp == '\t' || detail::is_printable(cp)) {
            detail::append_utf8(event.text, cp);
        }
        i += length;
    }
    out.emplace_back(std::move(event));
    in_paste_ = false;
    paste_.clear();
    paste_.shrink_to_fit();
    paste_truncated_ = false;
}

}  // namespace kestrix::tui
