/*
 * Turns an Error into its display line: the kind picks a prefix for the carried message, except
 * that a live-account refusal builds whole sentences around the account id.
 */
#include "core/util/error.hpp"

#include <fmt/format.h>

namespace kestrix {

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::Config:
        case Kind::Broker: return fmt::format("config error: {}", message_);
        case Kind::Login: return fmt::format("login failed: {}", message_);
        case Kind::Http: return fmt::format("HTTP error: {}", message_);
        case Kind::WebSocket: return fmt::format("WebSocket error: {}", message_);
        case Kind::Json: return fmt::format("JSON error: {}", message_);
        case Kind::Io: return fmt::format("IO error: {}", message_);
        case Kind::LiveAccountGuard: {
            // Three states are shown: an unset flag prints None, so "not known" stays distinct
            // from a known false, which prints Some(false).
            std::string paper = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). "
                "Set allow_live = true to trade on live accounts.",
                message_, paper);
        }
    }
    return message_;
}

}  // namespace kestrix
