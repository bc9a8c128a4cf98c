#include "platform/absolute_path.h"

namespace fenndb {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_posix_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_windows_absolute(std::string_view path) {
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && is_sep(path[2])) return true;
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // "\\?\..." and "\\.\..." are verbatim and device paths.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_sep(path[3])) return true;
    // UNC: "\\server\share" needs a server name and a share.
    const std::string_view rest = path.substr(2);
    size_t sep = 0;
    while (sep < rest.size() && !is_sep(rest[sep])) ++sep;
    return sep > 0 && sep + 1 < rest.size();
  }
  return false;
}

}  // namespace fenndb
