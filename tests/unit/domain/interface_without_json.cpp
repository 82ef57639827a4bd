// Code that uses only the records, the events, the state and the broker interface builds without the JSON
// library: this file is part of a test program and fails to compile when one of these headers brings it in.
#include "core/broker/broker.hpp"
#include "core/domain/events.hpp"
#include "core/state/state.hpp"
#include "core/domain/types.hpp"

#if defined(NLOHMANN_JSON_VERSION_MAJOR)
#error "the records, events, state or broker interface include the JSON library"
#endif
