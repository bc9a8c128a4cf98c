/*
 * Turns JSON into fault rules and back, and keeps the rules, a request log, named counters and a
 * gate for waiting requests behind one mutex. fault_rule_from_json() checks a rule and fills in
 * its defaults, add_rule() numbers it, and take() hands out a copy, so the caller applies it
 * without the lock. log_request() returns a sequence number with which set_status() later
 * completes the entry. hold(), wait_held() and release() share one condition variable: one thread
 * can wait until another is parked, then let it go.
 */
#include "test_server/control.h"

#include <algorithm>

namespace fenndb::test_server {
namespace {

// Bounds the log's memory: at this many entries each new request pushes out the oldest.
constexpr size_t kMaxLoggedRequests = 100000;

// A missing key and an explicit null both leave `out` empty and count as success, so the caller
// picks the default. Only a value that cannot be converted fails, with the key named in `error`.
template <class T>
bool read_opt(const Json& j, const char* key, std::optional<T>& out, std::string& error) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const Json::exception&) {
    error = std::string("bad value for ") + key;
    return false;
  }
}

}  // namespace

std::optional<FaultRule> fault_rule_from_json(const Json& j, std::string& error) {
  if (!j.is_object()) {
    error = "a rule is a JSON object";
    return std::nullopt;
  }
  FaultRule r;
  std::optional<std::string> method, path, body, redirect, location, stream;
  std::optional<bool> exact, cut, drop, endless, hold;
  std::optional<uint64_t> times, delay, close_after, unauthorized_next, drip;
  std::optional<int> status;
  // The chain stops at the first key that fails, so `error` names that one.
  if (!read_opt(j, "method", method, error) || !read_opt(j, "path", path, error) ||
      !read_opt(j, "body", body, error) || !read_opt(j, "redirect", redirect, error) ||
      !read_opt(j, "location", location, error) || !read_opt(j, "stream", stream, error) ||
      !read_opt(j, "exact", exact, error) || !read_opt(j, "cut_body", cut, error) ||
      !read_opt(j, "drop", drop, error) || !read_opt(j, "times", times, error) ||
      !read_opt(j, "delay_ms", delay, error) ||
      !read_opt(j, "close_after_frames", close_after, error) ||
      !read_opt(j, "unauthorized_next", unauthorized_next, error) ||
      !read_opt(j, "status", status, error) || !read_opt(j, "endless", endless, error) ||
      !read_opt(j, "drip_ms", drip, error) || !read_opt(j, "hold", hold, error)) {
    return std::nullopt;
  }
  r.method = method.value_or("");
  // take() compares methods exactly, so "get" in a rule has to become "GET" here to match.
  std::transform(r.method.begin(), r.method.end(), r.method.begin(), ::toupper);
  r.path = path.value_or("");
  r.exact = exact.value_or(false);
  r.times = times;
  r.delay_ms = delay.value_or(0);
  r.status = status;
  r.body = body;
  r.redirect = redirect;
  r.location = location;
  r.cut_body = cut.value_or(false);
  r.stream = stream;
  r.close_after_frames = close_after;
  r.drop = drop.value_or(false);
  r.endless = endless.value_or(false);
  r.drip_ms = drip.value_or(0);
  r.hold = hold.value_or(false);
  // A shorthand for a run of 401 answers. It overrides `status` and `times` but keeps a body the
  // rule gave: unauthorized_next 2 with status 500 and times 9 ends as status 401 and times 2.
  if (unauthorized_next) {
    r.status = 401;
    if (!r.body) r.body = R"({"error":"unauthorized"})";
    r.times = *unauthorized_next;
  }
  if (auto h = j.find("headers"); h != j.end() && !h->is_null()) {
    if (!h->is_object()) {
      error = "headers is an object of texts";
      return std::nullopt;
    }
    for (auto& [k, v] : h->items()) {
      if (!v.is_string()) {
        error = "headers is an object of texts";
        return std::nullopt;
      }
      r.headers[k] = v.get<std::string>();
    }
  }
  if (r.redirect) {
    static const char* kinds[] = {"relative", "absolute", "cross_host", "https", "location"};
    if (std::find(std::begin(kinds), std::end(kinds), *r.redirect) == std::end(kinds)) {
      error = "redirect is relative, absolute, cross_host, https or location";
      return std::nullopt;
    }
    if (*r.redirect == "location" && !r.location) {
      error = "a location redirect needs location";
      return std::nullopt;
    }
    // Runs after the shorthand above, so a status already set, 401 included, is kept.
    if (!r.status) r.status = 307;
  }
  if (r.stream && *r.stream != "stall" && *r.stream != "close" && *r.stream != "mute") {
    error = "stream is stall, close or mute";
    return std::nullopt;
  }
  return r;
}

