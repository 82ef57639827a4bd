/*
 * Turns the text of a websocket envelope into a typed DxTradeMessage, and that message into a flat
 * list of BrokerEvents. Decoding first tries one pass over the raw text with a cursor. When that
 * pass returns nothing and the text is within max_tree_envelope, the envelope is parsed into a
 * JSON tree and decoded from there. Both ways run the same decode template and differ only in the
 * body reader they hand it, TextBody or TreeBody. Wire records are moved, not copied, from step to
 * step where possible, so a message is used up once its events are built.
 */
#include "core/dxtrade/wire_decode.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/util/debug.hpp"
#include "core/util/huge_pages.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::dxtrade {

namespace {

// What a body is decoded as, which is coarser than the wire type: SHORT_LOCATE_QUOTE and
// SHORT_LOCATE_STATUS, for instance, both become ShortLocateUpdate. Unknown covers every type
// missing from the table in kind_of.
enum class Kind {
    Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Quote, Trade, Summary,
    ShortLocateDestinations, ShortLocateOrder, ShortLocateUpdate, Instruments, DefaultRoutes, UserSettings,
    Ladder, TimeAndSale, Message, Unknown
};

// Looks the type up by exact, case-sensitive comparison, so "orders" gives Unknown while "ORDERS"
// gives Orders.
Kind kind_of(std::string_view type) {
    // The array size must equal the number of rows. With a larger size the spare rows would hold
    // an empty name and the first enumerator, so an envelope with an empty type would be taken for
    // Accounts.
    static constexpr std::array<std::pair<std::string_view, Kind>, 20> table{{
        {"ORDERS", Kind::Orders},
        {"QUOTE", Kind::Quote},
        {"TRADE", Kind::Trade},
        {"LADDER", Kind::Ladder},
        {"TIME_AND_SALE", Kind::TimeAndSale},
        {"SUMMARY", Kind::Summary},
        {"POSITIONS", Kind::Positions},
        {"ACCOUNT_METRICS", Kind::AccountMetrics},
        {"ACCOUNTS", Kind::Accounts},
        {"ACCOUNT_SWITCHED", Kind::AccountSwitched},
        {"INSTRUMENTS", Kind::Instruments},
        {"MESSAGE", Kind::Message},
        {"SHORT_LOCATE_DESTINATIONS", Kind::ShortLocateDestinations},
        {"SHORT_LOCATE_ORDER", Kind::ShortLocateOrder},
        {"SHORT_LOCATE_UPDATE", Kind::ShortLocateUpdate},
        {"SHORT_LOCATE_QUOTE", Kind::ShortLocateUpdate},
        {"SHORT_LOCATE_STATUS", Kind::ShortLocateUpdate},
        {"SHORT_LOCATE_REQUEST", Kind::ShortLocateUpdate},
        {"CMEG_DEFAULT_BROKERAGE_ROUTING", Kind::DefaultRoutes},
        {"USER_SETTINGS", Kind::UserSettings},
    }};
    for (const auto& [name, kind] : table)
        if (name == type) return kind;
    return Kind::Unknown;
}

// A body in a parsed envelope: records are read from its tree.
struct TreeBody {
    // Held by reference: the envelope must outlive this reader.
    const WsEnvelope& envelope;

    // The body read as T, or nullopt when it does not have T's shape.
    template <class T>
    std::optional<T> read() const {
        auto result = read_json<T>(envelope.document(), envelope.body());
        if (!result) return std::nullopt;
        return std::move(*result);
    }
    const Json& tree() const { return envelope.body(); }
};

// Lists in a text longer than this (from the list on) are counted before they are read.
constexpr std::size_t counted_list_text = 64u * 1024u;

// A body still in the text, at the cursor: records are read straight from it. Only kinds whose body is
// read as records come here (see reads_records).
struct TextBody {
    // Shared with the caller, so reading a body moves the caller's cursor past it, even though
    // read() is const. decode_envelope_records relies on this to go on with the next member.
    JsonCursor& cursor;

