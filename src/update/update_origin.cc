/*
 * Builds the service's addresses by appending a path that starts with "/" to the origin, which is
 * why an override loses its trailing slashes first.
 */
#include "update/update_origin.h"

#include <cstdlib>

#include "records/update_records.h"
#include "records/utf8.h"
#include "update/build_settings.h"

namespace fenndb::update {

std::string update_origin() {
  const char* raw = std::getenv(kUpdateEndpointEnv);
  if (raw != nullptr && *raw != '\0') {
    std::string origin(raw);
    // Bytes that are not UTF-8 change in the lossy conversion, so the comparison fails and the
    // built-in origin is used.
    if (records::to_utf8_lossy(origin) == origin) {
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      return origin;
    }
  }
  return std::string(builtin_update_origin());
}

std::string update_check_url() { return update_origin() + "/api/version"; }

std::string update_download_base() { return update_origin() + "/downloads/"; }

std::string_view platform_key() { return records::kPlatformKey; }

}  // namespace fenndb::update
