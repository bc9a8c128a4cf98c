// BodyPipe: a small bounded buffer that carries an answer's head and body
// from a blocking producer (a thread inside a libcurl transfer) to the
// coroutine that writes them to a local connection.
//
// Bounded memory with back-pressure both ways: push() blocks while the
// buffer is full, so a slow reader pauses the producer (and with it the
// upstream transfer); close() by the reader makes every later (or waiting)
// push() answer false, so the producer can abort its transfer.
//
// The producer side uses only a mutex and a condition variable, never the
// reader's executor, so a producer is never left waiting on an io_context
// that has stopped. The reader polls with a short, growing back-off when the
// pipe is empty.
//
// Thread safety: one producer thread and one reader; every member may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/client_error.h"
#include "platform/result.h"
#include "remote/http_client.h"

namespace fenndb::api {

class BodyPipe {
 public:
  explicit BodyPipe(size_t capacity = 512 * 1024) : capacity_(capacity) {}

  // ---- producer ----
  // The answer's head; at most once, before any push.
  void set_head(remote::HttpResponse head);
  // No head will come: the transfer failed before one.
  void fail(client::ClientError error);
  // Appends a block, waiting while the buffer is full. False once the reader
  // has closed the pipe.
  bool push(std::string_view block);
  // The body has ended, complete or early.
  void finish();

  // ---- reader ----
  // Waits for the head or the failure. Once `reader_gone` (optional) says
  // the reader's client has left, closes the pipe and fails instead, so
  // that the reader's connection ends before the producer's answer comes.
  boost::asio::awaitable<client::ClientResult<remote::HttpResponse>> head(std::function<bool()> reader_gone = {});
  // The next buffered bytes (everything buffered so far); none at the end of
  // the body, complete or not.
  boost::asio::awaitable<std::optional<std::string>> next();
  // The reader is gone; wakes a waiting producer.
  void close();

  bool closed() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;  // guarded by mu_
  std::optional<remote::HttpResponse> head_;
  std::optional<client::ClientError> failure_;
  std::string buffer_;
  bool finished_ = false;
  bool closed_ = false;
};

// Closes the pipe when the reader's last handle goes, whether or not the
// body was ever written (a HEAD request, a dropped answer).
struct PipeReader {
  std::shared_ptr<BodyPipe> pipe;
  explicit PipeReader(std::shared_ptr<BodyPipe> p) : pipe(std::move(p)) {}
  ~PipeReader() { pipe->close(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
};

}  // namespace fenndb::api
