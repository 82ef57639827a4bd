/*
 * Maps the id of an incoming message to its name, its decoder and the positions of the fields that
 * can be read without decoding. The table is built at compile time, and incoming_message finds
 * entries in it by binary search, so its order is part of its correctness. Entries that leave out
 * the trailing values keep the defaults, -1 and nullptr, meaning there is no such field.
 */
#include "core/ibkr/tws/messages.hpp"

#include <algorithm>
#include <array>

#include "core/ibkr/tws/decoders.hpp"

namespace kestrix::ibkr::tws {

namespace {

using namespace decoders;

// Sorted by id. Request ids sit after the version field, except where the message has none (pnl,
// symbolSamples, contractData). The identifying fields are the ones a dropped-message line may show.
constexpr std::array kIncoming{
    IncomingMessage{In::TickPrice, "tickPrice", decode_tick_price, 2},
    IncomingMessage{In::TickSize, "tickSize", decode_tick_size, 2},
    IncomingMessage{In::OrderStatus, "orderStatus", decode_order_status, -1, "order id", 1},
    IncomingMessage{In::Error, "error", decode_notice},
    IncomingMessage{In::OpenOrder, "openOrder", decode_open_order, -1, "order id", 1},
    IncomingMessage{In::NextValidId, "nextValidId", decode_next_valid_id},
    IncomingMessage{In::ContractData, "contractData", decode_contract_data, 1},
    IncomingMessage{In::ExecDetails, "execDetails", decode_execution, -1, "order id", 2},
    IncomingMessage{In::UpdateMktDepth, "updateMktDepth", decode_update_mkt_depth, 2},
    IncomingMessage{In::UpdateMktDepthL2, "updateMktDepthL2", decode_update_mkt_depth_l2, 2},
    IncomingMessage{In::ManagedAccounts, "managedAccounts", decode_managed_accounts},
    IncomingMessage{In::TickGeneric, "tickGeneric", decode_tick_generic, 2},
    IncomingMessage{In::TickString, "tickString", decode_tick_string, 2},
    IncomingMessage{In::ContractDataEnd, "contractDataEnd", decode_contract_data_end, 2},
    IncomingMessage{In::OpenOrderEnd, "openOrderEnd", decode_open_order_end},
    IncomingMessage{In::TickSnapshotEnd, "tickSnapshotEnd", decode_tick_snapshot_end, 2},
    IncomingMessage{In::MarketDataType, "marketDataType", decode_market_data_type, 2},
    IncomingMessage{In::CommissionReport, "commissionReport", decode_commission_report},
    IncomingMessage{In::Position, "position", decode_position, -1, "contract id", 3},
    IncomingMessage{In::PositionEnd, "positionEnd", decode_position_end},
    IncomingMessage{In::AccountSummary, "accountSummary", decode_account_summary, 2},
    IncomingMessage{In::AccountSummaryEnd, "accountSummaryEnd", decode_account_summary_end, 2},
    IncomingMessage{In::SymbolSamples, "symbolSamples", decode_symbol_samples, 1},
    IncomingMessage{In::Pnl, "pnl", decode_pnl, 1},
    IncomingMessage{In::TickByTick, "tickByTick", decode_tick_by_tick, 1},
};

// Stops the build when an entry is added out of order, since the binary search could then miss ids
// that are present. The order is that of the numeric values, not of the enum's declaration:
// ExecDetails (11) stands before UpdateMktDepth (12) here. Equal ids would pass this check, and
// the lookup would return the first of them.
static_assert(std::ranges::is_sorted(kIncoming, {}, &IncomingMessage::id));

}  // namespace

// The pointer refers to the constant table itself, so it stays valid for the whole run and the
// caller frees nothing.
const IncomingMessage* incoming_message(int id) {
    auto it = std::ranges::lower_bound(kIncoming, static_cast<In>(id), {}, &IncomingMessage::id);
    // lower_bound gives the first entry not below the id, which need not be a match: 14 lands on
    // ManagedAccounts (15) and yields nullptr. An id above 99 lands on end(), so that test must
    // come before the dereference.
    return it != kIncoming.end() && it->id == static_cast<In>(id) ? &*it : nullptr;
}

}  // namespace kestrix::ibkr::tws
