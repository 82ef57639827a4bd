#pragma once
// The decoders of the incoming messages, one per message id (see messages.hpp for the table that names
// them). Each reads the fields after the message id through a MessageReader, which keeps the first failure.

#include "core/ibkr/tws/records.hpp"
#include "core/ibkr/tws/wire.hpp"

namespace kestrix::ibkr::tws::decoders {

Incoming decode_notice(MessageReader& r);
Incoming decode_next_valid_id(MessageReader& r);
Incoming decode_managed_accounts(MessageReader& r);
Incoming decode_account_summary(MessageReader& r);
Incoming decode_account_summary_end(MessageReader& r);
Incoming decode_position(MessageReader& r);
Incoming decode_order_status(MessageReader& r);
Incoming decode_execution(MessageReader& r);
Incoming decode_commission_report(MessageReader& r);
Incoming decode_pnl(MessageReader& r);
Incoming decode_symbol_samples(MessageReader& r);
Incoming decode_contract_data(MessageReader& r);
Incoming decode_contract_data_end(MessageReader& r);
Incoming decode_tick_price(MessageReader& r);
Incoming decode_tick_size(MessageReader& r);
Incoming decode_tick_string(MessageReader& r);
Incoming decode_tick_snapshot_end(MessageReader& r);
Incoming decode_tick_generic(MessageReader& r);
Incoming decode_update_mkt_depth(MessageReader& r);
Incoming decode_update_mkt_depth_l2(MessageReader& r);
Incoming decode_tick_by_tick(MessageReader& r);
Incoming decode_market_data_type(MessageReader& r);
Incoming decode_open_order(MessageReader& r);
Incoming decode_open_order_end(MessageReader& r);
Incoming decode_position_end(MessageReader& r);

// The contract part of openOrder, execDetails and position: conId through localSymbol, then tradingClass
// (which position messages before version 2 lack).
void read_contract(MessageReader& r, Contract& c, bool with_trading_class = true);

}  // namespace kestrix::ibkr::tws::decoders
