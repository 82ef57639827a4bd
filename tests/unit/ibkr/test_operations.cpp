// The trading and lookup operations of the handle against the simulated TWS, with what the simulator
// recorded that the client sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/ibkr/connect.hpp"
#include "core/ibkr/handle.hpp"
#include "tests/support/diagnostics.hpp"
#include "tests/unit/ibkr/fixture.hpp"

using namespace kestrix;
using namespace kestrix::ibkr;
using namespace kestrix::ibkr::testing;
using ::testing::HasSubstr;

namespace {

// Drives the trading and lookup operations of a connected handle and checks both ends of each: the
// value or error the caller gets, and the messages the simulator recorded. The fixture gives every
// test its own simulator and session, so order ids start at 17 again and no earlier order is on
// record. Orders go through place(), which turns an acknowledgement into its reply text and passes
// a failure on unchanged. The closing test at the end builds its own simulator, because it has to
// change the reported positions between connect and close.
class IbkrOperations : public ::testing::Test {
protected:
    void SetUp() override {
        json scenario = base_scenario();
        // The cancel test needs order 17 still open when its cancel arrives, so orders here must
        // not be filled at once.
        scenario["place_order"] = {{"mode", "rest"}};
        sim = std::make_unique<TwsSim>(scenario);
        auto s = ibkr::connect(sim->config(), short_timings());
        // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
        // TearDown checks the handle for null.
        ASSERT_TRUE(s) << s.error().to_string();
        session = std::make_unique<BrokerConnection>(std::move(*s));
        handle = session->handle;
    }
    void TearDown() override {
        if (handle) handle->disconnect();
    }

    // The order's reply text, or its failure.
    Result<std::string> place(Side side, double qty, OrderType type, std::optional<double> limit,
                              TimeInForce tif) {
        Result<OrderAck> ack =
            handle->place_order({"AAPL", side, qty, type, limit, 99.0, tif, PositionEffect::Opening, "265598"});
        if (!ack) return fail(ack.error());
        // A missing id becomes "?", so it shows up as a text mismatch instead of an access to an
        // empty optional.
        EXPECT_EQ(ack->reply, "Order " + ack->order_id.value_or("?") + " submitted");
        return ack->reply;
    }

    // Members are destroyed in reverse order: the handle and the session go first, the simulator
    // they talk to last.
    std::unique_ptr<TwsSim> sim;
    std::unique_ptr<BrokerConnection> session;
    std::shared_ptr<BrokerHandle> handle;
};

}  // namespace

TEST_F(IbkrOperations, OrdersArePlacedAsPlainStockOrdersOfTheCurrentAccount) {
    EXPECT_EQ(*place(Side::Sell, 100, OrderType::Market, std::nullopt, TimeInForce::Day), "Order 17 submitted");
    EXPECT_EQ(*place(Side::Buy, 2.5, OrderType::Limit, 145.5, TimeInForce::Gtc), "Order 18 submitted");
    EXPECT_EQ(*place(Side::Buy, 1, OrderType::Market, std::nullopt, TimeInForce::Ioc), "Order 19 submitted");
    EXPECT_EQ(*place(Side::Buy, 1, OrderType::Market, std::nullopt, TimeInForce::Fok), "Order 20 submitted");

    // The messages are recorded on the simulator's side, so the test waits for all four before it
    // indexes them.
    auto sent = sim->await_records("placeOrder", 4);
    ASSERT_EQ(sent.size(), 4u);
    struct Want {
        const char* id;
        const char* action;
        const char* quantity;
        const char* type;
        const char* tif;
    };
    // Rows follow the order of placement, and numbers are compared as the text sent: 100 has no
    // decimals, 2.5 keeps its fraction. Order 20 was requested as Fok and is expected as DAY,
    // while Ioc keeps its own code.
    const Want want[] = {{"17", "SELL", "100", "MKT", "DAY"}, {"18", "BUY", "2.5", "LMT", "GTC"},
                         {"19", "BUY", "1", "MKT", "IOC"}, {"20", "BUY", "1", "MKT", "DAY"}};
    for (std::size_t i = 0; i < 4; ++i) {
        const json& f = sent[i]["named"];
        // Stops with the whole message printed; indexing a json that is no object by key would
        // throw instead.
        ASSERT_TRUE(f.is_object()) << sent[i].dump();
        EXPECT_EQ(f["orderId"], want[i].id);
        EXPECT_EQ(f["symbol"], "AAPL");
        EXPECT_EQ(f["secType"], "STK");
        EXPECT_EQ(f["exchange"], "SMART");
        EXPECT_EQ(f["currency"], "USD");
        EXPECT_EQ(f["action"], want[i].action);
        EXPECT_EQ(f["totalQuantity"], want[i].quantity);
        EXPECT_EQ(f["orderType"], want[i].type);
        EXPECT_EQ(f["tif"], want[i].tif);
        EXPECT_EQ(f["account"], "DU111");
        EXPECT_EQ(f["transmit"], "1");
        EXPECT_EQ(f["openClose"], "");  // the position effect is not used
    }
    // Compared as a number, so the check does not depend on how the price is written, 145.5 or
    // 145.50.
    EXPECT_EQ(std::stod(sent[1]["named"]["lmtPrice"].get<std::string>()), 145.5);
}

