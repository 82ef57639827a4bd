#pragma once
// What an error / notice message (incoming id 4) means, by its code and id.

#include <string>

#include "core/error.hpp"
#include "core/ibkr/tws/records.hpp"

namespace kestrix::ibkr::tws {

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

// The failure text of a notice: "TWS error {code}: {message}".
std::string notice_text(const Notice& notice);
Error notice_error(const Notice& notice);

}  // namespace kestrix::ibkr::tws
