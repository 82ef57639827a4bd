// Symbol search, instrument details, account switch, market-data subscriptions and the order-history
// request.
#include <fmt/format.h>

#include "core/dxtrade/auth.hpp"
#include "core/dxtrade/browser.hpp"
#include "core/dxtrade/requests.hpp"

namespace kestrix::dxtrade {

// One suggestion as the platform sends it; keys other than these six are ignored.
struct DxSuggestion {
    Json id = Json(Json::value_t::discarded);  // stays discarded when the key is missing; null is kept
    std::optional<std::string> name{};
    std::optional<std::string> description{};
    std::optional<std::string> type{};
    std::optional<std::string> exchange{};
    std::optional<double> tickSize{};
};

}  // namespace kestrix::dxtrade

namespace kestrix {
template <>
struct JsonFields<dxtrade::DxSuggestion> {
    using S = dxtrade::DxSuggestion;
    static constexpr auto fields = std::tuple{
        field("id", &S::id),
        field("name", &S::name),
        field("description", &S::description),
        field("type", &S::type),
        field("exchange", &S::exchange),
        field("tickSize", &S::tickSize),
    };
};
}  // namespace kestrix

namespace kestrix::dxtrade {
namespace {

Error read_json_error(const Error& e) { return Error::io(fmt::format("Failed to read JSON: {}", e.message())); }

// A suggestion id as text: a string unchanged, a number in its decimal form, null as empty text, anything
// else as its compact JSON text.
std::string id_text(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_null()) return {};
    return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<std::vector<SymbolSuggest>> read_suggestions(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return fail(read_json_error(doc.error()));
    const Json& root = doc->root();
    if (!root.is_object()) return fail(read_json_error(json_error::invalid_type(root, "an object")));
    auto r = root.find("root");
    if (r == root.end()) return std::vector<SymbolSuggest>{};
    if (!r->is_object()) return fail(read_json_error(json_error::in_field("root", json_error::invalid_type(*r, "an object"))));
    auto s = r->find("suggests");
    if (s == r->end()) return std::vector<SymbolSuggest>{};
    auto list = read_json<std::vector<DxSuggestion>>(*doc, *s);
    if (!list) return fail(read_json_error(json_error::in_field("root", json_error::in_field("suggests", list.error()))));
    std::vector<SymbolSuggest> out;
    out.reserve(list->size());
    for (auto& d : *list) {
        SymbolSuggest sg;
        // A present id (null included) becomes text; only a missing key stays absent.
        if (!d.id.is_discarded()) sg.id = id_text(d.id);
        sg.name = std::move(d.name);
        sg.description = std::move(d.description);
        sg.type = std::move(d.type);
        sg.exchange = std::move(d.exchange);
        sg.tickSize = d.tickSize;
        out.push_back(std::move(sg));
    }
    return out;
}

namespace {

// Sends a request whose outcome the operation does not report.
void send_and_forget(const net::HttpClient& http, net::Method method, const std::string& url,
                     const net::Headers& headers, std::string_view body) {
    (void)http.request(method, url, headers, body);
}

std::string dump_or_empty_object(const Json& value) {
    auto text = dump_json(value);
    return text ? std::move(*text) : std::string("{}");
}

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& text) const {
    std::string url = fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                                  base_url(), encode_query_component(text));
    auto outcome = http().get(url, auth_headers());
    if (!outcome) return fail(outcome.error().to_error());
    return read_suggestions(outcome->body);
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) const {
    std::string url = fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                  base_url(), encode_query_component(symbol));
    auto outcome = http().get(url, auth_headers());
    if (!outcome) return fail(outcome.error().to_error());
    auto instrument = read_json<Instrument>(outcome->body);
    if (!instrument) return fail(read_json_error(instrument.error()));
    return std::move(*instrument);
}

Status DxTradeHandle::switch_account(const std::string& account_id) const {
    // The jar stays locked for the whole switch so that no request goes out with the cookies of the old
    // account while the server changes it; the account id is set only after the jar is released.
    Status switched = cookie_jar().with_locked([&](CookieJar& jar) {
        return dxtrade::switch_account(http(), base_url(), csrf_token(), account_id, jar);
    });
    if (!switched) return switched;
    set_active_account(account_id);
    return {};
}

Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) const {
    Json instruments{{"instruments", symbols}};
    send_and_forget(http(), net::Method::Put, base_url() + "/api/instruments/subscribeInstrumentSymbols",
                    auth_headers(), dump_or_empty_object(instruments));
    Json marketdata{{"symbolsToAdd", symbols}, {"symbolsToRemove", Json::array()}};
    send_and_forget(http(), net::Method::Put, base_url() + "/api/marketdata", auth_headers(),
                    dump_or_empty_object(marketdata));
    return {};
}

Status DxTradeHandle::release_quotes(const std::vector<std::string>& symbols) const {
    Json marketdata{{"symbolsToAdd", Json::array()}, {"symbolsToRemove", symbols}};
    send_and_forget(http(), net::Method::Put, base_url() + "/api/marketdata", auth_headers(),
                    dump_or_empty_object(marketdata));
    return {};
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) const {
    auto entries = [](const std::vector<std::string>& symbols) {
        Json list = Json::array();
        for (const auto& s : symbols) {
            list.push_back(Json{{"modelFilter", "ORDER"}, {"symbol", s}});
            list.push_back(Json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
        }
        return list;
    };
    Json body{{"symbolsToAdd", entries(add)}, {"symbolsToRemove", entries(remove)}};
    send_and_forget(http(), net::Method::Put, base_url() + "/api/marketdepth", auth_headers(),
                    dump_or_empty_object(body));
    return {};
}

Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) const {
    Json body{{"symbolsToAdd", add}, {"symbolsToRemove", remove}};
    send_and_forget(http(), net::Method::Put, base_url() + "/api/timeandsale", auth_headers(),
                    dump_or_empty_object(body));
    return {};
}

Status DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
    // The orders come back as ORDERS messages on the stream; the HTTP answer carries nothing.
    send_and_forget(http(), net::Method::Post,
                    fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url(), from_ms, to_ms),
                    auth_headers(), {});
    return {};
}

}  // namespace kestrix::dxtrade
