/*
 * Builds one fixed ScreenModel from constants, with no clock, random source or input, so every
 * call returns an equal but separate model that the caller can change freely. The parts agree with
 * one another: the quote's bid and ask are the first ladder prices, and each own quantity in the
 * ladder has its working order in the list. The render tests look for the literal texts and prices
 * that come from these values, so a change here usually needs the same change in their
 * expectations.
 */
#pragma once
// A busy trading screen for the render tests and the frame benchmark: a 25-level ladder each side with an
// own order on each side, a 40-print tape, positions, working orders and the built-in six hotkeys.

#include <string>

#include <fmt/format.h>

#include "tui/screen/model.hpp"

namespace kestrix::tui::testing {

inline ScreenModel sample_model() {
    ScreenModel m;
    m.status = StatusLine{.broker = "IBKR", .account_id = "DU1234567", .live = true,
                          .connection = ConnectionState::Live, .connection_since_ms = 65'000,
                          .last_event_age_ms = 200, .quote_age_ms = 150, .buying_power = 25'000.0,
                          .day_pnl = -12.5, .armed = false, .ny_time = "09:31:07"};
    // The change fits the last price: 189.36 - 1.23 gives a previous close of 188.13, and 1.23 /
    // 188.13 is 0.65 percent.
    m.quote = QuoteLine{.symbol = "AAPL", .bid = 189.35, .bid_size = 300, .ask = 189.37, .ask_size = 200,
                        .last = 189.36, .volume = 1'250'000, .change = 1.23, .change_percent = 0.65};
    const char* makers[] = {"NSDQ", "ARCA", "EDGX", "BATS"};
    // Best price first on both sides: bids fall from 189.35 to 189.11, asks rise from 189.37 to
    // 189.61.
    for (int i = 0; i < 25; ++i) {
        m.bids.push_back(LadderRow{.price = 189.35 - 0.01 * i, .size = 100.0 * (i + 1), .market_maker = makers[i % 4],
                                   .own_quantity = std::nullopt});
        m.asks.push_back(LadderRow{.price = 189.37 + 0.01 * i, .size = 100.0 * (i + 2), .market_maker = makers[(i + 1) % 4],
                                   .own_quantity = std::nullopt});
    }
    // Index 2 is 189.35 - 0.02, and index 4 below is 189.37 + 0.04; both must stay equal to the
    // prices in m.orders.
    m.bids[2].own_quantity = 100;  // BUY 100 LMT 189.33
    m.asks[4].own_quantity = 50;   // SELL 50 LMT 189.41
    // Newest first, from 09:31:59 down to 09:31:20, so every print has its own time.
    for (int i = 0; i < 40; ++i) {
        const PrintSide side = i % 3 == 0 ? PrintSide::AtAsk : i % 3 == 1 ? PrintSide::AtBid : PrintSide::Between;
        m.tape.push_back(TapeRow{.time = fmt::format("09:31:{:02}", 59 - i), .price = 189.30 + 0.01 * (i % 9),
                                 .size = 100.0 + i, .side = side});
    }
    // Profit is quantity times (last - average cost): 100 * 1.36 = 136, and for the short position
    // -20 * 1.5 = -30.
    m.positions = {PositionRow{.symbol = "AAPL", .quantity = 100, .average_cost = 188.0, .last = 189.36,
                               .unrealized_pnl = 136.0},
                   PositionRow{.symbol = "MSFT", .quantity = -20, .average_cost = 410.5, .last = 412.0,
                               .unrealized_pnl = -30.0}};
    m.orders = {OrderRow{.order_id = "1001", .symbol = "AAPL", .side = "BUY", .quantity = 100, .filled = 0,
                         .type = "LMT", .price = 189.33, .time_in_force = "DAY", .status = "Working"},
                OrderRow{.order_id = "1002", .symbol = "AAPL", .side = "SELL", .quantity = 50, .filled = 0,
                         .type = "LMT", .price = 189.41, .time_in_force = "DAY", .status = "Working"}};
    // An index into m.orders, so this selects the BUY order 1001.
    m.selected_order = 0;
    m.message = MessageLine{.text = "Filled BUY 100 AAPL at 189.36", .kind = MessageKind::Fill};
    m.hotkeys = {HotkeyEntry{.key = "Shift+!", .preview = "BUY 100 AAPL LMT 189.37 DAY", .refused = false},
                 HotkeyEntry{.key = "Shift+@", .preview = "BUY 500 AAPL LMT 189.37 DAY", .refused = false},
                 HotkeyEntry{.key = "Alt+1", .preview = "SELL 1 AAPL LMT 189.35 DAY", .refused = false},
                 HotkeyEntry{.key = "Alt+2", .preview = "SELL 100 AAPL LMT 189.35 DAY", .refused = false},
                 HotkeyEntry{.key = "Shift+C", .preview = "SELL 100 AAPL MKT DAY", .refused = false},
                 HotkeyEntry{.key = "Shift+H", .preview = "no position to halve", .refused = true}};
    return m;
}

}  // namespace kestrix::tui::testing
