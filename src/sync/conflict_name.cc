/*
 * Puts the local time, to the second, between stem and extension; calls within one second differ
 * only by `attempt`.
 */
#include "sync/conflict_name.h"

#include <ctime>

#include <fmt/format.h>

namespace fenndb::sync {

std::string conflict_name(const std::string& name, int attempt) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &tm);
  const size_t dot = name.rfind('.');
  // "archive.tar.gz" splits before ".gz"; ".profile" has its only dot at 0 and stays whole.
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  const std::string n = attempt > 1 ? fmt::format(" {}", attempt) : std::string();
  return fmt::format("{} (conflict {}{}){}", stem, stamp, n, ext);
}

}  // namespace fenndb::sync
