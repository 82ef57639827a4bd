/*
 * Sorts TWS notices by code into what they mean for the connection, a request or an order, and
 * turns a notice into an Error. The functions keep no state and judge separately, so one code can
 * get different answers: 354 is Information to classify_notice yet ends a market data request.
 */
#include "core/ibkr/tws/codes.hpp"

#include <fmt/format.h>

namespace kestrix::ibkr::tws {

// The first match wins: the codes in the first switch ignore id and names_request.
NoticeKind classify_notice(int code, int id, bool names_request) {
    switch (code) {
        case 1100: case 1101: case 1102:
            return NoticeKind::Connectivity;
        case 1300: case 326: case 502: case 503: case 504: case 507: case 509:
            return NoticeKind::ConnectionFatal;
        case 10089: case 10090: case 10167: case 10186: case 354: case 399: case 404:
            return NoticeKind::Information;
        case 202:
            return NoticeKind::OrderCancelled;
        case 135: case 161: case 10147: case 10148:
            return NoticeKind::CancelFailed;
        default:
            break;
    }
    // Tested before names_request, so a code such as 2104 does not fail the request it names.
    if (code >= 2100 && code <= 2169) return NoticeKind::Information;
    if (names_request) return NoticeKind::RequestFailed;
    switch (code) {
        case 201: case 103: case 110: case 434: case 435: case 10243:
            return NoticeKind::OrderRejected;
        case 200: case 320: case 321: case 322: case 100:
            // Request failures whose request is no longer active (or an order id, for 100).
            return id == -1 ? NoticeKind::Information : NoticeKind::OrderEvent;
        default:
            break;
    }
    if (id == -1) return NoticeKind::Information;
    return NoticeKind::OrderEvent;
}

// Covers 2110 too, which classify_notice reports as Information.
bool is_connectivity_notice(int code) {
    return code == 1100 || code == 1101 || code == 1102 || code == 2110;
}

bool ends_market_data(int code, int data_type) {
    switch (code) {
        case 10167: case 10090: case 10091: case 300:
            return false;
        case 10089:
            // Under types 3 and 4 the request stays open.
            return data_type == 1 || data_type == 2;
        default:
            return code < 2100 || code > 2169;
    }
}

// Takes no data type, so 10089 ends the stream whatever type is in force.
bool ends_live_stream(int code) {
    if (code == 317 || code == 10090 || code == 10091) return false;
    return code < 2100 || code > 2169;
}

bool delayed_data_may_answer(const Notice& notice) {
    switch (notice.code) {
        case 10089: case 10168: case 10186:
            return true;
        case 354:
            // The first letter is left out so that "Delayed" and "delayed" both match.
            return notice.message.find("elayed market data is not available") == std::string::npos;
        default:
            return false;
    }
}

std::string notice_text(const Notice& notice) {
    return fmt::format("TWS error {}: {}", notice.code, notice.message);
}

Error notice_error(const Notice& notice) { return Error::io(notice_text(notice)).with_broker_code(notice.code); }

}  // namespace kestrix::ibkr::tws
