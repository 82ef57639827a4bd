#pragma once
// The records the TWS API client exchanges with its callers: contracts, orders, and one struct per decoded
// incoming message. Field names follow the protocol's names in snake_case.
//
// Number conventions of the decoded records:
// - int / long fields: an empty field reads as 0.
// - "unset-capable" doubles and every decimal quantity are std::optional: empty text, and the "no value"
//   spellings (DBL_MAX and above, INT_MAX / LLONG_MAX for decimals) read as nullopt.
// - plain doubles: an empty field reads as 0; other values are kept as sent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrix::ibkr::tws {

struct Contract {
    int con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date_or_contract_month;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    std::string sec_id_type;
    std::string sec_id;
    // Filled only by matching-symbol answers (the company name) — contract details carry it as long_name.
    std::string description;
    std::string issuer_id;

    // A stock routed through SMART in US dollars: the contract the trading operations use.
    static Contract stock(std::string symbol) {
        Contract c;
        c.symbol = std::move(symbol);
        c.sec_type = "STK";
        c.exchange = "SMART";
        c.currency = "USD";
        return c;
    }
};

// What place_order sends for a plain, immediately transmitted order. Only "MKT" and "LMT" are accepted.
struct OrderRequest {
    std::string action;                  // "BUY" or "SELL"
    double total_quantity = 0;           // may be fractional; written as plain decimal text
    std::string order_type;              // "MKT" or "LMT"
    std::optional<double> lmt_price;     // required for "LMT", ignored for "MKT"
    std::string tif = "DAY";             // "DAY", "GTC", "IOC", ...
    std::string account;                 // empty lets TWS pick (fails with several accounts: error 435)
    bool what_if = false;                // TWS only checks the order and answers with margin figures
};

// The order as TWS describes it in openOrder.
struct Order {
    int order_id = 0;
    std::string action;
    std::optional<double> total_quantity;
    std::string order_type;
    std::optional<double> lmt_price;     // TWS sends 0 for orders without a limit price (MKT)
    std::optional<double> aux_price;
    std::string tif;
    std::string oca_group;
    std::string account;
    std::string open_close;
    int origin = 0;
    std::string order_ref;
    int client_id = 0;
    std::int64_t perm_id = 0;
    bool outside_rth = false;
    bool hidden = false;
    double discretionary_amt = 0;
    std::string good_after_time;
    std::string good_till_date;
    std::string fa_group;
    std::string fa_method;
    std::string fa_percentage;
    std::string model_code;
    std::string rule80a;
    std::optional<double> percent_offset;
    std::optional<int> display_size;
    bool block_order = false;
    bool sweep_to_fill = false;
    bool all_or_none = false;
    std::optional<int> min_qty;
    int oca_type = 0;
    int parent_id = 0;
    int trigger_method = 0;
    std::string delta_neutral_order_type;
    std::optional<double> trail_stop_price;
    std::optional<double> trailing_percent;
    std::string clearing_account;
    std::string clearing_intent;
    bool not_held = false;
    std::string algo_strategy;
    std::vector<std::pair<std::string, std::string>> algo_params;
    bool what_if = false;
    int conditions_count = 0;
    std::string adjusted_order_type;
    std::optional<double> cash_qty;
};

struct OrderState {
    std::string status;                  // "PreSubmitted", "Submitted", "Filled", ...
    std::string init_margin_before;
    std::string maint_margin_before;
    std::string equity_with_loan_before;
    std::string init_margin_change;
    std::string maint_margin_change;
    std::string equity_with_loan_change;
    std::string init_margin_after;
    std::string maint_margin_after;
    std::string equity_with_loan_after;
    std::optional<double> commission;
    std::optional<double> min_commission;
    std::optional<double> max_commission;
    std::string commission_currency;
    std::string warning_text;
};

// ---- Incoming messages ----

// Error / notice (id 4). `id` is -1, a request id or an order id.
struct Notice {
    int id = -1;
    int code = 0;
    std::string message;                 // \uXXXX escapes decoded
    std::string advanced_order_reject_json;
};

struct NextValidId { int order_id = 0; };
struct ManagedAccounts { std::vector<std::string> accounts; };  // in TWS's order, empty items dropped

struct AccountSummaryRow {
    int req_id = 0;
    std::string account;
    std::string tag;
    std::string value;                   // usually a number, sometimes text (AccountType)
    std::string currency;
};
struct AccountSummaryEnd { int req_id = 0; };

struct PositionRow {
    std::string account;
    Contract contract;
    std::optional<double> position;      // negative for short positions
    double avg_cost = 0;
};
struct PositionEnd {};

struct OpenOrder {
    Contract contract;
    Order order;                         // order.order_id is the routing id
    OrderState state;
};
struct OpenOrderEnd {};

struct OrderStatus {
    int order_id = 0;
    std::string status;
    std::optional<double> filled;
    std::optional<double> remaining;
    double avg_fill_price = 0;
    std::int64_t perm_id = 0;
    int parent_id = 0;
    double last_fill_price = 0;
    int client_id = 0;
    std::string why_held;
    double mkt_cap_price = 0;
};

struct Execution {
    int req_id = -1;
    int order_id = 0;
    Contract contract;
    std::string exec_id;
    std::string time;
    std::string acct_number;
    std::string exchange;
    std::string side;                    // "BOT" or "SLD"
    std::optional<double> shares;
    double price = 0;
    std::int64_t perm_id = 0;
    int client_id = 0;
    int liquidation = 0;
    std::optional<double> cum_qty;
    double avg_price = 0;
    std::string order_ref;
    std::string ev_rule;
    double ev_multiplier = 0;
    std::string model_code;
    int last_liquidity = 0;
    bool pending_price_revision = false;
};

