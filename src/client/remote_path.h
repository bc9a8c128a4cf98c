// The remote root of a sync relationship as it is stored: every backslash a
// slash, and exactly one leading and one trailing slash added where missing.
// Nothing else changes (runs of slashes, "." and ".." stay), so a path that
// already begins and ends with "/" comes back unchanged:
//   ""  -> "/"      "docs" -> "/docs/"     "a\b" -> "/a/b/"
//   "/" -> "/"      "//a//" -> "//a//"     "docs//" -> "/docs//"
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace fenndb::client {

std::string normalize_remote_path(std::string_view path);

}  // namespace fenndb::client