    template <class T>
    std::optional<T> read() const {
        // Starts empty and is filled in place by stream_read, which lets the storage be reserved
        // beforehand.
        T value{};
        // Decided at compile time: bodies that are single objects, such as AccountsBody, have
        // nothing to count or reserve.
        if constexpr (json_detail::is_vector<T>::value) {
            // A list of records is most of a large message: counting it first keeps the records in one
            // allocation of their exact size instead of a growing one (twice the records while it grows).
            // Counting is a second pass over the list, most of the work for the small messages that are
            // the bulk of a stream, where a growing list costs a few kilobytes at most: only long texts
            // are counted.
            if (cursor.remaining() > counted_list_text) {
                // The list is read from this same cursor afterwards, so counting has to leave the
                // position at the start of the list.
                auto count = cursor.count_elements();
                if (!count) return std::nullopt;
                value.reserve(*count);
                // Comes after reserve, which provides the address, and before any record is
                // written, because the advice does most for pages that have not been touched yet.
                advise_huge_pages(value.data(), value.capacity() * sizeof(typename T::value_type));
            }
        }
        // After a failure the cursor may stand anywhere inside the body, so the caller must give
        // up on it rather than continue.
        if (!stream_read(cursor, value)) return std::nullopt;
        return value;
    }
};

// Stands in for a creation time when a short locate record carries none.
std::string now_text() { return epoch_ms_to_iso(now_epoch_ms()); }

// The member `key` of `object` when it is a string, else empty text.
std::string string_member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
}

