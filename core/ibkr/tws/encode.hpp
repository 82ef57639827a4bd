#pragma once
// Encoders of the outgoing messages at server version 178: each returns the payload (fields, each followed
// by NUL) without the length prefix, or Error::config when a text field cannot be sent.

#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"
#include "core/ibkr/tws/records.hpp"

namespace kestrix::ibkr::tws {

// The 4-byte greeting and the version frame "v100..178" (the one payload without a trailing NUL).
std::string encode_hello();

std::string encode_start_api(int client_id);                 // [71, 2, clientId, ""]
std::string encode_req_ids();                                // [8, 1, 1]
std::string encode_req_managed_accounts();                   // [17, 1]
Result<std::string> encode_req_account_summary(int req_id, std::string_view group,
                                               const std::vector<std::string>& tags);
std::string encode_cancel_account_summary(int req_id);       // [63, 1, reqId]
std::string encode_req_positions();                          // [61, 1]
std::string encode_cancel_positions();                       // [64, 1]
std::string encode_req_all_open_orders();                    // [16, 1]
Result<std::string> encode_req_pnl(int req_id, std::string_view account, std::string_view model_code);
std::string encode_cancel_pnl(int req_id);                   // [93, reqId]
std::string encode_req_market_data_type(int type);           // [59, 1, type]
// reqMktData of a contract with the default ticks; `snapshot` asks for one picture and tickSnapshotEnd.
Result<std::string> encode_req_mkt_data(int req_id, const Contract& contract, bool snapshot);
std::string encode_cancel_mkt_data(int req_id);              // [2, 2, reqId]
// reqMktDepth of `rows` rows per side; `smart_depth` asks for the aggregate SMART book (rows with the
// exchange that posted them) and needs the contract's exchange to be SMART.
Result<std::string> encode_req_mkt_depth(int req_id, const Contract& contract, int rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int req_id, bool smart_depth);  // [11, 1, reqId, isSmartDepth]
// reqTickByTickData of one tick type ("Last", "AllLast", "BidAsk", "MidPoint"), the stream only (no
// historical ticks first).
Result<std::string> encode_req_tick_by_tick(int req_id, const Contract& contract, std::string_view tick_type);
std::string encode_cancel_tick_by_tick(int req_id);          // [98, reqId]
// The 114 fields of a plain MKT / LMT order (a what-if order when order.what_if); refuses anything else (see Client::place_order).
Result<std::string> encode_place_order(int order_id, const Contract& contract, const OrderRequest& order);
std::string encode_cancel_order(int order_id);               // [4, 1, orderId, ""]
Result<std::string> encode_req_matching_symbols(int req_id, std::string_view pattern);
Result<std::string> encode_req_contract_details(int req_id, const Contract& contract);

}  // namespace kestrix::ibkr::tws
