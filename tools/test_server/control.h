// Control: the test switches of the server. Fault rules that replace or
// bend answers, the request log and the counters, all set and read through
// the control routes under /_control (see README.md).
//
// Thread safety: every method may be called from any thread (one mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenndb::test_server {

using Json = nlohmann::json;

// One fault rule. It matches a request by method (empty: any) and by the
// path of its target (a prefix unless `exact`; the query is not part of
// it); the first matching rule with uses left applies, and one use is
// spent.
struct FaultRule {
  uint64_t id = 0;
  std::string method;
  std::string path;
  bool exact = false;
  std::optional<uint64_t> times;  // none: every matching request

  uint64_t delay_ms = 0;        // wait before answering
  std::optional<int> status;    // answer this instead
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  // Redirect: "relative", "absolute", "cross_host", "https" or "location"
  // (the literal `location`); status defaults to 307.
  std::optional<std::string> redirect;
  std::optional<std::string> location;
  // Cut the answer: send the headers with the full length and only half
  // the body, then close the connection.
  bool cut_body = false;
  // Event stream: "stall" (headers, then silence until the client leaves),
  // "close" (headers, then the connection is closed) or "mute" (keepalives
  // only: every event is lost to this stream); with
  // close_after_frames, the stream closes after that many frames.
  std::optional<std::string> stream;
  std::optional<uint64_t> close_after_frames;
  // Drop the connection without any answer.
  bool drop = false;
  // Answer `status` (default 200) with `body` and then filler (`"x",`)
  // without end, chunked, until the client leaves (at most 4 GiB).
  bool endless = false;
  // Send the answer one byte every drip_ms.
  uint64_t drip_ms = 0;
  // Keep the request waiting, before it has any effect, until the holds
  // are released (POST /_control/holds/release).
  bool hold = false;
};

// Parses a rule from its JSON form; the error text on failure.
std::optional<FaultRule> fault_rule_from_json(const Json& j, std::string& error);
Json fault_rule_to_json(const FaultRule& r);

// How much of a request's body the log keeps.
inline constexpr size_t kLoggedBodyBytes = 64 * 1024;
inline constexpr size_t kLoggedChunkBodyBytes = 64;

struct LoggedRequest {
  uint64_t seq = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;  // the first 64 KiB
  uint64_t body_size = 0;
  int status = 0;  // the answer's status, 0 until it went out
};

class Control {
 public:
  uint64_t add_rule(FaultRule rule);
  void clear_rules();
  bool remove_rule(uint64_t id);
  Json rules_json();
  // The rule for this request, its use spent; none when no rule matches.
  std::optional<FaultRule> take(std::string_view method, std::string_view path);

  // Returns the sequence number of the logged request.
  uint64_t log_request(LoggedRequest r);
  void set_status(uint64_t seq, int status);
  Json requests_json();
  void clear_requests();

  // Blocks the calling request until release(); counts it as held meanwhile.
  void hold();
  // Waits until at least one request is held; false after `limit`.
  bool wait_held(std::chrono::milliseconds limit);
  // Lets every held request go on.
  void release();

  void count(std::string_view name, uint64_t by = 1);
  // Takes one off a counter used as a gauge (never below 0).
  void uncount(std::string_view name);
  uint64_t counter(std::string_view name);
  Json counters_json();
  void reset_counters();

 private:
  std::mutex mu_;
  uint64_t next_rule_ = 1;
  std::vector<FaultRule> rules_;
  uint64_t next_seq_ = 1;
  std::deque<LoggedRequest> log_;  // the oldest leaves from the front
  std::map<std::string, uint64_t, std::less<>> counters_;
  std::condition_variable holds_changed_;
  uint64_t held_ = 0;          // requests waiting now
  uint64_t releases_ = 0;      // release() calls so far
};

}  // namespace fenndb::test_server
