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
