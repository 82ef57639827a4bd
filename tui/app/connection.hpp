#pragma once
// How the terminal connects beside the other front ends of the same configuration.
//
// It keeps its own live connection (core/live: one login, reconnects, the picture) with its own TWS client
// id, so it never meets "client id already in use" beside a one-shot command (client_id) or a warm session
// (client_id + 100). Commands from other shells must not log in a second time where that logs the first
// login out (a DXtrade web session), so while the terminal runs it serves them itself: it listens on the
// configuration's session socket and answers them through its own connection, exactly as a warm session
// would. When a warm session already answers there:
//   - Interactive Brokers: the terminal connects beside it with its own client id (no clash) and the other
//     shells' commands keep going through the session;
//   - DXtrade: the terminal's login would log the session out, so it refuses to start and says how to stop
//     the session.

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/config.hpp"

namespace kestrix::tui {

// [tui] client_id, else the broker's client_id (default 2001) plus 200, wrapping within the signed 32-bit
// range.
std::int32_t terminal_client_id(const Config& config);

enum class BesideSession { Host, Beside, Refuse };

// What to do about a warm session given whether one answers for the configuration.
BesideSession beside_session(BrokerType type, bool session_answers);

// The refusal's message for a DXtrade configuration that a warm session serves (ends in "\n").
std::string session_refusal(const std::string& config_path);

}  // namespace kestrix::tui
