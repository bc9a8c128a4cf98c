// The progress of opening a database, as an optional observer receives it:
// one record when the open begins, a few during an index rebuild and one when
// the engine is ready. Without an observer the records are built and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace fenndb::engine {

struct OpenProgress {
  std::string phase;                     // a short label such as "rebuild_kv_scan"
  std::string message;                   // what the step does
  double fraction = 0;                   // share of the open that is done, 0.0 to 1.0
  std::optional<uint64_t> total;         // the phase's whole amount
  uint64_t step = 1;                     // always 1
  std::optional<uint64_t> seconds_left;  // when it can be estimated
  uint64_t done = 0;                     // the amount of the phase done

  bool operator==(const OpenProgress&) const = default;
};

// Called on the opening thread; must not call into the engine.
using OpenProgressObserver = std::function<void(const OpenProgress&)>;

inline void report_progress(const OpenProgressObserver& observer, OpenProgress p) {
  if (observer) observer(p);
}

}  // namespace fenndb::engine
