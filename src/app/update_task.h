// The start-up's update check: one check_for_update on the blocking pool,
// at once, then the task ends (no periodic check). The first shutdown
// cause, or the server's own stop (the tray's Quit), abandons it, and with
// it every later check and download of the update routes, so that no
// shutdown waits for the update service.
//
// Thread safety: call once, from start-up.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/shutdown_signal.h"
#include "update/update_state.h"

namespace fenndb::app {

void spawn_update_check(std::shared_ptr<update::UpdateState> update, const boost::asio::any_io_executor& blocking,
                        const std::shared_ptr<InterruptWait>& interrupt, const std::shared_ptr<ShutdownLatch>& api,
                        const std::shared_ptr<ShutdownLatch>& server_stop = nullptr);

}  // namespace fenndb::app
