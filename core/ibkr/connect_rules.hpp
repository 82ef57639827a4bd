#pragma once
// The rules of the Interactive Brokers connect that stand on their own: where to connect, as which client,
// which hint a failure gets, which account becomes current.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/ibkr/tws/failure.hpp"

namespace kestrix::ibkr {

inline constexpr std::string_view default_gateway_address = kDefaultGatewayAddress;
inline constexpr std::int32_t default_client_id = kDefaultClientId;

// Process-wide, 0 at start: every connect takes its value and increments it in one atomic step, whether or
// not the connection then succeeds, so concurrent connects of one process never share a client id.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

// The configured gateway_address, or "127.0.0.1:4002".
std::string gateway_address(const Config& config);

// The configured client_id (default 2001) plus `offset`, wrapping within the signed 32-bit range.
std::int32_t client_id_with_offset(const Config& config, std::int32_t offset);

// What to tell the user after a failed connect, by the client's failure kind: a rejected connection, an
// absent TWS (refused), or nothing. The hints begin with a blank, an em dash and a blank.
std::string_view connect_failure_hint(tws::FailureKind kind);

// The configured account when TWS manages it (exact match), otherwise TWS's first account. `managed` must
// not be empty.
std::string choose_current_account(const std::vector<std::string>& managed,
                                   const std::optional<std::string>& configured);

}  // namespace kestrix::ibkr
