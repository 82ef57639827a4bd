#pragma once
// What an error / notice message (incoming id 4) means, by its code and id.

#include <string>

#include "core/util/error.hpp"
#include "core/ibkr/tws/records.hpp"

namespace kestrix::ibkr::tws {

// The code TWS answers a contract request with when it knows no such contract.
inline constexpr int kNoSecurityDefinition = 200;

enum class NoticeKind {
    Information,       // farm status, warnings 2100-2169, market-data notices, 399, 404: nothing fails
    Connectivity,      // 1100, 1101, 1102: TWS's own link to its servers went down or came back
    ConnectionFatal,   // 1300, 326, and the locally generated 502-509 if they arrive on the wire
    RequestFailed,     // 200, 320-322, 100 and any other code naming an active request id
    OrderRejected,     // 201, 103, 110, 434, 435, 10243: the order failed (final)
    OrderCancelled,    // 202: the cancel is confirmed
    CancelFailed,      // 135, 10147 (order not found), 161, 10148 (order already final)
    OrderEvent,        // any other code naming an order id
};

// Classifies `code`. `names_request` tells whether the message's id is an active request id of this
// connection (only then does an unlisted code fail a request); id -1 makes unlisted codes information.
NoticeKind classify_notice(int code, int id, bool names_request);

// Whether the code reports a change of TWS's own connectivity: 1100, 1101, 1102 and 2110.
bool is_connectivity_notice(int code);

// Whether a notice naming a market data request ends it (a failure), given the market data type in force
// when the request was sent: the "not subscribed" and limit codes do, information such as 10167 ("displaying
// delayed market data"), 10090, 10091, 300 and the 2100-2169 warnings does not. 10089 ends a request sent
// with live data in force (1 or 2) only: with delayed data in force, delayed ticks follow it.
bool ends_market_data(int code, int data_type);

// Whether a notice naming a depth or tick-by-tick request ends it (a failure: limits 309 and 10190, no
// subscription, no such contract, 316 "halted", ...). Information does not: 317 (the depth stream was reset
// and rebuilds its book with inserts), 10090, 10091 and the 2100-2169 warnings.
bool ends_live_stream(int code);

// Whether a live market data request that failed with this notice can be answered with delayed data: 354
// unless it says delayed data is not available, 10089, 10168 and 10186.
bool delayed_data_may_answer(const Notice& notice);

// The failure text of a notice: "TWS error {code}: {message}".
std::string notice_text(const Notice& notice);
// The failure a notice stands for: its text, with the notice's code as the broker code.
Error notice_error(const Notice& notice);

}  // namespace kestrix::ibkr::tws
