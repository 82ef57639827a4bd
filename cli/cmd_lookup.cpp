// lookup: symbol search, instrument details and the easy-/hard-to-borrow status of each symbol given.
#include <array>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/format.hpp"
#include "cli/symbol_case.hpp"
#include "core/text.hpp"

namespace kestrix::cli {
namespace {

// The borrow line from the instrument's additional fields: the first key present wins, in this order.
std::string borrow_line(const Instrument& instrument) {
    static constexpr std::array<std::string_view, 3> keys = {"EASY_TO_BORROW", "easyToBorrow", "easy_to_borrow"};
    if (instrument.additionalFields) {
        for (std::string_view key : keys) {
            auto it = instrument.additionalFields->find(std::string(key));
            if (it == instrument.additionalFields->end()) continue;
            const std::string& v = it->second;
            if (v == "true" || v == "1" || v == "Y") return "Borrow:      ETB (Easy to Borrow)\n";
            if (v == "false" || v == "0" || v == "N") return "Borrow:      HTB (Hard to Borrow)\n";
            return fmt::format("Borrow:      {} (raw)\n", escape_control(v));
        }
    }
    return "Borrow:      --\n";
}

void lookup_one(const BrokerHandle& handle, const std::string& symbol, Output io) {
    auto suggestions = handle.search_symbol(symbol);
    if (!suggestions) {
        io.err << fmt::format("Symbol search failed for '{}': {}\n", symbol, suggestions.error().to_string());
        return;
    }
    if (suggestions->empty()) {
        io.err << fmt::format("No results for '{}'\n", symbol);
        return;
    }
    const SymbolSuggest& first = suggestions->front();
    io.out << fmt::format("=== {} ===\n", escape_control(first.name.value_or(symbol)));
    if (first.description) io.out << fmt::format("Description: {}\n", escape_control(*first.description));
    if (first.type) io.out << fmt::format("Type:        {}\n", escape_control(*first.type));
    if (first.exchange) io.out << fmt::format("Exchange:    {}\n", escape_control(*first.exchange));

    auto instrument = handle.get_instrument_info(symbol);
    if (!instrument) {
        io.err << fmt::format("Instrument info failed for '{}': {}\n", symbol, instrument.error().to_string());
        return;
    }
    io.out << borrow_line(*instrument);
    if (instrument->quantityIncrement)
        io.out << fmt::format("Qty Incr:    {}\n", shortest_number(*instrument->quantityIncrement));
    if (instrument->priceIncrement)
        io.out << fmt::format("Price Incr:  {}\n", shortest_number(*instrument->priceIncrement));
    if (instrument->multiplier) io.out << fmt::format("Multiplier:  {}\n", shortest_number(*instrument->multiplier));
    if (instrument->open) io.out << fmt::format("Market Open: {}\n", *instrument->open ? "Yes" : "No");
}

}  // namespace

int cmd_lookup(BrokerSession& session, const LookupArgs& args, Output io, const Timings&) {
    bool first = true;
    for (const auto& typed : args.symbols) {
        if (!first) io.out << "\n";
        first = false;
        lookup_one(*session.handle, ascii_upper(typed), io);
    }
    return 0;
}

}  // namespace kestrix::cli
