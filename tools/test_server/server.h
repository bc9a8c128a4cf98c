// Server: the HTTP side of fenndb-test-server. One thread per connection,
// synchronous Boost.Beast reads and writes, keep-alive; every request goes
// through the control switches (log, counters, fault rules), then the auth
// check, then its route.
//
// Thread safety: serve() runs the accept loop on the calling thread; every
// connection runs on its own detached thread. All shared state is guarded.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/event_sink.h"
#include "engine/storage_engine.h"
#include "test_server/control.h"
#include "test_server/tree_store.h"

namespace fenndb::test_server {

struct ServerOptions {
  std::string api_key = "test-api-key";
  bool require_auth = true;
  uint16_t port = 0;  // the bound port, filled in before serve()
  // What /blobs/config announces and the largest chunk an upload may
  // carry. Files stored whole are still cut at the engine's 262,144.
  uint64_t chunk_size = 262144;
  // Larger /blobs/commit bodies are refused with 413.
  uint64_t commit_body_limit = 32 * 1024 * 1024;
  // Where event frames carry their entries: "both" (`payload.entries` and
  // a top-level `entries`), "payload" or "top".
  std::string event_form = "both";
  // The status of a diff since a root no diff of this process handed out
  // (as after a restore or a pruning); 0: such a diff is answered as any.
  int unknown_root_status = 0;
  // A token from /auth/token is refused (401) after serving this many
  // requests, or once this many milliseconds passed since it was issued;
  // 0: never.
  uint64_t token_max_requests = 0;
  uint64_t token_lifetime_ms = 0;
  // The update service: GET /api/version answers {update_dir}/version.json,
  // GET /downloads/{name} the file of that name there; empty: no such routes.
  std::string update_dir;
  // Downloads are sent chunked, without a Content-Length.
  bool update_chunked = false;
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<engine::StorageEngine> engine,
         engine::EventSink sink);
  // Accepts connections until the acceptor fails (the process ends then).
  void serve(boost::asio::ip::tcp::acceptor& acceptor);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fenndb::test_server
