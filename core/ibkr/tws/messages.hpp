#pragma once
// The message ids of the TWS API at server version 178, each in one place: the incoming ids with their name,
// decoder and the fields read without decoding (request id, identifying field), and the outgoing ids the
// encoders write. The decoder, the router and the encoders all name messages through these.

#include "core/ibkr/tws/records.hpp"

namespace kestrix::ibkr::tws {

class MessageReader;

enum class In : int {
    TickPrice = 1,
    TickSize = 2,
    OrderStatus = 3,
    Error = 4,
    OpenOrder = 5,
    NextValidId = 9,
    ContractData = 10,
    UpdateMktDepth = 12,
    UpdateMktDepthL2 = 13,
    ExecDetails = 11,
    ManagedAccounts = 15,
    TickGeneric = 45,
    TickString = 46,
    ContractDataEnd = 52,
    OpenOrderEnd = 53,
    TickSnapshotEnd = 57,
    MarketDataType = 58,
    CommissionReport = 59,
    Position = 61,
    PositionEnd = 62,
    AccountSummary = 63,
    AccountSummaryEnd = 64,
    SymbolSamples = 79,
    Pnl = 94,
    TickByTick = 99,
};

enum class Out : int {
    ReqMktData = 1,
    CancelMktData = 2,
    PlaceOrder = 3,
    CancelOrder = 4,
    ReqIds = 8,
    ReqContractDetails = 9,
    ReqMktDepth = 10,
    CancelMktDepth = 11,
    ReqAllOpenOrders = 16,
    ReqManagedAccts = 17,
    ReqMarketDataType = 59,
    ReqPositions = 61,
    ReqAccountSummary = 62,
    CancelAccountSummary = 63,
    CancelPositions = 64,
    StartApi = 71,
    ReqMatchingSymbols = 81,
    ReqPnL = 92,
    CancelPnL = 93,
    ReqTickByTickData = 97,
    CancelTickByTickData = 98,
};

// One incoming message this client decodes. Field indexes count from the message id (field 0).
struct IncomingMessage {
    In id;
    const char* name;                    // the protocol's name, for diagnostics
    Incoming (*decode)(MessageReader&);  // reads the fields after the id; failures stay in the reader
    int request_id_field = -1;           // the request id's field, -1 when the message carries none
    const char* key_label = nullptr;     // the identifying field shown when the message is dropped
    int key_field = -1;
};

// The entry of an incoming id; nullptr for the ids this client skips.
const IncomingMessage* incoming_message(int id);

}  // namespace kestrix::ibkr::tws
