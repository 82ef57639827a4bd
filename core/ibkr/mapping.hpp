#pragma once
// Turning what TWS reports into the broker-neutral records. Pure functions: no client, no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker.hpp"
#include "core/ibkr/tws/records.hpp"
#include "core/domain/types.hpp"

namespace kestrix::ibkr {

// An account code as an Account: id and accountCode are the code, currency "USD", and paperMoney true
// exactly when the code begins with "DU" (TWS's paper-trading accounts).
Account account_from_ibkr(std::string_view code);

// True for the codes of paper-trading accounts (prefix "DU", case-sensitive).
bool is_paper_account_code(std::string_view code);

// The normalised status word: ApiPending/PendingSubmit/PreSubmitted -> PENDING, Submitted -> WORKING,
// Filled -> FILLED, Cancelled/ApiCancelled -> CANCELLED, Inactive -> REJECTED; any other word upper-cased
// (PendingCancel -> PENDINGCANCEL). Comparisons are exact and case-sensitive.
std::string normalize_order_status(std::string_view status);

// An open-order record as an Order, with the latest order-status record of the same order when one is
// known: the status record then decides status, fill figures and the average price.
Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status = nullptr);

// A TWS order id as text: plain decimal, "-" for negative ids.
std::string order_id_text(int order_id);

// The word shown for a TWS security-type code: STK -> Stock, OPT -> Option, ...; an unknown code X gives
// Other("X").
std::string security_type_word(std::string_view sec_type);

// One matching-symbols answer as a suggestion. The routing exchange is normally empty in these answers,
// so `exchange` is normally absent (the primary exchange is deliberately not used).
SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);

// The first contract details of an answer as an Instrument.
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// One position row as a Position of `account_id`.
Position position_from_ibkr(const tws::PositionRow& row, const std::string& account_id);

// The account-summary tags requested at connect and for every P&L update, in their order (30 tags; the last
// one, "$LEDGER:ALL", brings the per-currency ledger rows such as UnrealizedPnL and RealizedPnL).
const std::vector<std::string>& account_summary_tags();

// Folds one market data item into a quote: bid, ask and last prices (live 1, 2, 4; delayed 66, 67, 68) with
// the sizes their tickPrice carries, the sizes (0, 3, 5; 69, 70, 71), the volume (8; 74, sent in lots of 100
// shares and kept in shares), the last trade time (45; 88, Unix seconds) and the previous day's close (9;
// 75). A price of -1, 0 or DBL_MAX,
// a negative size and an unreadable time are no value and leave the field as it was. The quote is delayed
// once a marketDataType of 3 or 4 or a delayed tick type arrives. Other items change nothing.
void apply_market_data(QuoteSnapshot& quote, const tws::MarketDataItem& item);

// Whether a what-if answer carries its figures: an initial margin change that is a number below DBL_MAX
// (TWS may first send one with every figure unset).
bool what_if_complete(const tws::OrderState& state);

// The what-if figures on one line: "margin change: initial +1500.00 (after 31500.00), maintenance +1200.00
// (after 27200.00); equity with loan change -1.00 (after 99999.00); commission 1.00 USD" (a range
// "1.00-2.50 USD" when only bounds are known, "not available" without any), then "; warning: {text}" when
// TWS gave a warning (`warning`, which may come from an earlier answer). Unset figures print as "-".
std::string what_if_text(const tws::OrderState& state, std::string_view warning);

}  // namespace kestrix::ibkr
