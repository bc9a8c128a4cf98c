/*
 * Passes an answer from a blocking thread to a coroutine through one string buffer, with the flags
 * and the buffer guarded by a single mutex. The producer sleeps on a condition variable when there
 * is no room; the reader never blocks its thread but looks again on a timer. Ending and closing
 * differ: finish() leaves buffered bytes for the reader to collect, while close() throws them away
 * and turns the producer off.
 */
#include "api/body_pipe.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenndb::api {
namespace {

constexpr auto kFirstPoll = std::chrono::microseconds(100);
// The pauses grow as 100, 200, 400, 800 and 1600 microseconds, then stay at 2000. Each call of
// head() or next() starts again from the shortest.
constexpr auto kLastPoll = std::chrono::milliseconds(2);

}  // namespace

void BodyPipe::set_head(remote::HttpResponse head) {
  std::lock_guard lock(mu_);
  head_ = std::move(head);
}

void BodyPipe::fail(client::ClientError error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
  // Marks the body as ended too, so a reader in next() stops instead of polling forever.
  finished_ = true;
}

// With a capacity of 524288 and 500000 bytes buffered, a block of 30000 waits until next() empties
// the buffer or close() is called.
bool BodyPipe::push(std::string_view block) {
  std::unique_lock lock(mu_);
  // A block larger than the whole buffer still goes in once the buffer is
  // empty, so the bound is capacity plus one block.
  room_.wait(lock, [&] { return closed_ || buffer_.empty() || buffer_.size() + block.size() <= capacity_; });
  if (closed_) return false;
  buffer_.append(block);
  return true;
}

void BodyPipe::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
}

void BodyPipe::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    buffer_.clear();
  }
  room_.notify_all();
}

bool BodyPipe::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

boost::asio::awaitable<client::ClientResult<remote::HttpResponse>> BodyPipe::head(std::function<bool()> reader_gone) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kFirstPoll);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (head_) co_return *head_;
      if (failure_) co_return *failure_;
      if (finished_) co_return client::ClientError::server("the transfer ended without an answer");
    }
    // Called with the mutex released, because close() locks the same non-recursive mutex. It also
    // must not be held across the co_await below, since the coroutine may resume on another
    // thread.
    if (reader_gone && reader_gone()) {
      close();
      co_return client::ClientError::server("the client left before the answer");
    }
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    wait = std::min<std::chrono::microseconds>(wait * 2, kLastPoll);
  }
}

boost::asio::awaitable<std::optional<std::string>> BodyPipe::next() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kFirstPoll);
  for (;;) {
    std::string out;
    bool end = false;
    {
      std::lock_guard lock(mu_);
      // The end is considered only when the buffer is empty, so bytes pushed before finish() are
      // still delivered. The swap takes everything at once and leaves the buffer empty for the
      // producer.
      if (!buffer_.empty()) out.swap(buffer_);
      else end = finished_ || closed_;
    }
    if (!out.empty()) {
      room_.notify_all();
      co_return out;
    }
    if (end) co_return std::nullopt;
    timer.expires_after(wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    wait = std::min<std::chrono::microseconds>(wait * 2, kLastPoll);
  }
}

}  // namespace fenndb::api
