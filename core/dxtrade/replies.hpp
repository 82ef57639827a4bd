#pragma once
// The REST replies the DXtrade requests read, as records for the field-table reader. Every field is
// lenient: a key that is missing or holds another JSON type reads as absent, so a reply only counts for
// what it plainly says. Read them with `read_json_value` (the last of two equal keys wins).

#include <optional>
#include <string>

#include "core/domain/json_codec.hpp"

namespace kestrix::dxtrade {

// The buying-power pre-check (prospective metrics) of an order.
struct PrecheckMetrics {
    std::optional<bool> potentialDayTrader{};
};
struct PrecheckReply {
    std::optional<double> resultingBP{};
    std::optional<double> estimatedBPEffect{};
    std::optional<PrecheckMetrics> metrics{};
};

// A short-locate answer: {"status": "FAILED"|"ERROR", "message": ...} refuses; "error" may carry the reason
// of a failed call.
struct LocateReply {
    std::optional<std::string> status{};
    std::optional<std::string> message{};
    std::optional<std::string> error{};
};

// The login answer: successful only when loginInfoTO.successful is the JSON true.
struct LoginInfo {
    std::optional<bool> successful{};
};
struct LoginReply {
    std::optional<LoginInfo> loginInfoTO{};
};

}  // namespace kestrix::dxtrade

namespace kestrix {
template <>
struct JsonFields<dxtrade::PrecheckMetrics> {
    static constexpr auto fields = std::tuple{
        field("potentialDayTrader", &dxtrade::PrecheckMetrics::potentialDayTrader, wrong_type_as_absent),
    };
};
template <>
struct JsonFields<dxtrade::PrecheckReply> {
    using R = dxtrade::PrecheckReply;
    static constexpr auto fields = std::tuple{
        field("resultingBP", &R::resultingBP, nan_as_none),
        field("estimatedBPEffect", &R::estimatedBPEffect, nan_as_none),
        field("metrics", &R::metrics, wrong_type_as_absent),
    };
};
template <>
struct JsonFields<dxtrade::LocateReply> {
    using R = dxtrade::LocateReply;
    static constexpr auto fields = std::tuple{
        field("status", &R::status, wrong_type_as_absent),
        field("message", &R::message, wrong_type_as_absent),
        field("error", &R::error, wrong_type_as_absent),
    };
};
template <>
struct JsonFields<dxtrade::LoginInfo> {
    static constexpr auto fields = std::tuple{
        field("successful", &dxtrade::LoginInfo::successful, wrong_type_as_absent),
    };
};
template <>
struct JsonFields<dxtrade::LoginReply> {
    static constexpr auto fields = std::tuple{
        field("loginInfoTO", &dxtrade::LoginReply::loginInfoTO, wrong_type_as_absent),
    };
};
}  // namespace kestrix