TEST_F(IbkrOperations, BadOrdersAreRefusedBeforeAnythingIsSent) {
    struct Case {
        Side side;
        OrderType type;
        std::optional<double> limit;
        const char* error;
    };
    // The StopLimit case carries a limit price, so only its type can be the reason for the
    // refusal. The StopMarket case has none and must still be refused for its type.
    const Case cases[] = {
        {Side::Buy, OrderType::StopLimit, 10.0, "Unsupported order type: STOP_LIMIT"},
        {Side::Sell, OrderType::StopMarket, std::nullopt, "Unsupported order type: STOP_MARKET"},
        {Side::Buy, OrderType::Limit, std::nullopt, "Limit price required for LIMIT orders"},
    };
    for (const auto& c : cases) {
        auto r = place(c.side, 10, c.type, c.limit, TimeInForce::Day);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), Error::config(c.error));
    }
    // A quantity the client refuses never reaches TWS either.
    auto zero = place(Side::Buy, 0, OrderType::Market, std::nullopt, TimeInForce::Day);
    ASSERT_FALSE(zero);
    // Only the prefix is fixed here, since the rest is the client's own reason.
    EXPECT_THAT(zero.error().message(), ::testing::StartsWith("Failed to place order: "));
    // A later valid order proves the simulator is still there and nothing else was recorded.
    ASSERT_TRUE(place(Side::Buy, 1, OrderType::Market, std::nullopt, TimeInForce::Day));
    EXPECT_EQ(sim->await_records("placeOrder").size(), 1u);
}

TEST_F(IbkrOperations, CancelWaitsForTheConfirmationAndReportsARefusal) {
    auto placed = place(Side::Buy, 3, OrderType::Limit, 100.0, TimeInForce::Day);
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, "Order 17 submitted");
    // The first argument plays no part. The id is parsed as a number, so "+17" cancels order 17
    // and is sent and reported without the sign.
    EXPECT_EQ(*handle->cancel_order("ignored", "+17"), "Order 17 cancelled");
    auto cancels = sim->records("cancelOrder");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["named"]["orderId"], "17");

    // TWS answers that the order cannot be cancelled: that is not reported as a success. (The round trip
    // first lets the rest of the first cancel's answer, its confirmation notice, go by.)
    ASSERT_TRUE(handle->get_orders());
    // Order 17 is already cancelled, so this second request is sent and TWS refuses it.
    auto again = handle->cancel_order("", "17");
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(), ::testing::StartsWith("Failed to cancel order: TWS error 10148"));
    // A negative id is still a valid integer: it passes the parser, and the refusal comes from
    // TWS.
    auto unknown = handle->cancel_order("", "-4");
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().message(), HasSubstr("10147"));

    // The whole text must be a 32-bit integer: a trailing letter, 2147483648 (one above the
    // maximum), an empty string, a leading space and a decimal point all fail.
    for (const char* bad : {"12a", "2147483648", "", " 5", "1.0"}) {
        EXPECT_EQ(handle->cancel_order("", bad).error(), Error::config(std::string("Invalid order ID: ") + bad));
    }
    // Three were sent: "+17", "17" and "-4". The five malformed ids added none.
    EXPECT_EQ(sim->records("cancelOrder").size(), 3u);
}

TEST_F(IbkrOperations, ClosingAPositionPointsElsewhereWithoutContactingTws) {
    EXPECT_EQ(handle->close_position("265598", "AAPL").error(),
              Error::config("Use close_symbol_position for AAPL instead"));
}

TEST_F(IbkrOperations, SymbolSearchGivesSuggestionsInTwsOrder) {
    auto found = handle->search_symbol("ap");
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0], (SymbolSuggest{"265598", "AAPL", "APPLE INC", "Stock", std::nullopt, std::nullopt}));
    EXPECT_EQ((*found)[1].name, "APLE");
    // A missing company name stays nullopt, and a security type without a name of its own keeps
    // its raw code inside Other(...).
    EXPECT_EQ((*found)[2], (SymbolSuggest{"5", "APX", std::nullopt, "Other(\"IOPT\")", std::nullopt, std::nullopt}));
    EXPECT_EQ(sim->records("reqMatchingSymbols").at(0)["named"]["pattern"], "ap");

    // No match is a success with an empty list, not an error.
    auto none = handle->search_symbol("zzz");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    json failing = base_scenario();
    // The error carries the id of the request it answers, which ties it to this search.
    failing["responses"]["reqMatchingSymbols"]["replace"] = {
        {{"error", {{"id", "$reqId"}, {"code", 162}, {"message", "Historical Market Data Service error"}}}}};
    TwsSim other(failing);
    auto s = ibkr::connect(other.config(), short_timings());
    ASSERT_TRUE(s);
    auto failed = s->handle->search_symbol("AAPL");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("Symbol search failed: "));
    EXPECT_THAT(failed.error().message(), HasSubstr("162"));
    // TearDown disconnects only the fixture's handle, so this second session is ended here.
    s->handle->disconnect();
}

