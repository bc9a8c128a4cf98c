// ApiServer: serves a Router over HTTP/1.1 on one listening socket.
//
// Per connection, for each request in turn:
//   1. the head, within kHeadLimit (else 431) and head_timeout (else the
//      connection is closed without an answer);
//   2. the guard (guard.h): 403 and the connection closes, nothing runs;
//   3. the body, at most kBodyLimit bytes whatever the route (else 413),
//      within head_timeout of its start (else the connection is closed);
//      no time limit from here on;
//   4. the router's answer, written whole; or for a streamed answer the head
//      and then the stream, after which the connection closes.
// A loopback connection from a process of another user (peer_owner.h) is
// closed before its head is read. A request with more than one Host field is
// answered 400. At most
// `max_connections` connections are open at once; further ones are closed
// as they are accepted.
// Requests of one connection are served one after another; connections are
// served concurrently on `io_threads` threads (each connection on one of
// them, for its whole life), and handlers hand blocking
// work to a pool of `blocking_threads` (Request::blocking) and work that
// waits on a server to a pool of `waiting_threads` (Request::waiting).
//
// Lifetime: start() binds and begins serving; stop() (or the destructor)
// closes the socket and every connection, abandons unfinished requests and
// returns once every thread of the server has ended. graceful_stop() first
// lets the requests under way finish, for a bounded time.
//
// Thread safety: port() and bind_address() from any thread; stop() from one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/router.h"
#include "client/client_error.h"

namespace fenndb::api {

struct ServerOptions {
  // An IP literal or a host name; a name is resolved and its addresses are
  // tried in turn, the first that binds is served.
  std::string bind_address = "127.0.0.1";
  uint16_t port = 9400;  // 0: any free port
  // The address as the user gave it, for the bind error; empty:
  // "{bind_address}:{port}".
  std::string listen_text;
  size_t io_threads = 2;
  size_t blocking_threads = 4;
  // Request::waiting: server requests, stops, dialogs.
  size_t waiting_threads = 16;
  std::chrono::milliseconds head_timeout = std::chrono::seconds(60);
  // Room for a thousand event streams beside the UI's requests. The soft
  // limit on open files is raised to fit; where it cannot be, the cap is
  // lowered to what fits (with a warning).
  size_t max_connections = 2048;
};

class ApiServer {
 public:
  // Fails with a Server error "failed to bind to {listen}: {reason}" when no
  // address binds (the last one's reason, or "could not resolve to any
  // address").
  static client::ClientResult<std::unique_ptr<ApiServer>> start(Router router, ServerOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  uint16_t port() const;
  // The bound IP address (not the name it was resolved from).
  const std::string& bind_address() const;
  void stop();
  // Takes no new connection; closes idle keep-alive connections and streamed
  // answers (event streams) at once; lets every request under way finish and
  // be answered within `grace`, then stops as stop() does. Returns false when
  // some request ran over: its blocking work may still refer to the server,
  // so the server is then only halted (I/O threads ended, nothing freed) and
  // left to the end of the process.
  bool graceful_stop(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenndb::api
