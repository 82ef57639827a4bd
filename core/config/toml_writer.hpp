#pragma once
// Writes a Config as a TOML document in a fixed layout: keys in their declared order, not sorted.

#include <string>
#include <string_view>

#include "core/config/config.hpp"

namespace kestrix {

// A TOML basic string literal: "..." with quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text);

// A TOML float: the shortest text that reads back to the same double, with ".0" added to whole numbers;
// nan and inf in TOML spelling.
std::string toml_float(double value);

// The document written by the credential migration:
//   theme (when present) and `hotkeys = []` (when the list is empty) at the root, then
//   [broker]  broker_type, base_url, gateway_address?, client_id?
//   [account] id?, allow_live
//   [tui]     refresh_ms, debug_log?, and each further front-end key the file set
//   [[hotkeys]] key, action, quantity?, price_offset?   (one block per binding)
// Credentials (file or runtime) are never written.
std::string write_config_toml(const Config& config);

}  // namespace kestrix
