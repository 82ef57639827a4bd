#pragma once
// Client: one connection to TWS / IB Gateway speaking API server version 178.
//
// Usage: `Client::connect` returns a ready connection (handshake done, startApi sent, the first order id and
// normally the managed accounts received). Requests may be made from several threads at once. A background
// reader thread decodes every incoming frame and routes it to the subscriptions:
//   - account summary, P&L, matching symbols, contract details, market data, depth, tick-by-tick data: by
//     request id;
//   - positions, all open orders: by message type (each subscription receives its own snapshot and end marker);
//   - connectivity notices (1100, 1101, 1102, 2110): to every open connectivity subscription;
//   - order updates (openOrder, orderStatus, execDetails, commissionReport, order notices): to every open
//     order-update subscription, and to the cancel subscription of the order id.
// Errors from TWS fail the request or order they name, or are notices, as classified in codes.hpp.
//
// Dropping the last reference to the Client closes the socket, stops the reader and ends every subscription
// (Ended), which wakes their readers. Subscriptions do not keep the client alive.
//
// A failed connect says its kind (failure.hpp) with its text:
//   - Refused: the TCP connect found nothing listening ("... Connection refused");
//   - Rejected: TWS closed the socket during the handshake, or refused the client id (error 326):
//     "... connection reset ...";
//   - TimedOut: the TCP connect or the handshake ran out of time;
//   - WrongVersion: "TWS/IB Gateway negotiated API server version N; this client requires 178 (upgrade
//     TWS/IB Gateway)";
//   - Closed: startApi could not be sent; Other: anything else (bad address, unresolved name, redirect).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"
#include "core/ibkr/tws/failure.hpp"
#include "core/ibkr/tws/records.hpp"
#include "core/ibkr/tws/subscription.hpp"

