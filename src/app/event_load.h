// A test-only source of event-bus load for the fan-out benchmark: with the
// environment variable FENNDB_TEST_EVENTS_PER_SECOND set to a positive
// number, the client publishes that many "sync_activity" progress events
// per second through the runner's publishing routine, each stamped with
// the time it was published. Unset (the default), nothing runs.
//
// Thread safety: the task runs as one coroutine on the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "client/event_bus.h"

namespace fenndb::app {

inline constexpr const char* kTestEventRateVariable = "FENNDB_TEST_EVENTS_PER_SECOND";

// The rate the variable asks for; none when it is unset, not a number or
// not positive.
std::optional<double> TEST_event_load_rate();

// Starts the load when the variable asks for it; it ends with the executor.
void TEST_maybe_start_event_load(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<client::EventBus> bus);

}  // namespace fenndb::app
