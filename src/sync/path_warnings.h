// Per-path warnings of a relationship's passes, logged once: a file that
// cannot be read warns on the pass that first finds it, stays quiet on the
// passes after while its warning reads the same, and warns again when the
// warning changes or comes back after a pass without it. The pass's counts
// and error list are not touched: only the log line is held back.
//
// Thread safety: a PathWarnings is used by one pass; the memory across
// passes is process-wide under its own lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace fenndb::sync {

class PathWarnings {
 public:
  explicit PathWarnings(std::string relationship_id);
  // Ends the pass: a pass that ran to its end forgets every path it did not
  // warn about; one cut short keeps what was known and adds its own.
  ~PathWarnings();
  PathWarnings(const PathWarnings&) = delete;
  PathWarnings& operator=(const PathWarnings&) = delete;

  // Whether `text` about `path` is to be logged now (first time, or changed).
  bool first_time(std::string_view path, std::string_view text);
  void pass_completed() { completed_ = true; }

 private:
  const std::string relationship_id_;
  std::map<std::string, std::string, std::less<>> known_;  // at the pass's start
  std::map<std::string, std::string, std::less<>> seen_;   // during this pass
  bool completed_ = false;
};

}  // namespace fenndb::sync
