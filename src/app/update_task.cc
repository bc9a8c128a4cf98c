/*
 * Ties the update state to the shutdown latches so that any of them abandons it, then queues a
 * single check on the blocking executor.
 */
#include "app/update_task.h"

#include <boost/asio/post.hpp>

#include "update/update_check.h"

namespace fenndb::app {

void spawn_update_check(std::shared_ptr<update::UpdateState> update, const boost::asio::any_io_executor& blocking,
                        const std::shared_ptr<InterruptWait>& interrupt, const std::shared_ptr<ShutdownLatch>& api,
                       const std::shared_ptr<ShutdownLatch>& server_stop) {
  // Holds its own reference, keeping the state alive for the latches.
  auto abandon = [update] { update->abandon(); };
  api->on_fire(abandon);
  if (server_stop) server_stop->on_fire(abandon);
  interrupt->latch().on_fire(abandon);
  boost::asio::post(blocking, [update] { update::check_for_update(*update); });
}

}  // namespace fenndb::app
