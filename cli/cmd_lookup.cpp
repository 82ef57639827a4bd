// lookup: symbol search, instrument details and the easy-/hard-to-borrow status of each symbol given.
#include <array>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/json_reports.hpp"
#include "cli/symbol_case.hpp"
#include "core/util/text.hpp"

namespace kestrix::cli {
namespace {

// The easy-to-borrow flag among the instrument's additional fields: the first key present wins, in this
// order. Easy and Hard for the listed spellings, Raw (with the value) for any other value.
struct BorrowFlag {
    enum Kind { Easy, Hard, Raw } kind;
    std::string_view raw;
};

std::optional<BorrowFlag> borrow_flag(const Instrument& instrument) {
    static constexpr std::array<std::string_view, 3> keys = {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"};
    if (instrument.additionalFields) {
        for (std::string_view key : keys) {
            auto it = instrument.additionalFields->find(std::string(key));
            if (it == instrument.additionalFields->end()) continue;
            const std::string& v = it->second;
            if (v == "true" || v == "1" || v == "Y") return BorrowFlag{BorrowFlag::Easy, v};
            if (v == "false" || v == "0" || v == "N") return BorrowFlag{BorrowFlag::Hard, v};
            return BorrowFlag{BorrowFlag::Raw, v};
        }
    }
    return std::nullopt;
}

std::string borrow_line(const Instrument& instrument) {
    auto flag = borrow_flag(instrument);
    if (!flag) return "Borrow:      --\n";
    if (flag->kind == BorrowFlag::Easy) return "Borrow:      ETB (Easy to Borrow)\n";
    if (flag->kind == BorrowFlag::Hard) return "Borrow:      HTB (Hard to Borrow)\n";
    return fmt::format("Borrow:      {} (raw)\n", escape_control(flag->raw));
}

// The first search result for `symbol`, or nothing after saying why on `err`.
std::optional<SymbolSuggest> first_suggestion(const BrokerHandle& handle, const std::string& symbol,
                                              std::ostream& err) {
    auto suggestions = handle.search_symbol(symbol);
    if (!suggestions) {
        err << fmt::format("Symbol search failed for '{}': {}\n", escape_control(symbol),
                           escape_control(suggestions.error().to_string()));
        return std::nullopt;
    }
    if (suggestions->empty()) {
        err << fmt::format("No results for '{}'\n", escape_control(symbol));
        return std::nullopt;
    }
    return std::move(suggestions->front());
}

// The instrument details of `symbol`, or nothing after saying why on `err`.
std::optional<Instrument> instrument_info(const BrokerHandle& handle, const std::string& symbol, std::ostream& err) {
    auto instrument = handle.get_instrument_info(symbol);
    if (!instrument) {
        err << fmt::format("Instrument info failed for '{}': {}\n", escape_control(symbol),
                           escape_control(instrument.error().to_string()));
        return std::nullopt;
    }
    return std::move(*instrument);
}

void lookup_one(const BrokerHandle& handle, const std::string& symbol, Output io) {
    auto found = first_suggestion(handle, symbol, io.err);
    if (!found) return;
    const SymbolSuggest& first = *found;
    io.out << fmt::format("=== {} ===\n", escape_control(first.name.value_or(symbol)));
    if (first.description) io.out << fmt::format("Description: {}\n", escape_control(*first.description));
    if (first.type) io.out << fmt::format("Type:        {}\n", escape_control(*first.type));
    if (first.exchange) io.out << fmt::format("Exchange:    {}\n", escape_control(*first.exchange));

    auto instrument = instrument_info(handle, symbol, io.err);
    if (!instrument) return;
    io.out << borrow_line(*instrument);
    if (instrument->quantityIncrement)
        io.out << fmt::format("Qty Incr:    {}\n", shortest_number(*instrument->quantityIncrement));
    if (instrument->priceIncrement)
        io.out << fmt::format("Price Incr:  {}\n", shortest_number(*instrument->priceIncrement));
    if (instrument->multiplier) io.out << fmt::format("Multiplier:  {}\n", shortest_number(*instrument->multiplier));
    if (instrument->open) io.out << fmt::format("Market Open: {}\n", *instrument->open ? "Yes" : "No");
}

// One element of the JSON array: the symbol looked up, the first search result's fields, the borrow status
// ("ETB", "HTB" or the platform's own value; left out when unknown) and the instrument details (left out
// when they could not be had).
OrderedJson lookup_json(const BrokerHandle& handle, const std::string& symbol, const SymbolSuggest& first,
                        std::ostream& err) {
    OrderedJson entry = {{"symbol", symbol}};
    entry.update(report_json(first));
    auto instrument = instrument_info(handle, symbol, err);
    if (!instrument) return entry;
    if (auto flag = borrow_flag(*instrument)) {
        if (flag->kind == BorrowFlag::Easy) entry["borrow"] = "ETB";
        else if (flag->kind == BorrowFlag::Hard) entry["borrow"] = "HTB";
        else entry["borrow"] = flag->raw;
    }
    entry["instrument"] = report_json(*instrument);
    return entry;
}

}  // namespace

int cmd_lookup(BrokerConnection& broker, const LookupArgs& args, Output io, const Timings&) {
    if (args.json) {
        // One element per symbol found, in the order given; failures are reported on io.err as above.
        OrderedJson found = OrderedJson::array();
        for (const auto& typed : args.symbols) {
            std::string symbol = ascii_upper(typed);
            if (auto first = first_suggestion(*broker.handle, symbol, io.err))
                found.push_back(lookup_json(*broker.handle, symbol, *first, io.err));
        }
        print_json(found, io.out);
        return 0;
    }
    bool first = true;
    for (const auto& typed : args.symbols) {
        if (!first) io.out << "\n";
        first = false;
        lookup_one(*broker.handle, ascii_upper(typed), io);
    }
    return 0;
}

}  // namespace kestrix::cli
