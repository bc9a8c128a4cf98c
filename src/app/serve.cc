#include "app/serve.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"

namespace fenndb::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string listen_address(std::string_view bind, uint16_t port) { return fmt::format("{}:{}", bind, port); }

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

void serve(ServeInputs& in, bool& reported) {
  auto logger = log::get(kAppLogTarget);
  const std::string listen = listen_address(in.bind, in.port);
  api::ServerOptions options = in.server;
  options.bind_address = in.bind;
  options.port = in.port;
  options.listen_text = listen;
  auto started = api::ApiServer::start(std::move(in.router), options);
  if (!started.ok()) {
    logger->error("{}", started.error().message());
    in.report.set_value(started.error().message());
    reported = true;
    in.stopped->fire();
    return;
  }
  std::unique_ptr<api::ApiServer> server = std::move(*started);
  const tcp::endpoint bound(asio::ip::make_address(server->bind_address()), server->port());
  logger->info("fenndb-client listening on {}", endpoint_text(bound));
  logger->info("UI available at http://{}", endpoint_text(bound));
  if (!bound.address().is_loopback()) {
    logger->warn("the local API on {} has no login: anyone who can reach that address controls this client",
                 endpoint_text(bound));
  }
  in.report.set_value(bound);
  reported = true;

  // The callbacks below outlive the stop when their cause never fires (the
  // tray's Quit fires `stop` alone): they reach the server through this
  // slot, which the stop empties, so the server (and its socket) goes as
  // soon as it has stopped.
  struct Slot {
    std::mutex mu;
    std::unique_ptr<api::ApiServer> server;  // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  slot->server = std::move(server);
  auto stopped = in.stopped;
  const auto grace = in.grace;
  // The stop waits for requests under way, so it never runs on the thread
  // that fired (for the API request an I/O thread of the server itself);
  // the server is released before `stopped` fires, so nothing of it is
  // torn down once the process goes on to its end.
  auto stop = [slot, stopped, grace, logger] {
    std::unique_ptr<api::ApiServer> taken;
    {
      std::lock_guard lock(slot->mu);
      taken = std::move(slot->server);
    }
    if (!taken) return;
    std::thread([server = std::move(taken), stopped, grace, logger]() mutable {
      server->graceful_stop(grace);
      server.reset();
      logger->info("fenndb-client shut down gracefully");
      stopped->fire();
    }).detach();
  };
  on_first_shutdown_cause(in.interrupt, in.shutdown, [stop, logger](ShutdownCause cause) {
    if (cause == ShutdownCause::kApi) logger->info("shutdown requested via API");
    stop();
  });
  if (in.stop) in.stop->on_fire(stop);
}

}  // namespace

void serve_local_api(ServeInputs in) {
  bool reported = false;
  try {
    serve(in, reported);
  } catch (const std::exception& e) {
    // The starter waits for the report: a throw must still give one, or
    // the broken promise ends the process without a word.
    log::get(kAppLogTarget)->error("the local API failed: {}", e.what());
    if (!reported) {
      in.report.set_value(std::string(e.what()));
      in.stopped->fire();
    }
  }
}

}  // namespace fenndb::app
