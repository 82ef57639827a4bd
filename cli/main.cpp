// kestrix-cli: parse, load the configuration, connect, run one command, check the output, exit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>

#include "cli/app.hpp"
#include "cli/command_line.hpp"
#include "cli/interrupt.hpp"

namespace {

// Writes [p, end) to standard output. Returns 0 when it was written, else the errno of the write that failed.
// An interrupted write is tried again, unless the command was told to stop meanwhile (a suspended pager takes
// nothing): then the rest is dropped and `abandoned` set, so the command can end and clean up instead of
// waiting on the reader for ever.
int write_stdout(const char* p, const char* end, bool& abandoned) {
    while (!abandoned && p < end) {
        ssize_t n = ::write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
        if (n >= 0) {
            p += n;
        } else if (errno != EINTR) {
            return errno;
        } else if (kestrix::cli::InterruptScope::requested()) {
            abandoned = true;
        }
    }
    return 0;
}

// A reader that closed the pipe early (`| head`) ends the program the way shell tools end, at once, by
// SIGPIPE and without a word: when whoever started us left SIGPIPE ignored, the write fails with EPIPE
// instead and the same ending is taken.
[[noreturn]] void end_by_broken_pipe() {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

// "Failed to write output: REASON" on standard error, written directly: it is also written before the C++
// runtime's streams exist (see answer_version_alone).
void report_write_failure(int error) {
    constexpr std::string_view prefix = "Failed to write output: ";
    char line[256];
    std::string_view reason = std::strerror(error);
    reason = reason.substr(0, sizeof line - prefix.size() - 1);
    char* at = std::copy(prefix.begin(), prefix.end(), line);
    at = std::copy(reason.begin(), reason.end(), at);
    *at++ = '\n';
    for (const char* p = line; p < at;) {
        ssize_t n = ::write(STDERR_FILENO, p, static_cast<std::size_t>(at - p));
        if (n >= 0) p += n;
        else if (errno != EINTR) break;
    }
}

// `--version` (or `-V`) alone is answered before any initialiser of the program or of libc has run: the C++
// runtime's standard streams with the classic locale, the parser library's validators, the exception pool and
// the lazy binding of what they call were a quarter of the instructions the process ran. Only libc
// is called here (its initialisers have not run, but the loader has set it up: its functions work, as they
// do for the sanitizers' runtimes, which start at the same point). The line, the exit status and a failed
// write's message and status are those of main's path; with other words on the line the parser answers.
void answer_version_alone(int argc, char** argv, char** /*envp*/) {
    if (!kestrix::cli::asks_version_alone(argc, argv)) return;
    const auto& line = kestrix::cli::version_line;
    bool abandoned = false;
    int error = write_stdout(line.data(), line.data() + line.size(), abandoned);
    if (error == EPIPE) end_by_broken_pipe();
    if (error != 0) report_write_failure(error);
    ::_exit(error == 0 ? 0 : 1);
}

// The functions of .preinit_array run before every initialiser, the shared objects' included; the loader
// passes them the program's arguments as it passes them to main.
[[gnu::used, gnu::section(".preinit_array")]] void (*const answer_version_early)(int, char**, char**) =
    answer_version_alone;

// Standard output through a buffer of our own, so a failed write is known with its reason (stdio forgets
// the errno once it has dropped the buffer). After the first failure the rest of the output is dropped and
// the failure is reported when the command has run; a closed pipe ends the program (end_by_broken_pipe).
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
        if (error_ == 0) error_ = write_stdout(p, end, abandoned_);
        if (error_ == EPIPE) end_by_broken_pipe();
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
    std::cerr.flush();
    if (out_buffer.error() != 0) {
        report_write_failure(out_buffer.error());
        status = 1;
    }
    return status;
}
