// The order-history export as a whole process, for timing against `cat` writing the same bytes: generates
// the benchmark's orders, sorts them by time key and writes them to standard output as order-history does
// (through a 64 KB buffer of its own and write(2), like the program's standard output).
//   export_orders csv|json|table|none [ORDERS]    (default 100000; `none` generates and sorts only)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>

#include "bench/history_orders.hpp"
#include "cli/history_export.hpp"
#include "cli/process_end.hpp"

namespace {

// Standard output through one 64 KB buffer; a failed write ends the program with status 1.
class WriteBuffer : public std::streambuf {
public:
    WriteBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int_type overflow(int_type c) override {
        flush_out();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        flush_out();
        return 0;
    }

private:
    void flush_out() {
        for (const char* p = pbase(); p < pptr();) {
            const ssize_t n = ::write(STDOUT_FILENO, p, static_cast<std::size_t>(pptr() - p));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                std::fprintf(stderr, "write: %s\n", std::strerror(errno));
                std::_Exit(1);
            }
            p += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
    }
    char buffer_[64 * 1024];
};

}  // namespace

int main(int argc, char** argv) {
    const std::string_view form = argc > 1 ? argv[1] : "";
    if (form != "csv" && form != "json" && form != "table" && form != "none") {
        std::fprintf(stderr, "usage: export_orders csv|json|table|none [ORDERS]\n");
        return 2;
    }
    const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
    // The program's one-shot run: its orders are left to the end of the process (see cli/process_end.hpp).
    kestrix::cli::end_process_after_command();
    auto orders = kestrix::bench::make_orders(n);
    const auto sorted = kestrix::cli::sorted_by_time_key(orders);
    static WriteBuffer buffer;
    std::ostream out(&buffer);
    int status = 0;
    if (form == "csv") kestrix::cli::write_orders_csv(sorted, out);
    if (form == "table") kestrix::cli::write_orders_table(sorted, out);
    if (form == "json" && !kestrix::cli::write_orders_json(sorted, out)) status = 1;
    kestrix::cli::keep_until_exit(std::move(orders));
    out.flush();
    return status;
}