TEST_F(IbkrOperations, InstrumentInfoFromTheFirstContractDetails) {
    auto aapl = handle->get_instrument_info("AAPL");
    ASSERT_TRUE(aapl) << aapl.error().to_string();
    EXPECT_EQ(aapl->id, "265598");
    EXPECT_EQ(aapl->symbol, "AAPL");
    EXPECT_EQ(aapl->description, "APPLE INC");
    EXPECT_EQ(aapl->type, "Stock");
    EXPECT_EQ(aapl->currency, "USD");
    EXPECT_EQ(aapl->priceIncrement, 0.01);
    EXPECT_FALSE(aapl->multiplier);
    EXPECT_EQ(aapl->tradingHours, "20250102:0400-20250102:2000; 20250104:CLOSED");
    EXPECT_FALSE(aapl->additionalFields);
    auto sent = sim->records("reqContractDetails").at(0)["named"];
    EXPECT_EQ(sent["symbol"], "AAPL");
    EXPECT_EQ(sent["secType"], "STK");
    EXPECT_EQ(sent["exchange"], "SMART");
    EXPECT_EQ(sent["currency"], "USD");

    // BIG is the reverse of AAPL: it has a multiplier but no price increment or trading hours, and
    // absent values stay empty instead of becoming zero.
    auto big = handle->get_instrument_info("BIG");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->multiplier, 100.0);
    EXPECT_FALSE(big->priceIncrement);
    EXPECT_FALSE(big->tradingHours);

    // TWS's "no security definition" (code 200) is no failed request: no such contract.
    EXPECT_EQ(handle->get_instrument_info("NOPE").error(),
              Error::broker("No contract found for NOPE").with_broker_code(200));
}

TEST_F(IbkrOperations, AccountSwitchKeepsTheLiveAccountGuard) {
    // The refused switch must leave DU111 current, which the positions read next confirm.
    EXPECT_EQ(handle->switch_account("U555").error(), Error::live_account_guard("U555", false));
    auto positions = handle->get_positions();
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 2u);
    EXPECT_EQ((*positions)[0].accountId, "DU111");

    // Any paper id is taken as given, managed or not.
    ASSERT_TRUE(handle->switch_account("DU222"));
    positions = handle->get_positions();
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    EXPECT_EQ((*positions)[0].symbol, "NVDA");
    ASSERT_TRUE(handle->switch_account("DU0"));
    EXPECT_TRUE(handle->get_positions()->empty());

    // Orders are not narrowed to the current account: DU0 holds no positions, yet both orders are
    // listed.
    auto orders = handle->get_orders();
    ASSERT_TRUE(orders);
    EXPECT_EQ(orders->size(), 2u);
}

TEST_F(IbkrOperations, DisconnectSaysWhatItDidThroughTheDiagnosticsSink) {
    testsupport::CapturedDiagnostics diagnostics(false);  // progress lines only: these are not debug lines
    handle->disconnect();
    // A repeated disconnect sets the flag again but finds no client to drop, hence the different
    // second line.
    handle->disconnect();
    EXPECT_EQ(diagnostics.take(),
              "[ibkr] disconnect: setting shutdown flag\n"
              "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
              "[ibkr] disconnect: setting shutdown flag\n"
              "[ibkr] disconnect: client already gone\n");
}

TEST(IbkrClose, TheWholePositionIsSizedFromWhatTWSReportsNowNotFromTheConnect) {
    // 300 at the connect, 100 at the close: a SELL 300 would turn the account short 200.
    ts::TempDir dir;
    const std::string positions = dir.file("positions.json");
    auto hold = [&](const char* quantity) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the rename.
        std::ofstream(dir.file("next.json"))
            << json::array({{{"account", "DU111"}, {"conId", 265598}, {"symbol", "AAPL"}, {"position", quantity},
                             {"avgCost", 150.25}}})
                   .dump();
        // Renaming over the old file swaps the content in one step, so the simulator cannot read a
        // half-written list.
        std::filesystem::rename(dir.file("next.json"), positions);
    };
    hold("300");
    TwsSim sim(base_scenario(), {"--positions", positions});
    auto session = ibkr::connect(sim.config(), short_timings());
    ASSERT_TRUE(session) << session.error().to_string();
    // Changed only after the connect, so a size remembered from then would give 300 instead of
    // 100.
    hold("100");
    auto closed = session->handle->close_symbol_position("AAPL");
    ASSERT_TRUE(closed) << closed.error().to_string();
    auto sent = sim.await_records("placeOrder");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["named"]["action"], "SELL");
    EXPECT_EQ(sent[0]["named"]["totalQuantity"], "100");
    session->handle->disconnect();
}
