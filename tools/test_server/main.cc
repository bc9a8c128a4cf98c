// fenndb-test-server: a small FennDB server for end-to-end tests, storing
// its files in the project's own engine. See README.md beside this file.
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/directory_ops.h"
#include "engine/event_sink.h"
#include "engine/storage_engine.h"
#include "platform/log.h"
#include "test_server/server.h"

namespace fs = std::filesystem;
namespace e = fenndb::engine;
using boost::asio::ip::tcp;

// The start order matters: options, signal mask, listening socket, port line, database, shutdown
// thread, then serving. The port is printed before the database opens, so a client that connects
// early waits in the listen backlog, and a database error can still end the process after the port
// was announced.
int main(int argc, char** argv) {
  // Chunk-sized buffers (request bodies, chunk reads, answers) come and go
  // with every request: kept in the heap, they are not mapped, faulted in
  // zeroed by the kernel and unmapped each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  CLI::App app{"fenndb-test-server: a FennDB server for tests"};
  std::string data_dir;
  std::string api_key = "test-api-key";
  uint16_t port = 0;
  bool no_auth = false;
  uint64_t chunk_size = 262144;
  uint64_t commit_limit = 32 * 1024 * 1024;
  app.add_option("--data-dir", data_dir, "folder of the database (created; default: a fresh temporary one)");
  app.add_option("--api-key", api_key, "the API key that /auth/token accepts")->capture_default_str();
  app.add_option("--port", port, "port on 127.0.0.1 (0: one the system picks)")->capture_default_str();
  app.add_flag("--no-auth", no_auth, "accept every request without credentials");
  app.add_option("--chunk-size", chunk_size, "chunk_size of /blobs/config, at most 262144")
      ->check(CLI::Range(uint64_t{1}, uint64_t{262144}))
      ->capture_default_str();
  app.add_option("--commit-body-limit", commit_limit, "largest /blobs/commit body in bytes")
      ->capture_default_str();
  std::string event_form = "both";
  app.add_option("--event-form", event_form, "where event frames carry their entries")
      ->check(CLI::IsMember({"both", "payload", "top"}))
      ->capture_default_str();
  int unknown_root_status = 0;
  app.add_option("--unknown-root-status", unknown_root_status,
                 "status of a diff since a root the server does not hold (0: the engine's error)")
      ->check(CLI::Range(0, 599));
  uint64_t token_max_requests = 0;
  uint64_t token_lifetime_ms = 0;
  app.add_option("--token-max-requests", token_max_requests, "requests a token serves before it expires (0: no limit)");
  app.add_option("--token-lifetime-ms", token_lifetime_ms, "milliseconds a token lives (0: no limit)");
  std::string update_dir;
  bool update_chunked = false;
  app.add_option("--update-dir", update_dir, "serve GET /api/version and /downloads/{name} from this folder");
  app.add_flag("--update-chunked", update_chunked, "send downloads chunked, without a Content-Length");
  // Returns from main on a bad option or --help, before any folder or socket exists.
  CLI11_PARSE(app, argc, argv);

  // Writes to a client that left must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before this function starts a thread, because new threads inherit the mask. SIGTERM
  // and SIGINT then stay pending until the sigwait() below takes them; otherwise their default
  // action would end the process without shutting the engine down.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  bool temporary = false;
  if (data_dir.empty()) {
    // mkdtemp() writes the chosen name over the X's, so it needs a string it can change. Only a
    // folder made here is marked temporary and deleted at shutdown; one given with --data-dir
    // stays.
    std::string tmpl = (fs::temp_directory_path() / "fenndb-test-server-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "Error: cannot create a temporary folder\n");
      return 1;
    }
    data_dir = tmpl;
    temporary = true;
  }
  std::error_code ec;
  fs::create_directories(data_dir, ec);

  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    tcp::endpoint where(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(where.protocol());
    // Must come before bind(). It lets a restarted server take the same port while old connections
    // are still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen(1024);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "Error: cannot listen on 127.0.0.1:%u: %s\n", port, ex.what());
    return 1;
  }
  // With --port 0 the real number is known only after the bind; the printed line and the server
  // options both use it.
  port = acceptor.local_endpoint().port();
  // The one line on standard output; logs go to standard error from here on.
  std::printf("FENNDB_TEST_SERVER_PORT=%u\n", port);
  // Standard output is buffered when it is a pipe, so without the flush the line would stay in the
  // buffer and, after dup2(), go to standard error instead.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  fenndb::log::init_from_env();

  const fs::path db = fs::path(data_dir) / "server.fenndb";
  // A folder used before keeps its files: the database is created only if it is not there yet.
  auto engine = fs::exists(db) ? e::StorageEngine::open(db) : e::StorageEngine::create(db);
  if (!engine.ok()) {
    std::fprintf(stderr, "Error: %s\n", engine.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<e::StorageEngine> shared = std::move(engine).value();
  if (auto root = e::ensure_root_directory(*shared, e::RequestContext::system()); !root.ok()) {
    std::fprintf(stderr, "Error: %s\n", root.error().to_string().c_str());
    return 1;
  }

  // Waits for a stop signal, shuts the engine down and only then deletes the temporary folder, so
  // the database is not removed while the engine is still using it. _exit() ends the process
  // without running static destructors, which could otherwise pull objects from under threads
  // still serving. The lambda holds its own copies and a share of the engine, so it does not
  // depend on main's locals.
  std::thread([shared, temporary, data_dir, stop_signals]() {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (void)shared->shutdown();
    if (temporary) {
      std::error_code ignored;
      fs::remove_all(data_dir, ignored);
    }
    _exit(0);
  }).detach();

  fenndb::test_server::ServerOptions options;
  options.api_key = api_key;
  // The flag is turned round here: --no-auth switches the requirement off.
  options.require_auth = !no_auth;
  options.port = port;
  options.chunk_size = chunk_size;
  options.commit_body_limit = commit_limit;
  options.event_form = event_form;
  options.unknown_root_status = unknown_root_status;
  options.token_max_requests = token_max_requests;
  options.token_lifetime_ms = token_lifetime_ms;
  options.update_dir = update_dir;
  options.update_chunked = update_chunked;
  fenndb::test_server::Server server(options, shared, e::make_event_sink(4096));
  server.serve(acceptor);
  return 0;
}
