#pragma once
// DXtrade wire decoding, the whole public surface:
//   parse_atmosphere_frame(frame) -> AtmosphereFrame { optional tracking_id; vector<DxTradeMessage> }
//   into_message(WsEnvelope) -> DxTradeMessage          (never fails; Unhandled for what does not decode)
//   into_broker_events(DxTradeMessage) -> vector<BrokerEvent>
//   value_to_string(const Json&) -> text of an account id

#include "core/dxtrade/wire_bodies.hpp"
#include "core/dxtrade/wire_decode.hpp"
#include "core/dxtrade/wire_envelope.hpp"
#include "core/dxtrade/wire_frames.hpp"