struct CommissionReport {
    std::string exec_id;
    double commission = 0;
    std::string currency;
    std::optional<double> realized_pnl;  // nullopt when TWS sends its "not applicable" DBL_MAX
    std::optional<double> yield;
    int yield_redemption_date = 0;
};

// One P&L update. TWS sends DBL_MAX for a value it does not know yet: such values are nullopt.
struct PnlUpdate {
    int req_id = 0;
    std::optional<double> daily_pnl;
    std::optional<double> unrealized_pnl;
    std::optional<double> realized_pnl;
};

// One match of reqMatchingSymbols: contract has con_id, symbol, sec_type, primary_exchange, currency,
// description and issuer_id; its exchange stays empty.
struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivative_sec_types;
};
struct SymbolSamples {
    int req_id = 0;
    std::vector<ContractDescription> descriptions;
};

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    int price_magnifier = 0;
    int under_con_id = 0;
    std::string long_name;               // \uXXXX escapes decoded
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;           // sessions separated by ';'
    std::string liquid_hours;
    std::string ev_rule;
    double ev_multiplier = 0;
    std::vector<std::pair<std::string, std::string>> sec_id_list;
    int agg_group = 0;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string stock_type;
    std::optional<double> min_size;
    std::optional<double> size_increment;
    std::optional<double> suggested_size_increment;

    // trading_hours split on ';' with empty items dropped.
    std::vector<std::string> trading_hours_entries() const;
};
struct ContractData { int req_id = 0; ContractDetails details; };
struct ContractDataEnd { int req_id = 0; };

// Market data (reqMktData answers), routed by request id. Sizes are decimals: nullopt when unset.
struct MarketDataType { int req_id = 0; int type = 0; };  // 1 live, 2 frozen, 3 delayed, 4 delayed-frozen
struct TickPrice {
    int req_id = 0;
    int tick_type = 0;
    double price = 0;                    // -1 (and 0 for a stock) means no value
    std::optional<double> size;          // the size that goes with bid, ask and last prices
    int attr_mask = 0;
};
struct TickSize { int req_id = 0; int tick_type = 0; std::optional<double> size; };
struct TickString { int req_id = 0; int tick_type = 0; std::string value; };
struct TickGeneric { int req_id = 0; int tick_type = 0; double value = 0; };
struct TickSnapshotEnd { int req_id = 0; };

// One row operation of a market depth stream (updateMktDepth, or updateMktDepthL2 with its market maker).
struct MarketDepth {
    int req_id = 0;
    int position = 0;                    // row within the side, 0 = best price
    std::string market_maker;            // empty in updateMktDepth; with SMART depth, the exchange
    int operation = 0;                   // 0 insert, 1 update, 2 delete
    int side = 0;                        // 0 ask, 1 bid
    double price = 0;                    // meaningless for a delete
    std::optional<double> size;
    bool smart_depth = false;
};

// One tickByTick message. Trades (tick type 1 Last, 2 AllLast) fill price, size, attr_mask, exchange and
// special_conditions; the other types (3 BidAsk, 4 MidPoint) keep only their type and time here.
struct TickByTick {
    int req_id = 0;
    int tick_type = 0;
    std::int64_t time = 0;               // Unix seconds
    double price = 0;
    std::optional<double> size;
    int attr_mask = 0;                   // bit 0 pastLimit, bit 1 unreported
    std::string exchange;
    std::string special_conditions;
};

// A frame the client does not use (news bulletin, current time, ...) or does not know: skipped whole.
struct Skipped { int message_id = 0; };

// Everything decode_message can produce.
using Incoming = std::variant<Notice, NextValidId, ManagedAccounts, AccountSummaryRow, AccountSummaryEnd,
                              PositionRow, PositionEnd, OpenOrder, OpenOrderEnd, OrderStatus, Execution,
                              CommissionReport, PnlUpdate, SymbolSamples, ContractData, ContractDataEnd,
                              MarketDataType, TickPrice, TickSize, TickString, TickSnapshotEnd, TickGeneric,
                              MarketDepth, TickByTick, Skipped>;

// ---- What each subscription delivers ----

using AccountSummaryItem = std::variant<AccountSummaryRow, AccountSummaryEnd>;
using PositionItem = std::variant<PositionRow, PositionEnd>;
using OpenOrdersItem = std::variant<OpenOrder, OrderStatus, OpenOrderEnd>;
// Order updates pushed by TWS: every openOrder, orderStatus, execDetails and commissionReport, plus the
// notices with id -1 and those carrying an order id.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, Notice>;
// What a market data request delivers: the type really used, the ticks, the notices naming its request id
// (a failure notice ends the request) and, for a snapshot, the end marker (which ends it too).
using MarketDataItem =
    std::variant<MarketDataType, TickPrice, TickSize, TickString, TickSnapshotEnd, Notice, TickGeneric>;
// What a depth request delivers: its row operations and the notices naming it (a failure ends it; 317
// "reset" does not: the book is rebuilt with inserts).
using DepthItem = std::variant<MarketDepth, Notice>;
// What a tick-by-tick request delivers: its ticks and the notices naming it (a failure ends it).
using TickByTickItem = std::variant<TickByTick, Notice>;
// What follows a cancel: the order's statuses and the notices naming its order id.
using CancelUpdate = std::variant<OrderStatus, Notice>;

// A change of TWS's own connectivity, from its notices: 1100 (TWS lost its link to the servers), 1101
// (restored, market data subscriptions lost), 1102 (restored, data kept), 2110 (the link between TWS and
// the servers is broken).
struct ConnectivityNotice {
    int code = 0;
    std::string message;  // as TWS wrote it (\uXXXX escapes decoded)
};

}  // namespace kestrix::ibkr::tws
