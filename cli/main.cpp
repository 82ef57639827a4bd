// kestrix-cli: parse, load the configuration, connect, run one command, check the output, exit.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

#include <fmt/format.h>

#include "cli/app.hpp"
#include "cli/interrupt.hpp"

namespace {

// Standard output through a buffer of our own, so a failed write is known with its reason (stdio forgets
// the errno once it has dropped the buffer). After the first failure the rest of the output is dropped and
// the failure is reported when the command has run. A reader that closed the pipe early (`| head`) ends
// the program the way shell tools end, at once, by SIGPIPE and without a word: when whoever started us left
// SIGPIPE ignored, the write fails with EPIPE instead and the same ending is taken.
class StdoutBuffer : public std::streambuf {
public:
    StdoutBuffer() : line_buffered_(::isatty(STDOUT_FILENO) == 1) { setp(buffer_, buffer_ + sizeof buffer_); }
    StdoutBuffer(const StdoutBuffer&) = delete;
    StdoutBuffer& operator=(const StdoutBuffer&) = delete;

    // The errno of the first failed write, 0 when every write succeeded.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (write_out() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // On a terminal each line is shown as it is complete, as stdio does.
    std::streamsize xsputn(const char_type* s, std::streamsize n) override {
        std::streamsize put = std::streambuf::xsputn(s, n);
        if (line_buffered_ && traits_type::find(s, static_cast<std::size_t>(n), '\n') != nullptr) write_out();
        return put;
    }

    int sync() override { return write_out(); }

private:
    int write_out() {
        const char* p = pbase();
        const char* end = pptr();
        setp(buffer_, buffer_ + sizeof buffer_);
        while (error_ == 0 && !abandoned_ && p < end) {
            ssize_t n = ::write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
            if (n >= 0) {
                p += n;
            } else if (errno != EINTR) {
                error_ = errno;
            } else if (kestrix::cli::InterruptScope::requested()) {
                // Told to stop while the reader takes nothing (a suspended pager): the rest is dropped, so
                // the command can end and clean up instead of waiting on the reader for ever.
                abandoned_ = true;
            }
        }
        if (error_ == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
            std::_Exit(128 + SIGPIPE);
        }
        return error_ == 0 ? 0 : -1;
    }

    char buffer_[64 * 1024];
    bool line_buffered_;
    int error_ = 0;
    bool abandoned_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    static StdoutBuffer out_buffer;
    std::ostream out(&out_buffer);
    int status = kestrix::cli::run_program(argc, argv, {out, std::cerr});
    out.flush();
    if (out_buffer.error() != 0) {
        std::cerr << fmt::format("Failed to write output: {}\n", std::strerror(out_buffer.error()));
        status = 1;
    }
    std::cerr.flush();
    return status;
}
