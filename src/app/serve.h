// The local API's serving task: binds the listen address, reports the bound
// address (or the failure) once, serves the router, and stops gracefully on
// the first of the console interrupt and the API's shutdown request.
//
// Log lines (target fenndb_client): error "failed to bind to {listen}: {os}";
// info "fenndb-client listening on {addr}", "UI available at http://{addr}"
// (then the report); a warning when the address is not loopback (the API has
// no login); "shutdown requested via API" when the request ended
// it; "fenndb-client shut down gracefully" once serving has ended.
//
// The graceful stop takes no new connection, ends event streams and idle
// connections at once and gives requests under way at most `grace`.
//
// Thread safety: serve_local_api runs once; the report may be awaited from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "api/router.h"
#include "api/server.h"
#include "app/shutdown_signal.h"
#include "platform/result.h"

namespace fenndb::app {

using BindReport = Result<boost::asio::ip::tcp::endpoint, std::string>;

// "{bind}:{port}", the bind text unchanged.
std::string listen_address(std::string_view bind, uint16_t port);

// An address as "127.0.0.1:9400" or "[::1]:9400".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

struct ServeInputs {
  std::string bind;  // an IP literal or a host name
  uint16_t port = 9400;
  api::Router router;
  std::shared_ptr<ShutdownLatch> shutdown;   // the API's request
  // This task's own listener; the caller keeps it alive while serving.
  std::shared_ptr<InterruptWait> interrupt;
  // A stop of the server alone (the tray's Quit); none: only the two causes.
  std::shared_ptr<ShutdownLatch> stop;
  std::promise<BindReport> report;
  // Fired once serving has ended (after the last line).
  std::shared_ptr<ShutdownLatch> stopped = std::make_shared<ShutdownLatch>();
  std::chrono::milliseconds grace{5000};
  api::ServerOptions server;  // threads and timeouts; the address is `listen`'s
};

// Binds and reports before returning; the stop then runs on a thread of its
// own when a shutdown cause or `stop` fires (once, whichever comes first).
void serve_local_api(ServeInputs in);

}  // namespace fenndb::app
