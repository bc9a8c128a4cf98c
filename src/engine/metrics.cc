/*
 * Finds or creates histograms in one locked registry, then updates or copies each under its own
 * lock, so a snapshot's count and sum belong together.
 */
#include "engine/metrics.h"

#include <map>
#include <memory>
#include <string>

namespace fenndb::engine::metrics {

void Histogram::record(double value) {
  std::lock_guard lock(mu_);
  ++data_.count;
  data_.sum += value;
}

HistogramSnapshot Histogram::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

Histogram& histogram(std::string_view name) {
  static std::mutex mu;
  // Never deleted, so returned references stay valid even while other statics are destroyed at
  // exit.
  static auto* registry = new std::map<std::string, std::unique_ptr<Histogram>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = registry->find(name);
  if (it == registry->end()) {
    it = registry->emplace(std::string(name), std::make_unique<Histogram>()).first;
  }
  return *it->second;
}

}  // namespace fenndb::engine::metrics
