#include "core/config/config_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/util/debug.hpp"

namespace kestrix {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the descriptor on scope exit unless released.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
    // Opened without waiting (a FIFO with no writer would hold the open for ever) and looked at before
    // reading: only a regular file is read, and a directory keeps the system's own reason.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected(fmt::format("file is larger than {} MiB", max_bytes / (1024 * 1024)));
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return text;
}

std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view content) {
    // 1. Follow a symbolic link so the link stays and its target gets the new content.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(errno_text(errno));
    const std::string target = resolved;

    // 2. Only a regular file the caller may write is replaced.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    if (::access(target.c_str(), W_OK) != 0) return std::unexpected(errno_text(errno));

    // 3. A temporary file in the same directory, so the rename cannot cross file systems.
    const auto slash = target.rfind('/');
    const std::string dir = target.substr(0, slash == 0 ? 1 : slash);
    std::string tmp = fmt::format("{}/.{}.XXXXXX", dir == "/" ? "" : dir, target.substr(slash + 1));
    Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (f.fd < 0) return std::unexpected(errno_text(errno));

    // 4. Content, permissions and owner, flushed to disk before it can replace anything.
    auto failed = [&](int err) {
        ::unlink(tmp.c_str());
        return std::unexpected(errno_text(err));
    };
    if (!write_all(f.fd, content)) return failed(errno);
    if (::fchmod(f.fd, st.st_mode & 07777) != 0) return failed(errno);
    if (::fchown(f.fd, st.st_uid, st.st_gid) != 0) {
        // Only the owner of a file may give it away; keeping ours is the best we can do.
    }
    if (::fsync(f.fd) != 0) return failed(errno);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return failed(errno);

    // 5. The switch itself, then make the rename durable.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) (void)::fsync(d.fd);
    return {};
}

std::expected<void, std::string> rewrite_file_in_place(const std::string& path, std::string_view content) {
    Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    if (!write_all(f.fd, content)) return std::unexpected(errno_text(errno));
    if (::ftruncate(f.fd, static_cast<off_t>(content.size())) != 0) return std::unexpected(errno_text(errno));
    if (::fsync(f.fd) != 0) return std::unexpected(errno_text(errno));
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace kestrix
