/*
 * Keeps a streaming GET open on a detached thread and turns the frames it receives into channel
 * entries. The thread loops over stream_server_events, one call per connection, and picks its next
 * wait from the Outcome that comes back. Inside a call, body blocks pass through the frame
 * splitter and extract_event_paths into the channel. The thread has no stop flag: it ends when the
 * receiving end is gone, which is looked for during the transfer, on sending and while waiting.
 */
#include "sync/runner/sse_listener.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/log.h"
#include "remote/http_client.h"
#include "remote/url.h"

namespace fenndb::sync {
namespace {

using client::ClientError;

// kEnded is a 2xx answer whose transfer finished, kReceiverGone ends the thread, and kFailed leads
// to a wait that grows.
enum class Outcome { kEnded, kReceiverGone, kFailed };

// `error` is set exactly when the outcome is kFailed; sse_listener dereferences it in that case
// without a test.
struct Attempt {
  Outcome outcome = Outcome::kEnded;
  std::optional<ClientError> error;
};

Attempt stream_server_events(const records::RemoteConnection& connection, const std::vector<std::string>& prefixes,
                             Channel<ServerChange>& out) {
  remote::HttpClient http;  // a fresh client per attempt, no time limit
  remote::HttpRequest req;
  req.method = "GET";
  req.url = event_stream_url(connection, prefixes);
  if (connection.auth_type == records::AuthType::kApiKey && connection.api_key) {
    req.set_header("Authorization", fmt::format("Bearer {}", *connection.api_key));
  }
  req.timeout = std::chrono::milliseconds(0);
  // A stopped relationship drops the receiver while the server may send
  // nothing for a long time: the transfer polls for that too.
  req.keep_going = [&out] { return !out.receiver_gone(); };
  // Lives outside the body callback because a frame may be spread over several blocks.
  SseFrameSplitter splitter;
  bool connected = false;
  bool receiver_gone = false;
  bool overlong = false;
  // What changed while no stream was open (before this start, after a
  // failure or a close) was never announced: one notice asks for it, a diff
  // that costs little when nothing did.
  req.on_head = [&](const remote::HttpResponse&) {
    if (!out.send(ServerChange{"stream_opened", ""})) receiver_gone = true;
  };
  req.body_sink = [&](const remote::HttpResponse&, std::string_view block) {
    // on_head returns nothing and so cannot stop the transfer; a send that failed there takes
    // effect here, at the first block.
    if (receiver_gone) return false;
    if (!connected) {
      connected = true;
      log::get(kSseLogTarget)->info("SSE connected to '{}'", connection.name);
    }
    std::vector<std::string> frames;
    if (!splitter.push(block, frames)) {
      overlong = true;
      return false;
    }
    for (const auto& frame : frames) {
      auto pairs = extract_event_paths(frame, prefixes);
      // A frame that yields no paths is skipped and the stream goes on.
      if (!pairs) continue;
      for (auto& p : *pairs) {
        if (!out.send(std::move(p))) {
          receiver_gone = true;
          return false;
        }
      }
    }
    return true;
  };
  auto answer = http.send(req);
  // Our own callbacks can cut the transfer short, so their flags are tested before the answer.
  // Otherwise a stopped relationship or an overlong frame would be reported as a network error.
  if (receiver_gone || out.receiver_gone()) return {Outcome::kReceiverGone, std::nullopt};
  if (overlong) return {Outcome::kFailed, ClientError::server("SSE read error: event frame too long")};
  if (!answer.ok()) {
    const std::string text = answer.error().description();
    return {Outcome::kFailed,
            ClientError::server(connected ? fmt::format("SSE read error: {}", text)
                                          : fmt::format("SSE connect failed: {}", text))};
  }
  if (answer->status < 200 || answer->status > 299) {
    return {Outcome::kFailed, ClientError::server(fmt::format("SSE returned HTTP {}", remote::status_text(answer->status)))};
  }
  // A stream that closed without sending a body never reached the callback's log line, so the
  // connection is logged here.
  if (!connected) log::get(kSseLogTarget)->info("SSE connected to '{}'", connection.name);
  return {Outcome::kEnded, std::nullopt};
}

// Sleeps `d`, ending early (false) once the receiving end is gone.
bool wait_or_gone(std::chrono::milliseconds d, const Channel<ServerChange>& out) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (out.receiver_gone()) return false;
    // Slices of at most 50 ms keep a stop from waiting out a long backoff. The last slice is cut
    // to fit: a wait of 120 ms sleeps about 50, 50 and 20.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
  return !out.receiver_gone();
}

// Whole seconds are shown as such, anything else in milliseconds: 2000 gives "2s", 1500 gives
// "1500ms".
std::string secs(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The connection and prefixes are taken by value because the detached thread may outlive whoever
// started it.
void sse_listener(records::RemoteConnection connection, std::vector<std::string> prefixes,
                  std::shared_ptr<Channel<ServerChange>> out, SseListenerOptions opt) {
  auto logger = log::get(kSseLogTarget);
  std::chrono::milliseconds backoff = opt.first_backoff;
  uint32_t failures = 0;
  for (;;) {
    if (out->receiver_gone()) return;
    Attempt a = stream_server_events(connection, prefixes, *out);
    std::chrono::milliseconds wait{};
    switch (a.outcome) {
      case Outcome::kReceiverGone:
        return;
      case Outcome::kEnded:
        if (failures > 0) logger->info("SSE connection to '{}' recovered after {} failures", connection.name, failures);
        logger->info("SSE stream closed for '{}', reconnecting...", connection.name);
        backoff = opt.first_backoff;
        failures = 0;
        wait = opt.after_close;
        break;
      case Outcome::kFailed:
        ++failures;
        // Only the first failure of a run is a warning; the rest go to debug, so a long outage
        // does not fill the log.
        if (failures == 1) {
          logger->warn("SSE connection to '{}' failed: {}. Retrying in {}", connection.name, a.error->display(),
                       secs(backoff));
        } else {
          logger->debug("SSE connection to '{}' still failing (attempt {}). Retrying in {}", connection.name,
                        failures, secs(backoff));
        }
        wait = backoff;
        break;
    }
    if (!wait_or_gone(wait, *out)) return;
    backoff = std::min(backoff * 2, opt.max_backoff);
  }
}

}  // namespace

std::string event_stream_url(const records::RemoteConnection& connection, const std::vector<std::string>& prefixes) {
  std::string url = remote::normalize_base_url(connection.url) + "/system/events?events=entries_created,entries_deleted";
  // With none or several prefixes the URL carries no restriction; extract_event_paths gets the
  // full list in either case.
  if (prefixes.size() == 1) url += "&path_prefix=" + remote::encode_query_path(prefixes.front());
  return url;
}

Receiver<ServerChange> spawn_sse_listener(records::RemoteConnection connection, std::vector<std::string> prefixes,
                                          SseListenerOptions options) {
  // Shared by the thread and the Receiver, so the thread can still ask receiver_gone() after the
  // Receiver has been destroyed.
  auto ch = std::make_shared<Channel<ServerChange>>(kServerChangeCapacity);
  std::thread(sse_listener, std::move(connection), std::move(prefixes), ch, options).detach();
  return Receiver<ServerChange>(ch);
}

}  // namespace fenndb::sync
