// A directory that the effective user does not own, for tests of ownership
// checks. As root: a new folder `scratch`/foreign handed to uid 65534
// (nobody). Otherwise: "/" when another user owns it. None when neither is
// possible (the test should then skip).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace fenndb::test {

inline std::optional<std::filesystem::path> foreign_owned_dir(
    const std::filesystem::path& scratch) {
  if (::geteuid() == 0) {
    std::filesystem::path p = scratch / "foreign";
    if (::mkdir(p.c_str(), 0755) != 0 || ::chown(p.c_str(), 65534, 65534) != 0) return std::nullopt;
    return p;
  }
  struct stat st;
  if (::stat("/", &st) == 0 && st.st_uid != ::geteuid()) return std::filesystem::path("/");
  return std::nullopt;
}

}  // namespace fenndb::test
