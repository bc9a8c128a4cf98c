// Structured logging: one named spdlog logger per target (for example
// "fenndb::engine::storage_engine"), all writing through one shared sink.
//
// The level filter comes from the environment variable FENNDB_LOG, a comma
// separated list of directives: a bare level ("debug") sets the default, and
// "target=level" sets the level of every target equal to `target` or below it
// ("fenndb::engine=debug" covers "fenndb::engine::kv_expand"); the longest
// matching target wins. Levels: trace, debug, info, warn, error, off. When the
// variable is unset or invalid as a whole, the filter is "info".
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace fenndb::log {

// The logger of `target`, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the filter (and the levels of existing loggers). Returns false and
// keeps the old filter when `spec` is not a valid filter.
bool set_filter(std::string_view spec);

// Reads FENNDB_LOG (falling back to "info") and writes to standard output,
// with colour unless NO_COLOR is set to a non-empty value.
void init_from_env();

struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Captures, while alive, every record that passes its logger's level (tests
// that look for debug records set the filter first).
class TEST_Capture {
 public:
  TEST_Capture();
  ~TEST_Capture();
  TEST_Capture(const TEST_Capture&) = delete;
  TEST_Capture& operator=(const TEST_Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains `needle` (optionally of one target).
  std::vector<Record> matching(std::string_view needle, std::string_view target = {}) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fenndb::log
