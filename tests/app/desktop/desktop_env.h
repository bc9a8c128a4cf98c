// One Xvfb server and one private D-Bus session bus for the whole test
// program, started before the first case: DISPLAY, DBUS_SESSION_BUS_ADDRESS
// and XDG_RUNTIME_DIR point at them for the program and the clients it
// starts. Both report readiness on a pipe (Xvfb -displayfd, dbus-daemon
// --print-address), so nothing waits on a clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fenndb::app::testing {

// "DISPLAY=:N", "DBUS_SESSION_BUS_ADDRESS=...", "XDG_RUNTIME_DIR=...",
// "NO_AT_BRIDGE=1": what a client started by a test needs.
const std::vector<std::string>& desktop_env();

// Runs the GTK main loop until `done` is true or `limit` passed; false then.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace fenndb::app::testing
