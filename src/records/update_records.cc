/*
 * Ties the generic JSON templates to the update records, one thin function per record and
 * direction, and builds the status that holds before any check.
 */
#include "records/update_records.h"

#include "records/json_form.h"

namespace fenndb::records {

const std::string_view kUpdateOs = FENNDB_UPDATE_OS;
const std::string_view kUpdateArch = FENNDB_UPDATE_ARCH;
// Adjacent literals are joined at compile time, so both macros must expand to string literals.
const std::string_view kPlatformKey = FENNDB_UPDATE_OS "-" FENNDB_UPDATE_ARCH;

UpdateStatus initial_update_status() {
  // Fields not set below keep their defaults: available is false and the optionals are absent.
  UpdateStatus s;
  s.current_version = kCurrentVersion;
  s.platform = kPlatformKey;
  return s;
}

Result<VersionResponse, ReadError> version_response_from_json(std::string_view text) {
  return from_json<VersionResponse>(text);
}

Result<SignedManifest, ReadError> signed_manifest_from_value(const JsonValue& value) {
  return from_json_value<SignedManifest>(value);
}

Result<SignedPlatformEntry, ReadError> signed_platform_entry_from_value(const JsonValue& value) {
  return from_json_value<SignedPlatformEntry>(value);
}

std::string update_status_to_json(const UpdateStatus& status) { return to_json(status); }

}  // namespace fenndb::records
