/*
 * Tests the configured connections side by side, keeps the latest result of each in a map and
 * announces status changes on an event bus. HealthPinger owns a thread that runs health_sweep
 * repeatedly until the destructor stops it, while other threads read the map through snapshot and
 * get. The map's lock guards its entries; the pinger's own lock guards the stop flag.
 */
#include "remote/health.h"

#include <future>

#include "platform/log.h"

namespace fenndb::remote {

std::vector<records::ConnectionHealth> HealthMap::snapshot() const {
  std::lock_guard g(mu_);
  std::vector<records::ConnectionHealth> out;
  for (const auto& [id, h] : entries_) out.push_back(h);
  return out;
}

std::optional<records::ConnectionHealth> HealthMap::get(std::string_view id) const {
  std::lock_guard g(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

records::ConnectionHealth health_entry(const std::string& id,
                                       const client::ClientResult<records::ConnectionTestResult>& outcome,
                                       int64_t checked_at) {
  records::ConnectionHealth h;
  h.connection_id = id;
  h.checked_at = checked_at;
  // An error from the tester counts as down like a failed test, but carries no latency.
  if (!outcome) {
    h.status = records::HealthStatus::kDown;
    h.message = outcome.error().display();
  } else if (outcome->success) {
    h.status = records::HealthStatus::kUp;
    h.latency_ms = outcome->latency_ms;
  } else {
    h.status = records::HealthStatus::kDown;
    h.latency_ms = outcome->latency_ms;
    h.message = outcome->message;
  }
  return h;
}

void health_sweep(const ConfigSource& config, const ConnectionTester& tester, client::EventBus& bus, HealthMap& map) {
  auto listed = list_connections(config);
  if (!listed) {
    log::get("fenndb_client_lib::health")
        ->warn("health pinger: failed to list connections: {}", listed.error().display());
    // The map is left as it was, so older results stay readable while the configuration cannot be
    // read.
    return;
  }
  std::vector<std::future<client::ClientResult<records::ConnectionTestResult>>> checks;
  // One thread per connection, so a sweep takes about as long as its slowest test.
  for (const auto& c : *listed) checks.push_back(std::async(std::launch::async, tester, c.id));
  std::vector<client::ClientResult<records::ConnectionTestResult>> outcomes;
  // Collected in list order, which makes outcomes[i] belong to (*listed)[i] below. The map is not
  // locked yet, so readers do not wait for the network.
  for (auto& f : checks) outcomes.push_back(f.get());
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();

  std::lock_guard g(map.mu_);
  // Connections no longer configured disappear from the map without an event.
  std::erase_if(map.entries_, [&](const auto& kv) {
    return std::none_of(listed->begin(), listed->end(), [&](const auto& c) { return c.id == kv.first; });
  });
  for (size_t i = 0; i < listed->size(); ++i) {
    const std::string& id = (*listed)[i].id;
    auto entry = health_entry(id, outcomes[i], now);
    auto it = map.entries_.find(id);
    // New ids and status changes count. Going from up at 20 ms to up at 90 ms updates the map but
    // sends nothing.
    bool changed = it == map.entries_.end() || it->second.status != entry.status;
    // Must be made before `entry` is moved into the map.
    std::string json = changed ? records::connection_health_to_json(entry) : std::string();
    map.entries_[id] = std::move(entry);
    if (changed) bus.send({"connection_health", std::move(json)});
  }
}

HealthPinger::HealthPinger(ConfigSource config, std::shared_ptr<client::EventBus> bus, std::shared_ptr<HealthMap> map,
                           ConnectionTester tester, std::chrono::milliseconds period)
    : config_(std::move(config)), bus_(std::move(bus)), map_(std::move(map)), tester_(std::move(tester)),
      period_(period) {
  if (!tester_) {
    // Captures a copy of the config source, so the tester does not depend on this object.
    tester_ = [config = config_](const std::string& id) { return test_connection(config, id); };
  }
  // Started last, since run uses the tester set just above.
  thread_ = std::thread([this] { run(); });
}

HealthPinger::~HealthPinger() {
  {
    // Setting the flag under the lock keeps the notification from slipping in between run's check
    // of stop_ and its wait.
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A sweep under way is not interrupted, so destruction can take as long as its running tests.
  thread_.join();
}

void HealthPinger::run() {
  // Ticks lie on the grid start + k * period; the first is due at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    health_sweep(config_, tester_, *bus_, *map_);
    // Taken only for the wait; during a sweep the destructor can set stop_ without blocking.
    std::unique_lock lk(mu_);
    if (cv_.wait_until(lk, next, [this] { return stop_; })) return;
    next += period_;
  }
}

}  // namespace fenndb::remote
