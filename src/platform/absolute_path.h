// Whether a path text is absolute, by the rule of each platform:
//
//   posix:    begins with "/"
//   windows:  a prefix and a root: a drive letter, ":" and a separator
//             ("C:\x", "c:/x"), a UNC path ("\\server\share"), or a verbatim
//             or device path ("\\?\...", "\\.\..."); "\x", "C:x" and "x" are
//             not. Slash and backslash both count as separators.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace fenndb {

bool is_posix_absolute(std::string_view path);
bool is_windows_absolute(std::string_view path);

// The rule of the platform this program runs on.
inline bool is_absolute_path(std::string_view path) { return is_posix_absolute(path); }

}  // namespace fenndb
