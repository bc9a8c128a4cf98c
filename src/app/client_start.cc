#include "app/client_start.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "api/app_state.h"
#include "api/route_table.h"
#include "api/static_files.h"
#include "app/instance_lock.h"
#include "app/event_load.h"
#include "app/runtime.h"
#include "app/serve.h"
#include "app/shutdown.h"
#include "app/update_task.h"
#include "cli/api_calls.h"
#include "client/data_folder.h"
#include "platform/log.h"
#include "platform/memory_hint.h"
#include "remote/connections.h"
#include "remote/health.h"
#include "update/relauncher.h"

namespace fenndb::app {

namespace asio = boost::asio;

StartOptions resolve_start_options(const std::optional<cli::StartCommand>& start) {
  StartOptions o;
  if (start) {
    o.bind = start->bind;
    o.port = start->port;
    o.headless = start->headless;
    o.start_minimized = start->start_minimized;
    if (start->config) o.config_path = *start->config;
    if (start->database) o.db_path = *start->database;
  }
  if (o.config_path.empty()) o.config_path = client::default_config_path();
  if (o.db_path.empty()) o.db_path = client::default_state_db_path();
  return o;
}

namespace {

void print_error(std::ostream& err, const cli::CliError& error) { err << cli::error_report(error) << std::flush; }

void print_error(std::ostream& err, const std::string& text) { print_error(err, cli::CliError{text}); }

int desktop_failed(std::ostream& err, const std::string& reason) {
  print_error(err, cli::CliError{"running the desktop application failed", {reason}});
  return kDesktopFailedStatus;
}

}  // namespace

int run_client(const StartOptions& options, std::ostream& err, const ClientHooks& hooks) {
  std::signal(SIGPIPE, SIG_IGN);
  // Two arenas keep the client's idle memory after a large pass at a third
  // of what one per thread leaves, and the pass no slower (measured with
  // bench/client_idle_bench.cc).
  limit_allocator_arenas(2);
  ::setenv(kShutdownWaitEnv, kClientShutdownWait, /*overwrite=*/0);
  log::init_from_env();
  update::run_start_housekeeping();
  auto logger = log::get(kAppLogTarget);
  if (options.headless) logger->info("starting in headless mode");
  logger->info("config: {}", options.config_path.string());
  logger->info("data:   {}", options.db_path.string());

  // Before the lock: a start that cannot show a window must not take over
  // (and so shut down) a running instance first.
  std::unique_ptr<DesktopShell> shell;
  if (!options.headless) {
    shell = hooks.desktop();
    if (auto opened = shell->open(); !opened) return desktop_failed(err, opened.error());
  }

  // Released last, when everything declared after it (every handle on the
  // state database among them) is gone: the next instance may open the
  // database as soon as it gets the lock.
  auto lock = acquire_instance_lock(options.db_path, options.bind, options.port, err);
  if (!lock.ok()) {
    if (lock.error().kind == LockFailure::Kind::kOpen) print_error(err, lock.error().message);
    return 1;
  }

  auto built = api::start_api_server(options.config_path, options.db_path);
  if (!built.ok()) {
    print_error(err, "failed to initialize: " + built.error().display());
    return 1;
  }
  api::AppState state = std::move(*built);
  auto notify = std::make_shared<api::Notify>();
  state.api_shutdown = notify;
  // Registered before anything can send the request, so none is lost.
  auto api_request = latch_notify(*notify);
  if (shell) shell->install(*state.desktop);

  const api::AppState startup_state = api::clone_app_state(state);
  const auto config = state.config;
  const auto runner = state.sync_runner;
  const auto events = state.events;
  const auto health = state.health;
  const auto update = state.update;
  const client::StateDb db = *state.state_db;
  api::Router router = api::build_api_router(std::move(state));
  router.merge(api::ui_router());

  Runtime runtime;
  // The end-of-run wait listens from here on, so an interrupt that reaches
  // the server's listener reaches this one too.
  auto mode_interrupt = InterruptWait::install(runtime.executor());

  asio::co_spawn(runtime.executor(),
                 run_startup_tasks(StartupInputs{startup_state, hooks.auto_start_delay}, runtime.blocking()),
                 asio::detached);
  auto pinger = std::make_unique<remote::HealthPinger>(remote::config_source(config), events, health);
  auto server_stop = std::make_shared<ShutdownLatch>();
  spawn_update_check(update, runtime.blocking(), mode_interrupt, api_request, server_stop);
  client::start_state_db_tasks(db, runtime.executor());
  TEST_maybe_start_event_load(runtime.executor(), events);

  ServeInputs serve;
  serve.bind = options.bind;
  serve.port = options.port;
  serve.router = std::move(router);
  serve.shutdown = api_request;
  // Kept here: a listener lives as long as its InterruptWait.
  auto server_interrupt = InterruptWait::install(runtime.executor());
  serve.interrupt = server_interrupt;
  serve.stop = server_stop;
  auto server_stopped = serve.stopped;
  auto report = serve.report.get_future();
  asio::post(runtime.executor(), [serve = std::make_shared<ServeInputs>(std::move(serve))]() mutable {
    serve_local_api(std::move(*serve));
  });
  BindReport bound = report.get();
  if (!bound.ok()) {
    pinger.reset();
    runtime.shutdown();
    print_error(err, bound.error());
    return 1;
  }

  ShutdownHandles handles{mode_interrupt, api_request, server_stopped, runner, db, server_interrupt, server_stop};
  int status = 0;
  if (options.headless) {
    wait_headless_shutdown(handles);
  } else {
    DesktopSetup setup{runtime.executor(),
                       runtime.blocking(),
                       "http://" + endpoint_text(*bound),
                       *bound,
                       options.start_minimized,
                       handles,
                       config,
                       startup_state.autostart_enabled,
                       startup_state.autostart_changed};
    auto ran = shell->run(std::move(setup));
    shell.reset();
    if (!handles.done->fired()) shutdown_after_exit(handles);
    status = ran ? *ran : desktop_failed(err, ran.error());
  }
  pinger.reset();
  runtime.shutdown();
  return status;
}

}  // namespace fenndb::app
