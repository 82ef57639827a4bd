#pragma once
// The terminal's input decoder: raw bytes in, keys and pastes out. No I/O and no clock of its own: the
// caller passes the time each read arrived, polls until deadline(), and calls expire() when it passes.
//
// It reads what terminals send with the program's modes on (switching them on and off is the program's):
// bracketed paste (`CSI ?2004h` / `CSI ?2004l`), xterm modifyOtherKeys (`CSI >4;2m` / `CSI >4m`), the
// kitty keyboard protocol once its query (`CSI ?u` then `CSI c`) was answered (push `CSI >Nu`, pop
// `CSI <u`). With flags 1|2 a key with Alt or Ctrl and the function keys report their repeats; plain text
// keys still come as text, so their repeats are presses. Flags 31 (all keys as escape codes, with the
// shifted key and the text they type) flag every repeat and keep the typed character exact.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/input/key.hpp"

namespace kestrix::tui {

class InputDecoder {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kDefaultEscTimeout{25};
    // A paste keeps at most this many bytes; the rest up to its end marker is dropped (PasteEvent::truncated).
    static constexpr std::size_t kMaxPasteBytes = 64 * 1024;
    // A paste whose end marker never comes ends this long after its last byte (however long a paste is, its
    // bytes are never keys while it lasts).
    static constexpr std::chrono::milliseconds kPasteIdleTimeout{2000};
    // An escape sequence longer than this is malformed: it is dropped up to its final byte.
    static constexpr std::size_t kMaxSequenceBytes = 64;

    // `esc_timeout`: how soon the byte after an ESC must come for the two to be one Alt key.
    explicit InputDecoder(std::chrono::milliseconds esc_timeout = kDefaultEscTimeout);

    // Decodes the bytes of one read that arrived at `now`. What waits (an ESC that may begin Alt+key, a
    // character whose UTF-8 bytes are split, an escape sequence without its final byte, an open paste) is
    // kept for the next call. A pending ESC or character whose deadline `now` has reached is settled first,
    // as expire(now) would.
    std::vector<InputEvent> feed(std::string_view bytes, Clock::time_point now);

    // When expire() must be called if no byte comes first: a lone ESC waits esc_timeout, a split character
    // the same, an open paste kPasteIdleTimeout after its last byte. nullopt when nothing waits on time: an
    // escape sequence without its final byte waits for it, however long, so its tail never turns into keys;
    // when it ends later than esc_timeout after it began, it came apart in time (an Alt+[ or Alt+Shift+O
    // and keys typed after it, or a sequence torn by a slow line) and gives no key at all. A paste's
    // beginning always begins a paste, so pasted bytes never become keys.
    std::optional<Clock::time_point> deadline() const;

    // Settles what waited past its deadline at `now`: a lone ESC becomes Escape, a split character is
    // dropped, an open paste is ended with what it had. Nothing happens before the deadline.
    std::vector<InputEvent> expire(Clock::time_point now);

    // The flags of the kitty keyboard protocol the terminal reported in answer to `CSI ? u`; nullopt until
    // an answer came (a terminal without the protocol never answers it).
    std::optional<unsigned> keyboard_flags() const { return keyboard_flags_; }
    // Whether the terminal answered a primary device attributes query (`CSI c`). Sent after `CSI ? u`, its
    // answer comes after the kitty answer from a terminal that has the protocol, so an answer here with
    // keyboard_flags() still empty means the protocol is not there.
    bool device_attributes_seen() const { return device_attributes_seen_; }

    // Bytes held for a later call between calls: at most about kMaxSequenceBytes.
    std::size_t pending_bytes() const { return pending_.size(); }

private:
    enum class Step { Done, NeedMore };

    void decode(std::vector<InputEvent>& out);
    Step decode_one(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);
    Step decode_escape(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);
    Step decode_csi(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);
    Step decode_ss3(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);
    void csi(std::string_view params, char final, std::vector<InputEvent>& out);
    void paste_data(std::string_view buf, std::size_t& pos, std::vector<InputEvent>& out);
    void add_paste(std::string_view data);
    void end_paste(std::vector<InputEvent>& out);
    bool waits_on_time() const;

    std::chrono::milliseconds esc_timeout_;
    std::string pending_;                                // bytes of one unfinished key, sequence or marker
    std::optional<Clock::time_point> pending_deadline_;  // for a lone ESC or a split character
    Clock::time_point now_{};                            // when the bytes being decoded arrived
    Clock::time_point pending_since_{};                  // when the bytes in pending_ began to arrive
    bool first_late_ = false;  // pending_'s sequence is completed after the ESC timeout
    bool late_ = false;        // the sequence being decoded is that one: it gives no key
    bool skipping_ = false;  // inside an overlong sequence, dropping to its final byte
    bool in_paste_ = false;
    std::string paste_;      // at most kMaxPasteBytes
    bool paste_truncated_ = false;
    Clock::time_point paste_last_byte_{};
    std::optional<unsigned> keyboard_flags_;
    bool device_attributes_seen_ = false;
};

}  // namespace kestrix::tui
