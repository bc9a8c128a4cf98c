// The connection health map and the pinger that fills it. Every 10 s (on a
// fixed grid from the pinger's start; missed ticks are caught up one after
// another, and the first two sweeps run back to back) a sweep tests every
// configured connection at once, stores the latest ConnectionHealth of each
// in the map, drops the entries of connections no longer configured, and
// sends one "connection_health" event per connection whose status changed
// (a new entry counts as a change; a new latency or message alone does not).
//
// Thread safety: HealthMap is guarded by its own mutex, taken by a sweep
// only after all its tests have finished, never across a request. The
// pinger runs on a thread of its own and stops when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/event_bus.h"
#include "records/api_responses.h"
#include "remote/connections.h"

namespace fenndb::remote {

class HealthMap;
using ConnectionTester = std::function<client::ClientResult<records::ConnectionTestResult>(const std::string& id)>;
void health_sweep(const ConfigSource& config, const ConnectionTester& tester, client::EventBus& bus, HealthMap& map);

class HealthMap {
 public:
  std::vector<records::ConnectionHealth> snapshot() const;  // any order
  std::optional<records::ConnectionHealth> get(std::string_view id) const;

 private:
  friend void health_sweep(const ConfigSource&, const ConnectionTester&, client::EventBus&, HealthMap&);
  mutable std::mutex mu_;
  std::unordered_map<std::string, records::ConnectionHealth> entries_;  // guarded by mu_
};

// One sweep. `tester` runs once per listed connection, all at once.
void health_sweep(const ConfigSource& config, const ConnectionTester& tester, client::EventBus& bus, HealthMap& map);

// The entry a test outcome gives (status up/down, latency, message).
records::ConnectionHealth health_entry(const std::string& id,
                                       const client::ClientResult<records::ConnectionTestResult>& outcome,
                                       int64_t checked_at);

class HealthPinger {
 public:
  // Starts the loop at once. `tester` defaults to test_connection over `config`.
  HealthPinger(ConfigSource config, std::shared_ptr<client::EventBus> bus, std::shared_ptr<HealthMap> map,
               ConnectionTester tester = {}, std::chrono::milliseconds period = std::chrono::seconds(10));
  ~HealthPinger();
  HealthPinger(const HealthPinger&) = delete;
  HealthPinger& operator=(const HealthPinger&) = delete;

 private:
  void run();

  ConfigSource config_;
  std::shared_ptr<client::EventBus> bus_;
  std::shared_ptr<HealthMap> map_;
  ConnectionTester tester_;
  std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace fenndb::remote
