#pragma once
// The keys the configuration file knows, and the keys of a file that are none of them. Loading ignores
// unknown keys; `doctor` names them with the known key a slip most likely meant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

struct UnknownConfigKey {
    std::string key;                        // dotted: "broker.brokr_type", "hotkeys[2].qty", "sesion"
    std::optional<std::string> suggestion;  // the nearest known key of the same table, dotted the same way
};

// The unknown keys of a configuration document, in the file's order within each table. A text that is not
// a TOML document has none (its parse failure is the load's to report).
std::vector<UnknownConfigKey> unknown_config_keys(std::string_view text);

}  // namespace kestrix
