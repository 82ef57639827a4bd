/*
 * Decides which client id the terminal connects with, and whether it hosts the other shells'
 * commands, runs beside a session that already answers, or refuses to start.
 */
#include "tui/app/connection.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::tui {

std::int32_t terminal_client_id(const Config& config) {
    if (config.tui.client_id) return *config.tui.client_id;
    // Summed in 64 bits because 2147483647 + 200 does not fit in 32; taking off 2^32 below turns
    // it into -2147483449.
    std::int64_t id = std::int64_t{config.broker.client_id.value_or(kDefaultClientId)} + 200;
    if (id > std::numeric_limits<std::int32_t>::max()) id -= std::int64_t{1} << 32;
    return static_cast<std::int32_t>(id);
}

BesideSession beside_session(BrokerType type, bool session_answers) {
    if (!session_answers) return BesideSession::Host;
    return type == BrokerType::Ibkr ? BesideSession::Beside : BesideSession::Refuse;
}

std::string session_refusal(const std::string& config_path) {
    return fmt::format(
        "A session is running for {} (dxtrade): the terminal's own login would log it out. Stop it first "
        "(kestrix-cli session stop); while the terminal runs, it answers the other commands itself\n",
        escape_control(config_path));
}

}  // namespace kestrix::tui
