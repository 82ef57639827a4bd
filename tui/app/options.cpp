/*
 * Walks the arguments once, left to right, and collects the config path, broker and symbol,
 * stopping at the first argument it cannot place. Options are tried before plain words, so they
 * work on either side of `tui`, while a symbol is taken only after it. The values are stored
 * without checking that they make sense.
 */
#include "tui/app/options.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::tui {

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
    Options out;
    bool seen_tui = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A value option: "-c PATH", "--config PATH", "--config=PATH", "-cPATH".
        auto value_of = [&](std::string_view shorter, std::string_view longer,
                            std::optional<std::string>& target) -> std::optional<std::string> {
            std::optional<std::string> value;
            if (arg == shorter || arg == longer) {
                // The next argument is taken as the value whatever it looks like, even with a
                // leading dash; only a missing one is an error.
                if (i + 1 >= args.size())
                    return fmt::format("{} requires an argument", longer);
                value = args[++i];
            } else if (arg.starts_with(std::string(longer) + "=")) {
                value = std::string(arg.substr(longer.size() + 1));
            } else if (arg.size() > shorter.size() && arg.starts_with(shorter) && !arg.starts_with("--")) {
                value = std::string(arg.substr(shorter.size()));
            } else {
                return std::nullopt;
            }
            target = std::move(value);
            // Nullopt means the argument is not this option, an empty string that the value was
            // stored, and other text is the error to return.
            return std::string();
        };
        if (auto done = value_of("-c", "--config", out.config)) {
            if (!done->empty()) return std::unexpected(*done);
            continue;
        }
        if (auto done = value_of("-b", "--broker", out.broker)) {
            if (!done->empty()) return std::unexpected(*done);
            continue;
        }
        if (arg == "--no-session") continue;
        if (!seen_tui && arg == "tui") {
            seen_tui = true;
            continue;
        }
        // A second `tui` becomes the symbol here, while a plain word after the symbol is refused
        // below.
        if (seen_tui && !out.symbol && !arg.starts_with("-")) {
            out.symbol = std::string(arg);
            continue;
        }
        return std::unexpected(fmt::format("unexpected argument '{}'", escape_control(arg)));
    }
    if (!seen_tui) return std::unexpected("the command line names no `tui`: run it as `kestrix-cli tui [SYMBOL]`");
    return out;
}

}  // namespace kestrix::tui
