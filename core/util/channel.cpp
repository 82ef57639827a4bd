#include "core/util/channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrix::channel_detail {

ReadySignal::~ReadySignal() { close(); }

Status ReadySignal::open() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(Error::io(std::string("Failed to create the event descriptor: ") + std::strerror(errno)));
    fd_ = fd;
    raised_ = false;
    return {};
}

void ReadySignal::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    raised_ = false;
}

// An eventfd is readable while its counter is not zero: writing 1 raises it, one read takes it back to zero.
// Neither can block (the counter is 0 or 1 and the descriptor is non-blocking); EINTR is retried.
void ReadySignal::change(bool ready) {
    std::uint64_t value = 1;
    ssize_t n;
    do {
        n = ready ? ::write(fd_, &value, sizeof value) : ::read(fd_, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    raised_ = ready;
}

}  // namespace kestrix::channel_detail
