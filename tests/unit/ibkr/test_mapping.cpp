// The TWS-to-record mappings and the standalone connect rules, as tables of cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/ibkr/connect_rules.hpp"
#include "core/ibkr/fetch.hpp"
#include "core/ibkr/handle.hpp"
#include "core/ibkr/mapping.hpp"
#include "core/ibkr/number.hpp"

using namespace kestrix;
using namespace kestrix::ibkr;

// These table-driven tests pin the pure conversions between TWS records and the program's own
// types, and the small rules used when connecting. Each test builds a TWS-side value in memory,
// passes it through one conversion and compares the result field by field or as a whole. No
// connection and no shared state is involved, so the tests can run in any order. Much of what they
// fix is the treatment of odd input: unknown words, zeros that stand for a missing value, and text
// that is only partly a number.
TEST(IbkrMapping, StatusWordsNormaliseExactlyAndCaseSensitively) {
    // Words outside the known set are not rejected but upper-cased as they stand: PendingCancel
    // becomes PENDINGCANCEL, and "Filled " keeps its trailing space. The match is exact, so
    // lower-case "submitted" ends as SUBMITTED and not as WORKING.
    const std::pair<const char*, const char*> cases[] = {
        {"ApiPending", "PENDING"},   {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
        {"Submitted", "WORKING"},    {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
        {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},   {"PendingCancel", "PENDINGCANCEL"},
        {"submitted", "SUBMITTED"},  {"", ""},                     {"Filled ", "FILLED "},
    };
    for (auto [tws, normalised] : cases) EXPECT_EQ(normalize_order_status(tws), normalised) << tws;
}

TEST(IbkrMapping, AccountsArePaperExactlyWhenTheCodeBeginsWithDU) {
    Account paper = account_from_ibkr("DU1234567");
    EXPECT_EQ(paper.id, "DU1234567");
    EXPECT_EQ(paper.accountCode, "DU1234567");
    EXPECT_EQ(paper.currency, "USD");
    EXPECT_EQ(paper.paperMoney, true);
    EXPECT_FALSE(paper.cashType);
    EXPECT_FALSE(paper.tradeAssetTypes);
    // Near misses of the prefix: wrong case, too short, empty, and DU in a later position. Each of
    // them must count as a live account, so that a doubtful code is never taken for paper money.
    for (const char* live : {"U1234567", "du123", "D", "", "XDU1"}) {
        EXPECT_EQ(account_from_ibkr(live).paperMoney, false) << live;
    }
}

namespace {

// Builds an open order with just enough filled in for the mapping. The negative id and the
// PreSubmitted status are relied on by the status test below, which expects "-5" and PENDING. The
// limit price is left at its default, and tests that need one set it afterwards.
tws::OpenOrder open_order(const std::string& type, const std::string& tif, const std::string& action) {
    tws::OpenOrder o;
    o.contract.symbol = "AAPL";
    o.order.order_id = -5;
    o.order.action = action;
    o.order.order_type = type;
    o.order.tif = tif;
    o.order.account = "DU1";
    o.order.total_quantity = 10;
    o.state.status = "PreSubmitted";
    return o;
}

}  // namespace

TEST(IbkrMapping, OpenOrdersMapTypeTimeInForceAndSide) {
    struct Case {
        const char* type;
        const char* tif;
        const char* action;
        const char* want_type;
        const char* want_tif;
        const char* want_side;
    };
    // Order types without a translation, such as TRAIL and REL, pass through unchanged. A time in
    // force that is not carried over, here OPG and the empty text, falls back to DAY. The side is
    // BUY for the exact word BUY, while SSHORT and lower-case buy both give SELL.
    const Case cases[] = {
        {"MKT", "DAY", "BUY", "MARKET", "DAY", "BUY"},
        {"LMT", "GTC", "SELL", "LIMIT", "GTC", "SELL"},
        {"STP", "IOC", "SSHORT", "STOP", "IOC", "SELL"},
        {"STP LMT", "GTD", "buy", "STOP_LIMIT", "GTD", "SELL"},
        {"TRAIL", "OPG", "BUY", "TRAIL", "DAY", "BUY"},
        {"REL", "", "BUY", "REL", "DAY", "BUY"},
    };
    for (const auto& c : cases) {
        Order o = order_from_ibkr(open_order(c.type, c.tif, c.action));
        EXPECT_EQ(o.type, c.want_type) << c.type;
        EXPECT_EQ(o.tif, c.want_tif) << c.tif;
        // The mapped order holds the time in force in two fields, and both must agree.
        EXPECT_EQ(o.timeInForce, c.want_tif) << c.tif;
        EXPECT_EQ(o.side, c.want_side) << c.action;
    }
}

TEST(IbkrMapping, AZeroLimitPriceIsAbsentForOrdersWithoutOne) {
    struct Case {
        const char* type;
        std::optional<double> sent;
        std::optional<double> want;
    };
    // A zero is dropped for MKT, STP and TRAIL but kept for LMT and STP LMT, where zero can be a
    // real limit. The type alone does not clear the price: STP with 150.0 still reports 150.0.
    const Case cases[] = {
        {"MKT", 0.0, std::nullopt},   {"STP", 0.0, std::nullopt},     {"TRAIL", 0.0, std::nullopt},
        {"MKT", std::nullopt, std::nullopt},
        {"LMT", 145.5, 145.5},        {"LMT", 0.0, 0.0},              {"STP LMT", 0.0, 0.0},
        {"TRAIL LIMIT", 12.5, 12.5},  {"STP", 150.0, 150.0},
    };
    for (const auto& c : cases) {
        tws::OpenOrder open = open_order(c.type, "DAY", "BUY");
        open.order.lmt_price = c.sent;
        // The -1 only marks an absent price in the failure message; it takes no part in the
        // comparison.
        EXPECT_EQ(order_from_ibkr(open).limitPrice, c.want) << c.type << " " << c.sent.value_or(-1);
    }
}

TEST(IbkrMapping, AStatusRecordDecidesStatusAndFillFigures) {
    tws::OpenOrder open = open_order("LMT", "DAY", "BUY");
    open.order.lmt_price = 145.5;

    // Without a status record the status comes from the open order's own state, PreSubmitted
    // giving PENDING, and the fill figures stay unset.
    Order alone = order_from_ibkr(open);
    EXPECT_EQ(alone.orderId, "-5");
    EXPECT_EQ(alone.orderChainId, "-5");
    EXPECT_EQ(alone.account, "DU1");
    EXPECT_EQ(alone.instrument, "AAPL");
    EXPECT_EQ(alone.status, "PENDING");
    EXPECT_EQ(alone.quantity, 10.0);
    EXPECT_EQ(alone.limitPrice, 145.5);
    EXPECT_FALSE(alone.averagePrice);
    EXPECT_FALSE(alone.filledQuantity);
    EXPECT_FALSE(alone.remainingQuantity);
    EXPECT_FALSE(alone.legs);
    EXPECT_FALSE(alone.orderCode);

    tws::OrderStatus st;
    st.status = "Filled";
    st.filled = 10;
    st.remaining = 0;
    st.avg_fill_price = 145.25;
    // The status record is an optional pointer argument. When given, its status replaces the one
    // inside the open order, so FILLED wins over PENDING here.
    Order filled = order_from_ibkr(open, &st);
    EXPECT_EQ(filled.status, "FILLED");
    EXPECT_EQ(filled.averagePrice, 145.25);
    EXPECT_EQ(filled.filledQuantity, 10.0);
    // A remaining quantity of zero is a real figure and is kept, unlike the zero average price
    // below.
    EXPECT_EQ(filled.remainingQuantity, 0.0);

    // An average fill price of zero means there is no price to report, so it maps to an absent
    // value. A missing filled quantity likewise stays missing and does not turn into zero.
    st.avg_fill_price = 0;
    st.filled.reset();
    EXPECT_FALSE(order_from_ibkr(open, &st).averagePrice);
    EXPECT_FALSE(order_from_ibkr(open, &st).filledQuantity);
}

TEST(IbkrMapping, SecurityTypeWords) {
    // A code without a known word is wrapped as Other("...") with its text unchanged, which keeps
    // it visible to the user. That covers the empty code and lower-case stk too, since the match
    // is case-sensitive.
    const std::pair<const char*, const char*> cases[] = {
        {"STK", "Stock"},    {"OPT", "Option"},       {"FUT", "Future"},        {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},     {"WAR", "Warrant"},
        {"BOND", "Bond"},    {"CMDTY", "Commodity"},  {"NEWS", "News"},         {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"}, {"CFD", "CFD"},         {"IOPT", "Other(\"IOPT\")"}, {"", "Other(\"\")"},
        {"stk", "Other(\"stk\")"},
    };
    for (auto [code, word] : cases) EXPECT_EQ(security_type_word(code), word) << code;
}

TEST(IbkrMapping, InstrumentsFromContractDetails) {
    tws::ContractDetails d;
    d.contract.con_id = 265598;
    d.contract.symbol = "AAPL";
    d.contract.sec_type = "STK";
    d.contract.currency = "USD";
    d.long_name = "APPLE INC";
    d.min_tick = 0.01;
    // The doubled semicolon leaves an empty segment between the two sessions. The mapping drops it
    // and joins the rest with a semicolon and a space.
    d.trading_hours = "20250102:0400-20250102:2000;;20250104:CLOSED";
    Instrument i = instrument_from_ibkr(d);
    EXPECT_EQ(i.id, "265598");
    EXPECT_EQ(i.symbol, "AAPL");
    EXPECT_EQ(i.description, "APPLE INC");
    EXPECT_EQ(i.type, "Stock");
    EXPECT_EQ(i.currency, "USD");
    EXPECT_EQ(i.priceIncrement, 0.01);
    EXPECT_FALSE(i.multiplier);
    EXPECT_EQ(i.tradingHours, "20250102:0400-20250102:2000; 20250104:CLOSED");
    EXPECT_FALSE(i.additionalFields);
    EXPECT_FALSE(i.lotSize);

    // The contract's own description takes precedence over long_name, which is still APPLE INC
    // from above. The zero tick and the emptied hours must both come out as absent.
    d.contract.description = "Apple";
    d.min_tick = 0;
    d.trading_hours.clear();
    // The multiplier arrives as text and must be a finite number as a whole: "+5" gives 5, while
    // "1x" and "nan" give no value instead of a partial or unusable one.
    for (auto [text, want] : std::initializer_list<std::pair<const char*, std::optional<double>>>{
             {"100", 100.0}, {"0.1", 0.1}, {"+5", 5.0}, {"", std::nullopt}, {"abc", std::nullopt},
             {"1x", std::nullopt}, {"nan", std::nullopt}}) {
        d.contract.multiplier = text;
        Instrument j = instrument_from_ibkr(d);
        EXPECT_EQ(j.multiplier, want) << text;
        EXPECT_EQ(j.description, "Apple");
        EXPECT_FALSE(j.priceIncrement);
        EXPECT_FALSE(j.tradingHours);
    }
}

TEST(IbkrMapping, SuggestionsKeepTheRoutingExchangeOnly) {
    tws::ContractDescription d;
    d.contract.con_id = 38708077;
    d.contract.symbol = "APLE";
    d.contract.sec_type = "STK";
    d.contract.primary_exchange = "NYSE";
    SymbolSuggest s = suggest_from_ibkr(d);
    EXPECT_EQ(s.id, "38708077");
    EXPECT_EQ(s.name, "APLE");
    EXPECT_FALSE(s.description);
    EXPECT_EQ(s.type, "Stock");
    // Only the primary exchange is set at this point. It must not stand in for the routing
    // exchange, which stays absent until SMART is set below.
    EXPECT_FALSE(s.exchange);
    EXPECT_FALSE(s.tickSize);
    d.contract.exchange = "SMART";
    d.contract.description = "APPLE HOSPITALITY";
    EXPECT_EQ(suggest_from_ibkr(d).exchange, "SMART");
    EXPECT_EQ(suggest_from_ibkr(d).description, "APPLE HOSPITALITY");
}

TEST(IbkrMapping, PositionsCarryCostAndKey) {
    tws::PositionRow row;
    row.account = "DU9";
    row.contract.con_id = 272093;
    row.contract.symbol = "MSFT";
    row.position = -50;
    row.avg_cost = 410.5;
    // The account comes from the second argument and not from the row, so the result says DU1
    // although the row says DU9.
    Position p = position_from_ibkr(row, "DU1");
    EXPECT_EQ(p.uid, "MSFT-272093");
    EXPECT_EQ(p.accountId, "DU1");
    EXPECT_EQ(p.symbol, "MSFT");
    EXPECT_EQ(p.positionKey, (PositionKey{"272093", "MSFT"}));
    EXPECT_EQ(p.quantity, -50.0);
    // The total cost uses the size of the position without its sign: a short of 50 at 410.5 costs
    // 20525, while quantity stays -50. The cost basis is the figure per unit.
    EXPECT_EQ(p.cost, 50 * 410.5);
    EXPECT_EQ(p.costBasis, 410.5);
    EXPECT_FALSE(p.openCost);
    EXPECT_FALSE(p.time);
}

TEST(IbkrMapping, MetricsTakeOnlyTheirTags) {
    // SettledCash and Cushion have no counterpart in the result. Comparing the whole struct below
    // shows that they do not end up in some other field.
    AccountMetrics m = metrics_from_summary({{"AvailableFunds", 1}, {"UnrealizedPnL", 2}, {"EquityWithLoanValue", 3},
                                             {"InitMarginReq", 4}, {"MaintMarginReq", 5}, {"NetLiquidation", 6},
                                             {"TotalCashValue", 7}, {"BuyingPower", 8}, {"RealizedPnL", 9},
                                             {"SettledCash", 10}, {"Cushion", 11}});
    AccountMetrics want{.availableFunds = 1, .openPl = 2, .equity = 3, .initialMargin = 4, .maintenanceMargin = 5,
                        .netLiquidation = 6, .cashWithoutLoan = 7, .stockBuyingPower = 8, .dayClosedPl = 9};
    EXPECT_EQ(m, want);
    // Tags missing from the summary leave their fields unset, so a partial summary equals a struct
    // with just the one field filled in.
    EXPECT_EQ(metrics_from_summary({{"NetLiquidation", 6}}), AccountMetrics{.netLiquidation = 6});
}

TEST(IbkrMapping, SummaryTagsAreTheThirtyInOrder) {
    const auto& tags = account_summary_tags();
    // The size must be asserted before the list is indexed, since a shorter one would make the
    // lookups below read out of bounds.
    ASSERT_EQ(tags.size(), 30u);
    EXPECT_EQ(tags.front(), "AccountType");
    EXPECT_EQ(tags[14], "AvailableFunds");
    EXPECT_EQ(tags[28], "Leverage");
    EXPECT_EQ(tags.back(), "$LEDGER:ALL");
}

TEST(IbkrMapping, OrderIdsAreSigned32BitDecimals) {
    // One leading sign is allowed, but spaces, a second sign, hex and trailing characters are not.
    // The range ends are both accepted, and 2147483648, one above the maximum, gives no value
    // instead of wrapping.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"42", 42}, {"+42", 42}, {"-7", -7}, {"0", 0}, {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int>::min()}, {"2147483648", std::nullopt}, {"12a", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"+-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"0x10", std::nullopt},
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_order_id(text), want) << text;
    EXPECT_EQ(order_id_text(-12), "-12");
}

TEST(IbkrMapping, NumbersAreWholeFiniteDecimalTexts) {
    // Exponents are accepted, so "1e3" is 1000. A timestamp starts with digits but is not a number
    // as a whole, so it yields nothing rather than 20250103.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"1012345.67", 1012345.67}, {"-250.25", -250.25}, {"1e3", 1000.0}, {"+2", 2.0}, {"INDIVIDUAL", std::nullopt},
        {"", std::nullopt}, {"20250103 09:30:00", std::nullopt}, {"inf", std::nullopt}, {"+-1", std::nullopt},
        {"1.5 ", std::nullopt},
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_number(text), want) << text;
}

TEST(IbkrConnectRules, AddressClientIdAndCurrentAccount) {
    Config c;
    // A default Config has neither address nor client id set, so the built-in defaults apply. The
    // offset is added to the base id: 2001 + 1 gives 2002.
    EXPECT_EQ(gateway_address(c), "127.0.0.1:4002");
    EXPECT_EQ(client_id_with_offset(c, 0), 2001);
    EXPECT_EQ(client_id_with_offset(c, 1), 2002);
    c.broker.gateway_address = "127.0.0.1:7497";
    c.broker.client_id = 5;
    EXPECT_EQ(gateway_address(c), "127.0.0.1:7497");
    EXPECT_EQ(client_id_with_offset(c, 3), 8);
    c.broker.client_id = std::numeric_limits<std::int32_t>::max();
    // Adding past the largest 32-bit value wraps round to the smallest one, so the sum must not be
    // done as plain signed arithmetic, where overflow is undefined.
    EXPECT_EQ(client_id_with_offset(c, 1), std::numeric_limits<std::int32_t>::min());

    std::vector<std::string> managed = {"DU1", "DU2"};
    // The first managed account is the fallback, both when no account is preferred and when the
    // preferred one is not an exact match in the list, as with du2 and DU3.
    EXPECT_EQ(choose_current_account(managed, std::nullopt), "DU1");
    EXPECT_EQ(choose_current_account(managed, "DU2"), "DU2");
    EXPECT_EQ(choose_current_account(managed, "du2"), "DU1");
    EXPECT_EQ(choose_current_account(managed, "DU3"), "DU1");
}

TEST(IbkrConnectRules, FailureHints) {
    const std::string rejected =
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). "
        "Check that TWS is running and API connections are enabled.";
    const std::string absent = " \u2014 is TWS/Gateway running and accepting API connections?";
    using tws::FailureKind;
    // Hints exist for just two kinds; the others give an empty text. A hint starts with a space
    // and a dash, so it can be appended straight to an error message.
    const std::pair<FailureKind, std::string> cases[] = {
        {FailureKind::Rejected, rejected}, {FailureKind::Refused, absent}, {FailureKind::TimedOut, ""},
        {FailureKind::WrongVersion, ""},   {FailureKind::Closed, ""},     {FailureKind::Other, ""},
    };
    for (const auto& [kind, hint] : cases) EXPECT_EQ(connect_failure_hint(kind), hint) << static_cast<int>(kind);
}