namespace kestrix::ibkr::tws {

inline constexpr int kServerVersion = 178;
// First request id; order ids stay far below, so an error's id tells the two apart.
inline constexpr int kFirstRequestId = 1'000'000'000;

// Least time between two symbol searches (reqMatchingSymbols), from one send to the next: TWS takes one per
// second and ignores a sooner one; the margin covers the network shifting a send by a little.
inline constexpr std::chrono::milliseconds kSymbolSearchSpacing{1'100};

// Least time between two market data messages of a connection (reqMarketDataType, reqMktData,
// cancelMktData, reqMktDepth, cancelMktDepth, reqTickByTickData, cancelTickByTickData): about 45 per
// second, under TWS's limit of 50 messages per second.
inline constexpr std::chrono::milliseconds kMarketDataSpacing{22};

// Most messages a connection sends within any one second, whatever they are: TWS takes 50 and may drop
// the connection beyond that, and the margin covers the network bunching a few sends together. A send
// beyond it waits until the oldest of the last second's is a second old.
inline constexpr int kMessagesPerSecond = 45;

struct ConnectOptions {
    std::chrono::milliseconds connect_timeout{5'000};     // TCP connect
    std::chrono::milliseconds handshake_timeout{10'000};  // greeting until managedAccounts and nextValidId
};

namespace detail { class Core; }

class Client {
public:
    // Connects to "host:port" (IPv4 literal or host name; port 1-65535) as `client_id`.
    // A failure says its kind (failure.hpp) with its text.
    static Opening<std::shared_ptr<Client>> connect(std::string_view address, int client_id,
                                                   const ConnectOptions& options = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;                   // always 178 for a connected client
    const std::string& connection_time() const;   // the server hello's opaque time text
    int client_id() const;
    bool is_connected() const;                    // false once the socket closed or failed
    // Why the connection ended, which every request made from then on fails with; nullopt while it is open.
    std::optional<Error> closed() const;

    // The accounts of the latest managedAccounts message (normally the first arrives during connect), in
    // TWS's order.
    std::vector<std::string> managed_accounts() const;
    // False while no managedAccounts message has arrived: connect waits for one until its handshake deadline,
    // then returns without it when nextValidId did arrive.
    bool accounts_listed() const;
    // Asks TWS again (reqManagedAccts) and waits for the answer.
    Result<std::vector<std::string>> request_managed_accounts(std::chrono::milliseconds timeout);

    // A fresh order id from the local counter: above every nextValidId received and every order id of this
    // client id seen in openOrder messages; increases with every call.
    Result<int> next_order_id();
    // Asks TWS (reqIds) and waits for its nextValidId; also raises the local counter.
    Result<int> request_next_valid_id(std::chrono::milliseconds timeout);

    // reqAccountSummary for `group` ("All") and the tags, joined with ','. Rows, then AccountSummaryEnd; the
    // subscription stays open for changed rows until cancelled (cancelAccountSummary on cancel/drop).
    Result<Subscription<AccountSummaryItem>> account_summary(std::string_view group,
                                                             const std::vector<std::string>& tags);

    // reqPositions: every position of every account, then PositionEnd, then changes; cancelPositions is sent
    // when the last positions subscription is cancelled or dropped.
    Result<Subscription<PositionItem>> positions();

    // reqAllOpenOrders: openOrder / orderStatus messages, then OpenOrderEnd, after which it ends.
    Result<Subscription<OpenOrdersItem>> all_open_orders();

    // The order updates TWS pushes on this connection from now on. Sends nothing.
    Result<Subscription<OrderUpdate>> order_updates();

    // TWS's connectivity notices (1100 lost, 1101/1102 restored, 2110 TWS-server link broken) from now on,
    // delivered to every open connectivity subscription (they still reach the order updates too). Sends
    // nothing; ends when the connection closes.
    Result<Subscription<ConnectivityNotice>> connectivity();

    // reqPnL for the account and model code ("" for none); cancelPnL on cancel/drop. No end marker.
    Result<Subscription<PnlUpdate>> pnl(std::string_view account, std::string_view model_code);

    // placeOrder for a plain, immediately transmitted MKT or LMT order. Succeeds once the frame is sent:
    // TWS answers through the order updates. Refuses other order types, a LMT without a finite price, a
    // non-positive or non-finite quantity, and text outside printable ASCII, without sending anything.
    Status place_order(int order_id, const Contract& contract, const OrderRequest& order);

    // reqMarketDataType: the type (1 live, 2 frozen, 3 delayed, 4 delayed-frozen) of the market data requests
    // sent after it on this connection. Sends nothing when that type is already in force (TWS starts at 1).
    Status market_data_type(int type);

    // reqMktData for the contract with the default ticks; `snapshot` asks for one picture ended by
    // tickSnapshotEnd, else a stream. Delivers the marketDataType, the ticks and the notices naming the
    // request; the end marker and the failure notices (codes.hpp: ends_market_data) end the subscription.
    // Cancelling or dropping it before its end sends cancelMktData. Market data messages of a connection go
    // out at least kMarketDataSpacing apart.
    Result<Subscription<MarketDataItem>> market_data(const Contract& contract, bool snapshot);

    // reqMktDepth of `rows` rows per side; `smart_depth` asks for SMART depth (the contract's exchange must be
    // SMART), whose rows come as updateMktDepthL2 naming the exchange that posted them. Delivers the row
    // operations and the notices naming the request; the failures among them end it (codes.hpp:
    // ends_live_stream). Cancelling or dropping it before its end sends cancelMktDepth. Paced like
    // market_data.
    Result<Subscription<DepthItem>> market_depth(const Contract& contract, int rows, bool smart_depth);

    // reqTickByTickData of one tick type ("AllLast": every print), the stream only. Delivers the ticks and
    // the notices naming the request; failures end it as for depth. Cancelling or dropping it before its
    // end sends cancelTickByTickData. Paced like market_data.
    Result<Subscription<TickByTickItem>> tick_by_tick(const Contract& contract, std::string_view tick_type);

    // cancelOrder; the subscription delivers the order's statuses and notices that follow. It fails on the
    // "cannot cancel" codes (135, 161, 10147, 10148) and ends after error 202 (cancel confirmed).
    Result<Subscription<CancelUpdate>> cancel_order(int order_id);

    // reqMatchingSymbols with the pattern unchanged, sent at least kSymbolSearchSpacing after the previous
    // search of this connection (waiting as needed); waits for symbolSamples. A TWS error for the request or
    // the timeout is a failure.
    Result<std::vector<ContractDescription>> matching_symbols(std::string_view pattern,
                                                              std::chrono::milliseconds timeout);

    // reqContractDetails; waits for contractDataEnd. Error 200 (unknown contract) is a failure; an empty
    // list means TWS answered with the end marker alone.
    Result<std::vector<ContractDetails>> contract_details(const Contract& contract,
                                                          std::chrono::milliseconds timeout);

private:
    explicit Client(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace kestrix::ibkr::tws