// False also when the member is missing or is not a string, so callers need no separate check.
bool member_is(const Json& object, std::string_view key, std::string_view expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Empty text when the body is not an object or has no string accountId. decode still returns an
// AccountSwitched message then, so consumers can meet an empty id.
std::string account_switched_id(const Json& body) {
    return body.is_object() ? string_member(body, "accountId") : std::string();
}

// Takes the records by value so that the symbols can be moved out of them. A record without a
// symbol is dropped, which makes the result possibly shorter than the reserved size; order is
// kept.
std::vector<PriceQuote> quotes_from(std::vector<QuoteWire> records) {
    std::vector<PriceQuote> quotes;
    quotes.reserve(records.size());
    for (auto& r : records) {
        if (!r.symbol) continue;
        // Filled by position: the last field is the volume, which only trades supply.
        quotes.push_back(PriceQuote{std::move(*r.symbol), r.bid, r.ask, r.markPrice, r.date, std::nullopt});
    }
    return quotes;
}

// A trade has no bid or ask, and its last price goes where a quote puts its mark price. Both wire
// types thus end up as the same PriceQuote and share one event path.
std::vector<PriceQuote> quotes_from(std::vector<TradeWire> records) {
    std::vector<PriceQuote> quotes;
    quotes.reserve(records.size());
    for (auto& r : records) {
        if (!r.symbol) continue;
        quotes.push_back(PriceQuote{std::move(*r.symbol), std::nullopt, std::nullopt, r.last, r.time, r.volume});
    }
    return quotes;
}

// Numbers of zero or below count as absent in this record, unlike in the update form below, where
// absence is an empty optional.
ShortLocateRequest request_from(ShortLocateOrderWire r) {
    ShortLocateRequest request;
    request.id = std::to_string(r.orderId);
    request.symbol = std::move(r.symbol);
    request.destination = std::move(r.provider);
    // Without a creation time the moment of decoding is used, so decoding the same text twice can
    // give different values.
    request.createdAt = r.createdTime > 0 ? epoch_ms_to_iso(r.createdTime) : now_text();
    // An offered quantity above zero is what makes a quote; price and total alone do not.
    // expiresIn is converted as an absolute time in epoch milliseconds, not as a duration.
    if (r.offerQuantity > 0) {
        request.quote = ShortLocateQuote{
            r.expiresIn > 0 ? epoch_ms_to_iso(r.expiresIn) : std::string(),
            r.offerQuantity,
            r.offerPrice,
            r.totalPrice,
        };
    }
    request.requestedQuantity = r.requestedQuantity;
    request.status = short_locate_order_status(r.state);
    return request;
}

// nullopt when the update names no request (neither `id` nor `requestId`).
std::optional<ShortLocateRequest> request_from(ShortLocateUpdateBody u) {
    if (!u.id && !u.requestId) return std::nullopt;
    ShortLocateRequest request;
    // `id` wins when both are present; `requestId` is read only when `id` is missing, which the
    // check above makes valid.
    request.id = u.id ? std::move(*u.id) : std::move(*u.requestId);
    request.symbol = std::move(u.symbol).value_or("");
    request.destination = std::move(u.destination).value_or("");
    // Must be set before the quote is built, since the available quantity falls back to it.
    request.requestedQuantity = u.requestedQuantity ? *u.requestedQuantity : u.quantity.value_or(0);
    // A missing status and an unrecognised one both end as Pending.
    request.status = u.status ? short_locate_update_status(*u.status) : ShortLocateStatus::Pending;
    // Any one of these three fields creates a quote. A total cost or an expiry on its own does
    // not, and is then ignored.
    if (u.availableQuantity || u.rate || u.ratePerShare) {
        ShortLocateQuote quote;
        quote.ratePerShare = u.ratePerShare ? *u.ratePerShare : u.rate.value_or(0.0);
        quote.availableQuantity = u.availableQuantity.value_or(request.requestedQuantity);
        // A total that was sent is kept, otherwise it is worked out. With rate 0.02,
        // requestedQuantity 500 and nothing else, the available quantity becomes 500 and the total
        // 0.02 * 500 = 10.
        quote.totalCost =
            u.totalCost ? *u.totalCost : quote.ratePerShare * static_cast<double>(quote.availableQuantity);
        // Ready-made text is preferred to the millisecond time; with neither, the expiry keeps its
        // default.
        if (u.expiresAt) quote.expiresAt = std::move(*u.expiresAt);
        else if (u.expirationTime) quote.expiresAt = epoch_ms_to_iso(*u.expirationTime);
        request.quote = std::move(quote);
    }
    request.createdAt = u.createdTime ? epoch_ms_to_iso(*u.createdTime) : now_text();
    return request;
}

// Order rejections among the elements of a MESSAGE body; each one found is also reported on stderr.
std::vector<OrderRejection> extract_rejections(const Json& body) {
    std::vector<OrderRejection> rejections;
    if (!body.is_array()) return rejections;
    for (const auto& element : body) {
        // Other elements are passed over rather than failing the whole body, as one MESSAGE can
        // mix categories.
        if (!element.is_object() || !member_is(element, "messageCategory", "TRADE_LOG")) continue;
        const auto params = element.find("parametersTO");
        if (params == element.end() || !params->is_object() || !member_is(*params, "orderStatus", "REJECTED"))
            continue;
        OrderRejection rejection;
        rejection.reason = string_member(*params, "rejectReason");
        // A rejection without a reason is not reported at all, neither on stderr nor in the
        // result.
        if (rejection.reason.empty()) continue;
        rejection.symbol = string_member(*params, "symbol");
        const auto key = params->find("orderKey");
        // orderKey is used when it is a string, even an empty one; only otherwise is orderCode
        // tried.
        rejection.code = key != params->end() && key->is_string() ? key->get_ref<const std::string&>()
                                                                   : string_member(*params, "orderCode");
        // Has to run before the push below, which moves the symbol and reason away.
        KX_DIAG(DiagLevel::Progress, "[ws] ORDER REJECTED: symbol={} reason={}\n", escape_control(rejection.symbol),
                escape_control(rejection.reason));
        rejections.push_back(std::move(rejection));
    }
    return rejections;
}

DxTradeMessage unhandled(WsEnvelope&& envelope) {
    // Taken out first, because take_body is called on the envelope as an rvalue and may use it up.
    std::string type = std::move(envelope.type);
    return message::Unhandled{std::move(type), std::move(envelope).take_body()};
}

// The kinds whose body is read as records (the others look into the body's tree).
bool reads_records(Kind kind) {
    return kind != Kind::AccountSwitched && kind != Kind::Message && kind != Kind::Unknown;
}

// The decoded message, or nullopt when the body does not have the shape its type requires.
template <class Body>
std::optional<DxTradeMessage> decode(Kind kind, const Body& body_reader, const std::string& account_text) {
    // Works for either reader. nullopt makes into_message fall back to Unhandled and makes the
    // text path hand over to the tree. account_text reaches only metrics, orders and positions,
    // the messages that carry an account.
    switch (kind) {
        case Kind::Accounts: {
            auto body = body_reader.template read<AccountsBody>();
            if (!body) return std::nullopt;
            return message::Accounts{std::move(body->currentAccount), std::move(body->availableAccounts)};
        }
        case Kind::AccountSwitched:
            // TextBody has no tree(), so this branch must be compiled out for it; the text path
            // then falls through to nullopt.
            if constexpr (std::is_same_v<Body, TreeBody>)
                return message::AccountSwitched{account_switched_id(body_reader.tree())};
            break;
        case Kind::AccountMetrics: {
            auto body = body_reader.template read<AccountMetricsBody>();
            // A body that reads well but lacks allMetrics is treated like one of the wrong shape.
            if (!body || !body->allMetrics) return std::nullopt;
            return message::AccountMetrics{std::move(*body->allMetrics), account_text};
        }
        case Kind::Orders: {
            auto orders = body_reader.template read<std::vector<Order>>();
            if (!orders) return std::nullopt;
            // Done here, while the account of the envelope is at hand, so consumers see orders
            // with the derived fields filled in.
            for (auto& order : *orders) normalize_order(order, account_text);
            return message::Orders{account_text, std::move(*orders)};
        }
        case Kind::Positions: {
            auto positions = body_reader.template read<std::vector<Position>>();
            if (!positions) return std::nullopt;
            return message::Positions{account_text, std::move(*positions)};
        }
        case Kind::Quote: {
            auto records = body_reader.template read<std::vector<QuoteWire>>();
            if (!records) return std::nullopt;
            return message::Quotes{quotes_from(std::move(*records))};
        }
        case Kind::Trade: {
            auto records = body_reader.template read<std::vector<TradeWire>>();
            if (!records) return std::nullopt;
            return message::Trades{quotes_from(std::move(*records))};
        }
        case Kind::Summary:
            // The records are read only to check their shape and are then discarded. The message
            // carries no quotes, so it leads to no price events.
            if (!body_reader.template read<std::vector<SummaryWire>>()) return std::nullopt;
            return message::Summaries{};
        case Kind::ShortLocateDestinations: {
            auto body = body_reader.template read<ShortLocateDestinationsBody>();
            if (!body) return std::nullopt;
            return message::ShortLocateDestinations{std::move(body->destinationCodes)};
        }
        case Kind::ShortLocateOrder: {
            auto records = body_reader.template read<std::vector<ShortLocateOrderWire>>();
            if (!records) return std::nullopt;
            message::ShortLocateOrders out;
            out.requests.reserve(records->size());
            for (auto& r : *records) out.requests.push_back(request_from(std::move(r)));
            return out;
        }
        case Kind::ShortLocateUpdate: {
            auto body = body_reader.template read<ShortLocateUpdateBody>();
            if (!body) return std::nullopt;
            auto request = request_from(std::move(*body));
            // An update that names no request cannot be matched to anything, so it counts as
            // undecoded.
            if (!request) return std::nullopt;
            return message::ShortLocateUpdate{std::move(*request)};
        }
        case Kind::Instruments: {
            auto instruments = body_reader.template read<std::vector<Instrument>>();
            if (!instruments) return std::nullopt;
            return message::Instruments{std::move(*instruments)};
        }
        case Kind::DefaultRoutes: {
            auto body = body_reader.template read<DefaultRoutesBody>();
            if (!body) return std::nullopt;
            return message::DefaultRoutes{std::move(body->defaultRoutes)};
        }
        case Kind::UserSettings: {
            auto body = body_reader.template read<UserSettingsBody>();
            if (!body) return std::nullopt;
            return message::UserSettings{std::move(body->settings)};
        }
        case Kind::Ladder: {
            auto books = body_reader.template read<std::vector<LadderBookWire>>();
            if (!books) return std::nullopt;
            return message::Ladder{std::move(*books)};
        }
        case Kind::TimeAndSale: {
            auto symbols = body_reader.template read<std::vector<TimeAndSaleSymbolWire>>();
            if (!symbols) return std::nullopt;
            return message::TimeAndSale{std::move(*symbols)};
        }
        case Kind::Message:
            if constexpr (std::is_same_v<Body, TreeBody>) {
                auto rejections = extract_rejections(body_reader.tree());
                // An ordinary MESSAGE without rejections gives nullopt on purpose: into_message
                // then returns it as Unhandled with its body kept.
                if (rejections.empty()) return std::nullopt;
                return message::Rejections{std::move(rejections)};
            }
            break;
        case Kind::Unknown:
            break;
    }
    return std::nullopt;
}

// Keeps the order of the levels. The exchange codes are moved out, so the levels passed in must
// not be used afterwards.
std::vector<DepthLevel> depth_levels(std::vector<LadderLevelWire>& levels) {
    std::vector<DepthLevel> out;
    out.reserve(levels.size());
    for (auto& level : levels) {
        DepthLevel converted{level.price, level.size, {}};
        converted.market_makers.reserve(level.marketMakerTOs.size());
        for (auto& mm : level.marketMakerTOs)
            converted.market_makers.push_back(DepthMarketMaker{std::move(mm.exchangeCode), mm.size});
        out.push_back(std::move(converted));
    }
    return out;
}

// Visitor that appends events to `out` in message order. It takes each alternative by non-const
// reference so that contents can be moved out. std::visit needs an overload for every alternative,
// so a new message type does not compile until it is handled here.
struct EventsOf {
    std::vector<BrokerEvent>& out;

    // Puts all accounts into a single event, and `current` stays unset when the body named none.
    void operator()(message::Accounts& m) {
        event::Accounts e;
        e.accounts.reserve(m.accounts.size());
        for (auto& account : m.accounts) e.accounts.push_back(std::move(account).into_normalized());
        if (m.current) e.current = std::move(*m.current).into_normalized();
        out.emplace_back(std::move(e));
    }
    void operator()(message::AccountSwitched& m) { out.emplace_back(event::AccountSwitched{std::move(m.account_id)}); }
    void operator()(message::AccountMetrics& m) {
        out.emplace_back(event::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
    }
    void operator()(message::Orders& m) {
        out.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
    }
    void operator()(message::Positions& m) {
        out.emplace_back(event::Positions{std::move(m.account_id), std::move(m.positions)});
    }
    void operator()(message::Instruments& m) { out.emplace_back(event::Instruments{std::move(m.instruments)}); }
    void operator()(message::Quotes& m) { prices(m.quotes); }
    void operator()(message::Trades& m) { prices(m.quotes); }
    void operator()(message::Summaries& m) { prices(m.quotes); }
    void operator()(message::ShortLocateDestinations& m) {
        out.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
    }
    void operator()(message::ShortLocateUpdate& m) { out.emplace_back(event::ShortLocateUpdate{std::move(m.request)}); }
    // One event per request, of the same type as a single update, so consumers need not know which
    // wire form it came from.
    void operator()(message::ShortLocateOrders& m) {
        out.reserve(out.size() + m.requests.size());
        for (auto& request : m.requests) out.emplace_back(event::ShortLocateUpdate{std::move(request)});
    }
    void operator()(message::DefaultRoutes& m) { out.emplace_back(event::DefaultRoutes{std::move(m.routes)}); }
    void operator()(message::UserSettings& m) { out.emplace_back(event::UserSettings{std::move(m.settings)}); }
    void operator()(message::Ladder& m) {
        for (auto& book : m.books) {
            // Books with any other model filter produce no event.
            if (book.orderBookSymbol.modelFilter != "ORDER") continue;
            out.emplace_back(event::DepthUpdate{std::move(book.orderBookSymbol.symbol), depth_levels(book.bids),
                                                depth_levels(book.asks)});
        }
    }
    void operator()(message::TimeAndSale& m) {
        for (auto& record : m.symbols) {
            for (auto& entry : record.list) {
                // The symbol is copied, not moved, because each entry of the record needs it. Two
                // symbols with 3 and 2 entries give 5 events.
                out.emplace_back(event::TimeAndSale{record.symbol, std::move(entry.exchangeCode).value_or(""),
                                                    entry.time, entry.price, entry.size});
            }
        }
    }
    void operator()(message::Rejections& m) {
        out.reserve(out.size() + m.rejections.size());
        for (auto& r : m.rejections)
            out.emplace_back(event::OrderRejection{std::move(r.code), std::move(r.symbol), std::move(r.reason)});
    }
    // Undecoded messages yield no events; a caller who wants them must look at the message itself.
    void operator()(message::Unhandled&) {}

    void prices(std::vector<PriceQuote>& quotes) {
        out.reserve(out.size() + quotes.size());
        for (auto& quote : quotes) out.emplace_back(event::PriceUpdate{std::move(quote)});
    }
};

}  // namespace

// Fills in missing fields only: a value the order already has is left as it is, so calling this
// twice changes nothing more.
void normalize_order(Order& order, const std::string& account_id) {
    // An empty account_id means the envelope named no account, and the order's account then stays
    // unset instead of becoming empty text.
    if (!order.account && !account_id.empty()) order.account = account_id;
    if (!order.instrument) {
        if (auto key = order.instruments.first_key()) order.instrument = *key;  // the first in byte order
    }
    // The sign of the quantity gives the side: -100 is SELL, 100 is BUY, and 0 counts as BUY.
    // Without a quantity the side stays unset.
    if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
    if (!order.tif) order.tif = order.timeInForce;
    if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
    if (!order.transactionTime) {
        // A fill time takes precedence over a modification time, whichever is later. With neither,
        // transactionTime stays unset.
        if (order.lastFillTime) order.transactionTime = epoch_ms_to_iso(*order.lastFillTime);
        else if (order.modifiedTime) order.transactionTime = epoch_ms_to_iso(*order.modifiedTime);
    }
}

ShortLocateStatus short_locate_order_status(std::string_view state) {
    if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    // States not listed above are treated as still in progress rather than as a failure.
    return ShortLocateStatus::Pending;
}

// Separate from short_locate_order_status because updates use other words. REJECTED is Failed, but
// REJECTED_BY_USER is Declined; unlisted words become Pending.
ShortLocateStatus short_locate_update_status(std::string_view status) {
    using S = ShortLocateStatus;
    static constexpr std::array<std::pair<std::string_view, S>, 16> table{{
        {"PENDING", S::Pending},     {"SUBMITTED", S::Pending},         {"PROCESSING", S::Pending},
        {"QUOTED", S::Quoted},       {"OFFER", S::Quoted},              {"AVAILABLE", S::Quoted},
        {"ACCEPTED", S::Accepted},   {"FILLED", S::Accepted},           {"CONFIRMED", S::Accepted},
        {"DECLINED", S::Declined},   {"REJECTED_BY_USER", S::Declined}, {"EXPIRED", S::Expired},
        {"TIMEOUT", S::Expired},     {"FAILED", S::Failed},             {"REJECTED", S::Failed},
        {"ERROR", S::Failed},
    }};
    for (const auto& [word, value] : table)
        if (word == status) return value;
    return S::Pending;
}

// Always gives a message: whatever decode does not take comes back as Unhandled.
DxTradeMessage into_message(WsEnvelope envelope) {
    const std::string account_text = value_to_string(envelope.accountId());
    // The reader sees the envelope as const, so after a failed decode it is still whole and can be
    // moved into unhandled below.
    if (auto decoded = decode(kind_of(envelope.type), TreeBody{envelope}, account_text)) return std::move(*decoded);
    return unhandled(std::move(envelope));
}

// Walks the top-level members once and decodes the body as it passes. nullopt does not mean the
// text is bad, only that this reader does not take it: tree kinds, unknown types, repeated members
// and unexpected shapes all end that way.
std::optional<DxTradeMessage> decode_envelope_records(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the tree path skips a byte-order mark
    JsonCursor c(text);
    if (!c.open('{')) return std::nullopt;
    std::optional<std::string> type;
    std::optional<Json> account;
    std::optional<DxTradeMessage> decoded;
    // Tells whether accountId was already known when the body was decoded; if it turns up later,
    // the body must be read again.
    bool decoded_with_account = false;
    std::size_t body_at = 0;
    bool has_body = false;
    bool first = true;
    while (c.more('}', first)) {
        std::string_view key;
        if (!c.string(key) || !c.expect(':')) return std::nullopt;
        if (key == "type") {
            std::string text_of_type;
            // A second type, accountId or body ends this path, so it never has to choose between
            // duplicates.
            if (type || !c.string(text_of_type)) return std::nullopt;
            type = std::move(text_of_type);
        } else if (key == "accountId") {
            Json value;
            if (account || !c.value(value)) return std::nullopt;
            account = std::move(value);
        } else if (key == "body") {
            if (has_body) return std::nullopt;
            has_body = true;
            // Noted before the body is read or skipped, as the second read starts from here.
            body_at = c.pos();
            // With the type not yet seen this is Unknown, so the body is skipped for now and read
            // after the loop.
            const Kind kind = type ? kind_of(*type) : Kind::Unknown;
            if (!reads_records(kind)) {
                if (!c.skip()) return std::nullopt;
                continue;
            }
            // The usual order (type before body): decode in this one pass.
            decoded = decode(kind, TextBody{c}, account ? value_to_string(*account) : std::string());
            // No second attempt is made here: a body that fails under its known type would fail
            // again.
            if (!decoded || !c.ok()) return std::nullopt;
            decoded_with_account = account.has_value();
        } else if (!c.skip()) {
            return std::nullopt;
        }
    }
    // The closing brace must end the text, and both type and body must have been seen.
    if (!c.end() || !type || !has_body) return std::nullopt;
    // Worked out again because the type may have followed the body. Kinds that need the tree,
    // whose body was skipped above, leave here.
    const Kind kind = kind_of(*type);
    if (!reads_records(kind)) return std::nullopt;
    // With type, accountId, body the first result stands. With body before type there is no result
    // yet. With type, body, accountId there is one, but it was made with an empty account, so its
    // orders would lack theirs.
    if (!decoded || (account && !decoded_with_account)) {
        // The type, or the account the records take, came after the body: read the body again.
        decoded.reset();
        JsonCursor body(text, body_at, 1);
        // Only the body is read this time; the loop has already checked the rest of the envelope
        // up to its end.
        decoded = decode(kind, TextBody{body}, account ? value_to_string(*account) : std::string());
        if (!decoded || !body.ok()) return std::nullopt;
    }
    return decoded;
}

// nullopt means the text was too large for the tree or could not be parsed as an envelope. An
// unknown type in a text of permitted size still comes back, as Unhandled.
std::optional<DxTradeMessage> decode_envelope_text(std::string_view text) {
    if (auto decoded = decode_envelope_records(text)) return decoded;
    // Larger messages than this never reach the tree, whose memory is about ten times the text; what the
    // record reader does not take of them is dropped.
    if (text.size() > max_tree_envelope) return std::nullopt;
    auto envelope = parse_ws_envelope(text);
    if (!envelope) return std::nullopt;
    return into_message(std::move(*envelope));
}

// Takes the message by value because the visitor moves its contents out. The list can be empty,
// for example for Unhandled or for a ladder without ORDER books.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
    std::vector<BrokerEvent> events;
    std::visit(EventsOf{events}, message);
    return events;
}

}  // namespace kestrix::dxtrade
