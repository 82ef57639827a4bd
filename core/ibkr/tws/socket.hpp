#pragma once
// The TCP transport of the TWS client: connect with a deadline, reads with a deadline or blocking, whole
// writes. Internal to the client.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrix::ibkr::tws::detail {

// A connected socket file descriptor; closing is the owner's business.
Result<int> tcp_connect(std::string_view host, std::string_view port, std::chrono::milliseconds timeout);

enum class ReadOutcome { Data, Closed, TimedOut, Failed };

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Failed;
    std::size_t bytes = 0;
    int error = 0;   // errno for Failed
};

// Reads what is available into buf (at most len bytes). A negative timeout blocks without limit.
ReadResult read_some(int fd, char* buf, std::size_t len, std::chrono::milliseconds timeout);

// Writes all of data (never raising SIGPIPE); the errno on failure.
int write_all(int fd, std::string_view data);

std::string system_error_text(int error);

}  // namespace kestrix::ibkr::tws::detail
