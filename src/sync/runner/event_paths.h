// The server's event stream as the client reads it: the byte stream split
// into frames (each ends with an empty line, "\n\n"), and the (event name,
// path) pairs that one frame carries.
//
// A frame's lines end with "\n", optionally "\r\n". "event: " names the
// event and "data: " carries a JSON payload (the blank after the colon is
// part of the marker; a later line of either kind replaces an earlier one).
// The paths are the string `path` members of the objects of the payload's
// `entries` array; with prefixes given, only paths that begin with one of
// them (plain byte comparison) are kept.
//
// Thread safety: SseFrameSplitter is owned by one reader; the rest is pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenndb::sync {

// One change the server reported under a relationship's remote path.
struct ServerChange {
  // "entries_created", "entries_deleted"; "stream_opened" (no path) when a
  // stream was (re)opened and what it missed must be asked for.
  std::string event_type;
  std::string path;
  bool operator==(const ServerChange&) const = default;
};

// The pairs of one frame in payload order, or nullopt when it carries none.
std::optional<std::vector<ServerChange>> extract_event_paths(std::string_view frame,
                                                             const std::vector<std::string>& prefixes);

// Splits the body bytes into frames on "\n\n" before decoding, so that a
// character split across two reads stays whole. Each frame is decoded as
// UTF-8 with invalid sequences replaced by U+FFFD. A partial frame at the end
// of a stream is never returned.
class SseFrameSplitter {
 public:
  // REQUIRES: max_pending > 0. A frame longer than that is refused (push
  // returns false) so that a server that never ends a frame cannot make the
  // buffer grow without bound.
  explicit SseFrameSplitter(size_t max_pending = kDefaultMaxPending) : max_pending_(max_pending) {}

  static constexpr size_t kDefaultMaxPending = 8u << 20;

  // Appends `bytes` and moves every complete frame to `frames`. False when
  // the unfinished frame exceeds the bound.
  bool push(std::string_view bytes, std::vector<std::string>& frames);
  size_t pending() const { return buffer_.size(); }

 private:
  size_t max_pending_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ already searched for "\n\n"
};

}  // namespace fenndb::sync
