// The trading terminal's frame cost: a 200x60 screen with a 25-level ladder each side and a 40-print tape,
// drawn into a pipe. Reports CPU time per frame (p50/p99 of the drawing thread's own CPU time) and the
// bytes written per frame, for a full redraw, a frame where about a tenth of the cells change, and an
// unchanged frame. The written bytes are fed to a terminal emulator outside the timed part, which also
// counts how many cells the change touched.
//
//   bench_tui_frame [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <clocale>
#include <vector>

#include "tests/unit/tui/screen/rendered_screen.hpp"
#include "tests/unit/tui/screen/sample_model.hpp"

namespace {

using kestrix::tui::ScreenModel;
using kestrix::tui::ScreenSize;
using kestrix::tui::TapeRow;
using kestrix::tui::testing::RenderedScreen;
using kestrix::tui::testing::VirtualTerminal;

constexpr ScreenSize kSize{200, 60};

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The next moment of a busy market: a new print on the tape (every row moves down one), the size of
// every ladder level, a new best bid, the best ask taken, the quote, the position's P&L and the status line.
ScreenModel next(const ScreenModel& m, int step) {
    ScreenModel n = m;
    std::rotate(n.tape.rbegin(), n.tape.rbegin() + 1, n.tape.rend());  // each print one row down
    n.tape.front() = TapeRow{.time = "09:32:00", .price = 189.30 + 0.01 * (step % 7), .size = 100.0 + step % 50,
                             .side = kestrix::tui::PrintSide::AtAsk};
    // A new best bid: every bid level moves down a row.
    std::rotate(n.bids.rbegin(), n.bids.rbegin() + 1, n.bids.rend());
    n.bids.front().price = n.bids[1].price + 0.01;
    n.bids.front().market_maker = step % 2 ? "EDGX" : "NSDQ";
    // The best ask taken: every ask level moves up a row and a new one appears at the far end.
    std::rotate(n.asks.begin(), n.asks.begin() + 1, n.asks.end());
    n.asks.back().price = n.asks[n.asks.size() - 2].price + 0.01;
    for (std::size_t i = 0; i < n.bids.size(); ++i) n.bids[i].size += 100.0 * static_cast<double>(1 + (i + step) % 9);
    for (std::size_t i = 0; i < n.asks.size(); ++i) n.asks[i].size += 100.0 * static_cast<double>(1 + (i + step) % 7);
    n.quote.bid_size = *n.quote.bid_size + 100;
    n.quote.last = n.tape.front().price;
    n.quote.change = *n.quote.last - 188.13;
    n.positions[0].last = n.quote.last;
    n.positions[0].unrealized_pnl = (*n.quote.last - 188.0) * 100;
    n.status.day_pnl = *n.positions[0].unrealized_pnl - 150.0;
    n.quote.volume = *n.quote.volume + 100;
    n.status.last_event_age_ms = 100 + step % 5 * 100;
    n.status.quote_age_ms = 100 + step % 3 * 100;
    return n;
}

struct Cells {
    std::vector<VTermScreenCell> cells;
};
Cells snapshot(const VirtualTerminal& t) {
    Cells c;
    for (int r = 0; r < kSize.rows; ++r) {
        for (int col = 0; col < kSize.columns; ++col) c.cells.push_back(t.cell(r, col));
    }
    return c;
}
std::size_t differing(const Cells& a, const Cells& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.cells.size(); ++i) {
        const auto& x = a.cells[i];
        const auto& y = b.cells[i];
        if (x.chars[0] != y.chars[0] || x.attrs.bold != y.attrs.bold || x.attrs.reverse != y.attrs.reverse ||
            !vterm_color_is_equal(&x.fg, &y.fg) || !vterm_color_is_equal(&x.bg, &y.bg)) {
            ++n;
        }
    }
    return n;
}

void report(benchmark::State& st, std::vector<double>& cpu, double bytes) {
    std::sort(cpu.begin(), cpu.end());
    auto at = [&](double q) { return cpu.empty() ? 0.0 : cpu[std::min(cpu.size() - 1, static_cast<std::size_t>(q * static_cast<double>(cpu.size())))]; };
    st.counters["cpu_p50_us"] = at(0.50);
    st.counters["cpu_p99_us"] = at(0.99);
    st.counters["bytes_per_frame"] = bytes / static_cast<double>(std::max<std::size_t>(1, cpu.size()));
}

void BM_FullFrame(benchmark::State& st) {
    RenderedScreen s(kSize);
    const ScreenModel m = kestrix::tui::testing::sample_model();
    std::vector<double> cpu;
    double bytes = 0;
    for (auto _ : st) {
        s.screen().resize(kSize);  // forgets what is on screen: every cell is sent again
        const double t0 = thread_cpu_us();
        s.screen().draw(m);
        cpu.push_back(thread_cpu_us() - t0);
        bytes += static_cast<double>(s.flush());
    }
    report(st, cpu, bytes);
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMicrosecond);

void BM_TenthOfTheCellsChange(benchmark::State& st) {
    RenderedScreen s(kSize);
    std::vector<ScreenModel> frames = {kestrix::tui::testing::sample_model()};
    for (int i = 1; i < 64; ++i) frames.push_back(next(frames.back(), i));
    // How many cells one step changes, as the terminal shows them.
    s.draw(frames[0]);
    const Cells before = snapshot(s.terminal());
    s.draw(frames[1]);
    const double changed = static_cast<double>(differing(before, snapshot(s.terminal())));

    std::vector<double> cpu;
    double bytes = 0;
    std::size_t i = 1;
    for (auto _ : st) {
        i = i + 1 == frames.size() ? 1 : i + 1;  // frames[1..63] in turn, each a step from the one before
        if (i == 1) {
            s.screen().draw(frames[0]);  // the wrap-around is not a single step: untimed
            s.flush();
        }
        const double t0 = thread_cpu_us();
        s.screen().draw(frames[i]);
        cpu.push_back(thread_cpu_us() - t0);
        bytes += static_cast<double>(s.flush());
    }
    report(st, cpu, bytes);
    st.counters["cells_changed"] = changed;
    st.counters["cells_percent"] = 100.0 * changed / (kSize.columns * kSize.rows);
}
BENCHMARK(BM_TenthOfTheCellsChange)->Unit(benchmark::kMicrosecond);

void BM_NothingChanged(benchmark::State& st) {
    RenderedScreen s(kSize);
    const ScreenModel m = kestrix::tui::testing::sample_model();
    s.draw(m);
    std::vector<double> cpu;
    double bytes = 0;
    for (auto _ : st) {
        const ScreenModel same = m;  // an equal model built again, as each frame builds one
        const double t0 = thread_cpu_us();
        s.screen().draw(same);
        cpu.push_back(thread_cpu_us() - t0);
        bytes += static_cast<double>(s.flush());
    }
    report(st, cpu, bytes);
}
BENCHMARK(BM_NothingChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
