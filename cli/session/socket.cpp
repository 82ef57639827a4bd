#include "cli/session/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "cli/session/protocol.hpp"
#include "cli/session/pulse.hpp"

namespace kestrix::cli::session {

std::optional<std::string> canonical_path(const std::string& path) {
    // With a null buffer realpath() allocates the result itself, so it is released with free().
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

namespace {

// The directory is usable only when it is ours alone: a directory (not a link to one), owned by us, 0700.
std::optional<std::string> unsafe_directory(const std::string& dir) {
    // lstat() looks at the link itself; stat() would follow it and the next check could never
    // match.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fmt::format("{}: {}", dir, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link", dir);
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a directory", dir);
    if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", dir);
    // An exact match, not just a test for foreign bits: 0755 is refused, and so is 0500.
    if ((st.st_mode & 0777) != 0700) return fmt::format("{} is open to other users (mode {:o})", dir, st.st_mode & 0777);
    return std::nullopt;
}

std::optional<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too, since the terminating zero needs a byte: a
    // 108-byte field takes 107 characters.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

}  // namespace

std::uint64_t hash_parts(std::initializer_list<std::string_view> parts) {
    std::uint64_t h = 14695981039346656037ull;
    bool first = true;
    auto mix = [&h](std::string_view s) {
        for (char c : s) {
            h ^= static_cast<std::uint8_t>(c);
            h *= 1099511628211ull;
        }
    };
    for (std::string_view part : parts) {
        if (!first) mix(std::string_view("\0", 1));
        first = false;
        mix(part);
    }
    return h;
}

std::expected<std::string, std::string> session_directory(bool create) {
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        dir = std::string(runtime) + (std::string_view(runtime).ends_with('/') ? "kestrix" : "/kestrix");
    else
        dir = fmt::format("/tmp/kestrix-{}", ::geteuid());
    if (create) {
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // The umask may have taken bits away (0500 under umask 0277): the one made here is 0700 regardless.
            if (::chmod(dir.c_str(), 0700) != 0)
                return std::unexpected(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
        } else if (errno != EEXIST) {
            return std::unexpected(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
        }
    }
    if (auto problem = unsafe_directory(dir)) return std::unexpected(*problem);
    return dir;
}

std::expected<std::string, std::string> session_socket_path(std::string_view canonical_config,
                                                            std::string_view broker, bool create_directory) {
    auto dir = session_directory(create_directory);
    if (!dir) return dir;
    std::string path = fmt::format("{}/session-{:016x}.sock", *dir, hash_parts({canonical_config, broker}));
    if (!address_of(path)) return std::unexpected(fmt::format("socket path too long: {}", path));
    return path;
}

std::expected<Fd, std::string> listen_on(const std::string& path) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected("socket path too long");
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(std::strerror(errno));
    // The socket file is created 0600: nobody else may even connect before the uid check refuses them.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    // Kept at once, before later calls can change errno. The umask applies to the whole process,
    // so it is put back right after the bind.
    int bind_errno = errno;
    ::umask(old);
    if (bound != 0) return std::unexpected(bind_errno == EADDRINUSE ? "in use" : std::strerror(bind_errno));
    if (::listen(fd.get(), 64) != 0) {
        // Copied before unlink(), which may overwrite errno. The file is removed because bind()
        // has already created it.
        std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return std::unexpected(why);
    }
    return fd;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

std::optional<Fd> connect_to(const std::string& path) {
    auto addr = address_of(path);
    if (!addr) return std::nullopt;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    int r;
    do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) return std::nullopt;
    // An unknown uid is an empty optional, which equals no uid, so it is refused as well.
    if (peer_uid(fd.get()) != ::geteuid()) return std::nullopt;
    return fd;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send() may take part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

LineReader::Status LineReader::read_line(std::string& line,
                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                         const std::atomic<bool>* stop) {
    using namespace std::chrono;
    for (;;) {
        if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            if (end + 1 > max_line_bytes) return Status::TooLong;
            line.assign(buffer_, 0, end);
            buffer_.erase(0, end + 1);
            return Status::Line;
        }
        if (buffer_.size() >= max_line_bytes) return Status::TooLong;
        if (stop != nullptr && stop->load()) return Status::Stopped;
        int wait_ms = stop != nullptr ? 200 : -1;
        const auto now = steady_clock::now();
        if (deadline) {
            auto left = duration_cast<milliseconds>(*deadline - now).count();
            if (left <= 0) return Status::TimedOut;
            wait_ms = wait_ms < 0 ? static_cast<int>(std::min<long long>(left, INT_MAX))
                                  : static_cast<int>(std::min<long long>(left, wait_ms));
        }
        // This thread's pulse (a served command waiting for its client's answer) wakes the wait when due.
        if (auto wake = pulse_wake(steady_clock::time_point::max()); wake != steady_clock::time_point::max()) {
            auto until = std::max<long long>(0, ceil<milliseconds>(wake - now).count());
            wait_ms = wait_ms < 0 ? static_cast<int>(std::min<long long>(until, INT_MAX))
                                  : static_cast<int>(std::min<long long>(until, wait_ms));
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Status::Failed;
        }
        if (ready == 0) {
            pulse_beat();
            continue;
        }
        char chunk[16 * 1024];
        std::size_t room = std::min(sizeof chunk, max_line_bytes + 1 - buffer_.size());
        ssize_t n = ::recv(fd_, chunk, room, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Status::Failed;
        }
        if (n == 0) return Status::End;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace kestrix::cli::session
