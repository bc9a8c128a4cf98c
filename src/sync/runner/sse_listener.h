// The server change feed of a relationship: a long-lived GET of the server's
// event stream
//   {base}/system/events?events=entries_created,entries_deleted&path_prefix={prefix}
// (the prefix percent-encoded; sent only for exactly one prefix), with the
// connection's stored API key as "Bearer {key}" when it has one (no token
// exchange). Every created or deleted entry under the prefix becomes one
// ServerChange on a channel of 256; a full channel makes the listener stop
// reading the stream, so nothing is lost. Each stream that opens first
// sends one "stream_opened" change without a path: what changed while none
// was open is known only to a diff.
//
// The listener never gives up: after a failure it waits 1, 2, 4, ... 60 s and
// connects again; after the server ends the stream it waits 1 s. It ends
// once the receiving end is gone: at its next send, or during a wait between
// attempts. Log target "fenndb_client_lib::sync::sse_listener"; the
// connection is named by its `name`, never by its key.
//
// Thread safety: the listener runs on a thread of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "records/config_records.h"
#include "sync/channel.h"
#include "sync/runner/event_paths.h"

namespace fenndb::sync {

inline constexpr std::string_view kSseLogTarget = "fenndb_client_lib::sync::sse_listener";
inline constexpr size_t kServerChangeCapacity = 256;

// The stream URL for a connection and its prefixes.
std::string event_stream_url(const records::RemoteConnection& connection, const std::vector<std::string>& prefixes);

struct SseListenerOptions {
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{60'000};
  std::chrono::milliseconds after_close{1000};
};

// Starts the listener detached and returns the receiving end.
Receiver<ServerChange> spawn_sse_listener(records::RemoteConnection connection, std::vector<std::string> prefixes,
                                          SseListenerOptions options = {});

}  // namespace fenndb::sync