// Optional fields that are not set are left out rather than written as null. A rule made with
// unauthorized_next comes back as the status, body and times it was turned into.
Json fault_rule_to_json(const FaultRule& r) {
  Json j = {{"id", r.id},        {"method", r.method},     {"path", r.path},
            {"exact", r.exact},  {"delay_ms", r.delay_ms}, {"cut_body", r.cut_body},
            {"drop", r.drop},    {"headers", r.headers},   {"endless", r.endless},
            {"drip_ms", r.drip_ms}, {"hold", r.hold}};
  if (r.times) j["times"] = *r.times;
  if (r.status) j["status"] = *r.status;
  if (r.body) j["body"] = *r.body;
  if (r.redirect) j["redirect"] = *r.redirect;
  if (r.location) j["location"] = *r.location;
  if (r.stream) j["stream"] = *r.stream;
  if (r.close_after_frames) j["close_after_frames"] = *r.close_after_frames;
  return j;
}

// Overwrites whatever id the caller set. Ids start at 1 and are not used again after a removal,
// and new rules go to the end, so earlier ones win in take().
uint64_t Control::add_rule(FaultRule rule) {
  std::lock_guard lock(mu_);
  rule.id = next_rule_++;
  rules_.push_back(std::move(rule));
  return rules_.back().id;
}

void Control::clear_rules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Also returns false for a rule that take() has already used up and erased.
bool Control::remove_rule(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const FaultRule& r) { return r.id == id; });
  if (it == rules_.end()) return false;
  rules_.erase(it);
  return true;
}

Json Control::rules_json() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const FaultRule& r : rules_) out.push_back(fault_rule_to_json(r));
  return out;
}

std::optional<FaultRule> Control::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    FaultRule& r = *it;
    if (!r.method.empty() && r.method != method) continue;
    if (r.exact ? path != r.path : !path.starts_with(r.path)) continue;
    // Copied before the count changes, since the erase below would leave `r` dangling. With times
    // 2 the first match leaves 1, and the second brings it to 0 and removes the rule, yet still
    // returns it.
    FaultRule use = r;
    if (r.times) {
      if (--*r.times == 0) rules_.erase(it);
    }
    return use;
  }
  return std::nullopt;
}

uint64_t Control::log_request(LoggedRequest r) {
  std::lock_guard lock(mu_);
  r.seq = next_seq_++;
  // Only the text is cut; `body_size` stays as the caller filled it in.
  if (r.body.size() > kLoggedBodyBytes) r.body.resize(kLoggedBodyBytes);
  if (log_.size() >= kMaxLoggedRequests) log_.pop_front();
  log_.push_back(std::move(r));
  return log_.back().seq;
}

// Searches from the newest entry, as the request being answered is usually near the end. If the
// entry was pushed out or cleared, nothing happens; numbering goes on after clear_requests(), so a
// late status cannot land on a newer request.
void Control::set_status(uint64_t seq, int status) {
  std::lock_guard lock(mu_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      return;
    }
  }
}

Json Control::requests_json() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const LoggedRequest& r : log_) {
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    out.push_back({{"seq", r.seq},
                   {"method", r.method},
                   {"target", r.target},
                   {"headers", std::move(headers)},
                   {"body", r.body},
                   {"body_size", r.body_size},
                   {"status", r.status}});
  }
  return out;
}

void Control::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void Control::hold() {
  std::unique_lock lock(mu_);
  // Remembers the release count on entry and waits for it to change. If it is 4 here, the call
  // that makes it 5 frees this thread, while a request arriving afterwards remembers 5 and waits
  // for the next one. A plain flag would need resetting and could let later requests through.
  const uint64_t seen = releases_;
  ++held_;
  // Wakes wait_held(). It must be notify_all, because parked requests wait on the same condition
  // variable and a single wakeup could go to one of them.
  holds_changed_.notify_all();
  holds_changed_.wait(lock, [&] { return releases_ != seen; });
  --held_;
}

bool Control::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns at once if a request is already held, so it does not matter which side comes first.
  return holds_changed_.wait_for(lock, limit, [&] { return held_ > 0; });
}

// With nobody waiting this only raises the count; it does not let a later hold() pass.
void Control::release() {
  std::lock_guard lock(mu_);
  ++releases_;
  holds_changed_.notify_all();
}

void Control::count(std::string_view name, uint64_t by) {
  std::lock_guard lock(mu_);
  // The map's std::less<> allows a lookup by string_view, so a std::string is built only for a new
  // name.
  auto it = counters_.find(name);
  if (it == counters_.end()) {
    counters_.emplace(std::string(name), by);
  } else {
    it->second += by;
  }
}

void Control::uncount(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  if (it != counters_.end() && it->second > 0) --it->second;
}

// Reads an unknown name as 0 without adding it, so asking does not change counters_json().
uint64_t Control::counter(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second;
}

Json Control::counters_json() {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [k, v] : counters_) out[k] = v;
  return out;
}

// Drops gauges as well: an uncount() for a name cleared here finds no entry and does nothing.
void Control::reset_counters() {
  std::lock_guard lock(mu_);
  counters_.clear();
}

}  // namespace fenndb::test_server
