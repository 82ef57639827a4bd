#pragma once
// The session's Unix socket: where it lives, listening and connecting, the peer's uid, and reading and
// writing whole lines with bounds on size and time.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/unique_fd.hpp"

namespace kestrix::cli::session {

// Descriptors are owned the way the transport owns them.
using Fd = transport::UniqueFd;

// The canonical absolute path of an existing file (symbolic links resolved); nullopt when it has none.
std::optional<std::string> canonical_path(const std::string& path);

// FNV-1a of the parts joined by NUL characters: a name, not a secret.
std::uint64_t hash_parts(std::initializer_list<std::string_view> parts);

// The directory of this user's sessions: $XDG_RUNTIME_DIR/kestrix, else /tmp/kestrix-<uid>. With `create`
// it is made (0700) when missing. Refused (the reason as error): a symbolic link, not a directory, owned by
// another user, or open to anyone but its owner.
std::expected<std::string, std::string> session_directory(bool create);

// The socket of the session for one configuration file (its canonical path) and broker type:
// <directory>/session-<16 hex digits of a hash of both>.sock.
std::expected<std::string, std::string> session_socket_path(std::string_view canonical_config,
                                                            std::string_view broker, bool create_directory);

// Binds and listens on `path` (0600 from the start). Errors: errno text; EADDRINUSE as "in use".
std::expected<Fd, std::string> listen_on(const std::string& path);

// Connects to `path`; nullopt when nobody listens there (no file, refused, not a socket). A peer that is
// not this user (SO_PEERCRED) counts as nobody.
std::optional<Fd> connect_to(const std::string& path);

// The uid of the process at the other end, nullopt when the system does not say.
std::optional<uid_t> peer_uid(int fd);

// Writes everything (MSG_NOSIGNAL: a closed peer is an error, not a signal). False on any failure.
bool write_all(int fd, std::string_view bytes);

// Reads lines of at most max_line_bytes (end included) from a socket.
class LineReader {
public:
    enum class Status { Line, End, TimedOut, TooLong, Failed, Stopped };

    explicit LineReader(int fd) : fd_(fd) {}

    // The next line (without "\n") in `line`. Waits until `deadline` (none: no limit); gives up with
    // Stopped as soon as `stop` is set (checked at least every 200 ms). End: the peer closed before a line
    // was complete.
    Status read_line(std::string& line, std::optional<std::chrono::steady_clock::time_point> deadline,
                     const std::atomic<bool>* stop = nullptr);

private:
    int fd_;
    std::string buffer_;
};

}  // namespace kestrix::cli::session
