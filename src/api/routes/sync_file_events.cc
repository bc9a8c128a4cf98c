/*
 * Relays the file events of one relationship's remote folder to an HTTP client. The handler looks
 * up the relationship and its connection, subscribes to a new event bus, starts a detached reader
 * thread and polls the shared StreamStart until the reader reports a beginning or an error. After
 * that the two meet only in the bus: the reader splits the upstream bytes into frames and sends
 * JSON events, and the handler's subscription feeds the response. The reader asks for more only
 * while the bus has a subscriber.
 */
#include "api/routes/sync_file_events.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/error_response.h"
#include "api/sse.h"
#include "client/event_bus.h"
#include "remote/connections.h"
#include "remote/remote_client.h"
#include "sync/runner/event_paths.h"
#include "sync/relationships.h"

namespace fenndb::api::routes {

namespace asio = boost::asio;
using client::ClientError;
using client::ClientResult;

namespace {

// Events held for a reader that falls behind before it skips ahead.
constexpr size_t kFeedCapacity = 1024;

// How often the handler looks whether the upstream head has come. Polling
// keeps the reader thread from touching the server's executor, which may be
// gone by the time a slow upstream answers.
constexpr auto kStartPoll = std::chrono::milliseconds(20);

// What the upstream reader tells the handler once: the stream began, or the
// error that kept it from beginning.
struct StreamStart {
  std::mutex mu;
  bool decided = false;              // guarded by mu
  std::optional<ClientError> error;  // guarded by mu

  // The first call wins. The reader calls this again when the stream is over, and by then a
  // recorded start must not turn into an error.
  void decide(std::optional<ClientError> e) {
    std::lock_guard g(mu);
    if (decided) return;
    decided = true;
    error = std::move(e);
  }
  // The outer optional is empty while nothing is decided. Once decided, the inner one is empty for
  // a stream that began and holds the error for one that did not.
  std::optional<std::optional<ClientError>> outcome() {
    std::lock_guard g(mu);
    if (!decided) return std::nullopt;
    return error;
  }
};

// All that the reader thread uses, held by value or by shared pointer, because the thread is
// detached and can outlive the request that started it.
struct FeedInputs {
  remote::RemoteClient client;
  std::string relationship_id;
  std::string remote_root;
  std::shared_ptr<client::EventBus> feed;
  std::shared_ptr<StreamStart> start;
};

bool writable_event_name(std::string_view name) { return name.find_first_of("\r\n") == std::string_view::npos; }

// Bytes that are not UTF-8 are replaced: a plain dump would throw on them, and an exception
// leaving the reader thread would end the process.
std::string upstream_error_data(std::string_view text) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = text;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_frame(const FeedInputs& in, std::string_view frame, const std::vector<std::string>& prefixes) {
  auto changes = sync::extract_event_paths(frame, prefixes);
  if (!changes) return;
  for (const auto& change : *changes) {
    if (!writable_event_name(change.event_type)) continue;
    auto path = relative_to_remote_root(in.remote_root, change.path);
    // An entry outside the remote root has no relative path and is dropped.
    if (!path) continue;
    // The ordered type writes the keys in the order they are set here; the plain json type would
    // sort them.
    nlohmann::ordered_json j;
    j["relationship_id"] = in.relationship_id;
    j["event_type"] = change.event_type;
    j["remote_path"] = change.path;
    j["path"] = *path;
    in.feed->send({change.event_type, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  }
}

// Runs on its own thread for as long as the upstream stream lasts.
void read_upstream(FeedInputs in) {
  const std::vector<std::string> prefixes{in.remote_root};
  sync::SseFrameSplitter splitter(kFileEventFrameLimit);
  std::vector<std::string> frames;
  bool too_long = false;
  auto listening = [&in] { return in.feed->subscriber_count() > 0; };
  auto sink = [&](const remote::HttpResponse&, std::string_view block) {
    if (!splitter.push(block, frames)) {
      // Returning false stops the reading both here and when the reader has no subscriber left, so
      // the flag is what tells an oversized frame apart afterwards.
      too_long = true;
      return false;
    }
    for (const auto& f : frames) emit_frame(in, f, prefixes);
    frames.clear();
    return listening();
  };
  auto began = [&in](const remote::HttpResponse&) { in.start->decide(std::nullopt); };
  auto answer = in.client.open_event_stream(in.remote_root, sink, began, listening);
  if (!answer) {
    // If the stream never began, this hands the error to the waiting handler, which answers with
    // it. If it had begun, the call changes nothing and the event below carries the error to the
    // client instead.
    in.start->decide(answer.error());
    in.feed->send({"upstream_error", upstream_error_data(answer.error().display())});
  } else if (too_long) {
    in.feed->send({"upstream_error", upstream_error_data(fmt::format(
                                         "event frame exceeds {} bytes", kFileEventFrameLimit))});
  }
  // Frees the handler if neither the callback nor an error has decided yet; its polling loop has
  // no other way out.
  in.start->decide(std::nullopt);
  in.feed->close();
}

}  // namespace

// With root "/team/" the trailing slash is cut, so "team/a.txt" becomes "/team/a.txt" and gives
// "/a.txt". "/teams/x" gives none, because the character after "/team" is not a slash. Only the
// server path gets a missing leading slash added, so the root must bring its own.
std::optional<std::string> relative_to_remote_root(std::string_view remote_root, std::string_view server_path) {
  std::string path(server_path);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  std::string_view root = remote_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return path;
  if (path == root) return std::string("/");
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return std::nullopt;
}

asio::awaitable<Response> file_events_route(AppState state, Request& request) {
  const std::string id(request.param("id"));
  auto found = sync::get_relationship(*state.config, id);
  if (!found) co_return client_error_response(found.error());
  if (!*found) co_return client_error_response(ClientError::not_found(fmt::format("relationship not found: {}", id)));
  const records::SyncRelationship rel = std::move(**found);
  auto conn = remote::get_connection(remote::config_source(state.config), rel.remote_connection_id);
  if (!conn) co_return client_error_response(conn.error());
  if (!*conn) {
    co_return client_error_response(
        ClientError::not_found(fmt::format("connection not found: {}", rel.remote_connection_id)));
  }

  auto start = std::make_shared<StreamStart>();
  auto feed = client::EventBus::create(kFeedCapacity);
  // Subscribed before the reader starts, so nothing it sends is missed.
  std::unique_ptr<client::EventSubscription> subscription = feed->subscribe();
  FeedInputs in{remote::RemoteClient(**conn, state.http_client, state.jwt_cache->slot((*conn)->id)), id,
                rel.remote_path, feed, start};
  // Nothing joins this thread. It ends by itself once open_event_stream returns.
  std::thread(read_upstream, std::move(in)).detach();

  asio::steady_timer poll(co_await asio::this_coro::executor);
  std::optional<std::optional<ClientError>> outcome;
  while (!(outcome = start->outcome())) {
    poll.expires_after(kStartPoll);
    (void)co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Nothing of the stream has been written yet, so a failed start can still be answered as an
  // ordinary error response.
  if (*outcome) co_return client_error_response(std::move(**outcome));
  co_return sse_response(std::move(subscription), state.stream_keepalive);
}

}  // namespace fenndb::api::routes
