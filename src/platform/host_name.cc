/*
 * Reads the host name from the system and cuts it to its short form, turning a failed call or an
 * empty result into an IoError.
 */
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fenndb {

std::string short_host_name(std::string_view full) {
  // Without a "." find answers npos and substr keeps the whole text; ".lan" gives an empty name,
  // which host_name refuses.
  return std::string(full.substr(0, full.find('.')));
}

Result<std::string, IoError> host_name() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return IoError::from_errno(errno, "gethostname");
  buf[HOST_NAME_MAX] = '\0';  // a truncated name need not be terminated
  std::string name = short_host_name(std::string_view(buf, std::strlen(buf)));
  if (name.empty()) return IoError{IoErrorKind::InvalidData, "host name is empty", 0};
  return name;
}

}  // namespace fenndb
