/*
 * The leading slash goes in first, so an empty path becomes "/" and needs no trailing one.
 */
#include "client/remote_path.h"

#include <algorithm>

namespace fenndb::client {

std::string normalize_remote_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  if (!out.ends_with('/')) out.push_back('/');
  return out;
}

}  // namespace fenndb::client
