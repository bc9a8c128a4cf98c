// The update records: the update service's answer to the version query
// (VersionResponse), the signed manifest inside it (SignedManifest with its
// SignedPlatformEntry per platform), and the client's update status
// (UpdateStatus) that the update routes serve.
//
// The signed manifest is kept as the JSON value that was read (JsonValue),
// never as a record written back, so that its signature can be checked over
// the value as received; only after that check is it read as a
// SignedManifest. The status writes it back as that same value.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/timestamp.h"

namespace fenndb::records {

// Frozen for this build: the running version, and the operating system and
// architecture the build is for (from CMake: "linux" and "x86_64" on ours),
// which the platform key joins by "-".
inline constexpr std::string_view kCurrentVersion = "0.1.3";
extern const std::string_view kUpdateOs;
extern const std::string_view kUpdateArch;
extern const std::string_view kPlatformKey;

// The update service's answer. Only `version` is required; a missing key and
// null are absent alike (`signed_manifest` included); the array form may end
// after `version`.
struct VersionResponse {
  std::string version;
  std::optional<Timestamp> released_at;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> platform;
  std::optional<std::string> download_url;
  std::optional<int64_t> size;
  std::optional<std::string> sha256;
  std::optional<JsonValue> signed_manifest;
  std::optional<std::string> key_id;
  std::optional<std::string> signature;
  bool operator==(const VersionResponse&) const = default;
};
constexpr auto describe(std::type_identity<VersionResponse>) {
  using R = VersionResponse;
  return record<R>("VersionResponse", field("version", &R::version),
                   field("released_at", &R::released_at, kOmissible),
                   field("release_notes_url", &R::release_notes_url, kOmissible),
                   field("platform", &R::platform, kOmissible),
                   field("download_url", &R::download_url, kOmissible),
                   field("size", &R::size, kOmissible), field("sha256", &R::sha256, kOmissible),
                   field("signed_manifest", &R::signed_manifest, kOmissible),
                   field("key_id", &R::key_id, kOmissible),
                   field("signature", &R::signature, kOmissible));
}

// One downloadable file. The array form is [file, size, sha256]; it may not
// end before `sha256`.
struct SignedPlatformEntry {
  std::string file;
  std::optional<int64_t> size;
  std::string sha256;
  bool operator==(const SignedPlatformEntry&) const = default;
};
constexpr auto describe(std::type_identity<SignedPlatformEntry>) {
  using R = SignedPlatformEntry;
  return record<R>("SignedPlatformEntry", field("file", &R::file),
                   field("size", &R::size, kOmissible), field("sha256", &R::sha256));
}

// The verified manifest: `platforms` is keyed by platform name (any number
// of them; a later equal key replaces an earlier one); null is refused there.
struct SignedManifest {
  std::optional<std::string> version;
  std::map<std::string, SignedPlatformEntry> platforms;
  bool operator==(const SignedManifest&) const = default;
};
constexpr auto describe(std::type_identity<SignedManifest>) {
  using R = SignedManifest;
  return record<R>("SignedManifest", field("version", &R::version, kOmissible),
                   field("platforms", &R::platforms, kDefaulted));
}

// The client's update status. The first ten keys are always written (absent
// values as null); `signed_manifest`, `key_id` and `signature` only when
// present.
struct UpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> download_url;
  std::optional<int64_t> size;
  std::optional<std::string> sha256;
  std::string platform;
  std::optional<Timestamp> last_checked;
  std::optional<std::string> error;
  std::optional<JsonValue> signed_manifest;
  std::optional<std::string> key_id;
  std::optional<std::string> signature;
  bool operator==(const UpdateStatus&) const = default;
};
constexpr auto describe(std::type_identity<UpdateStatus>) {
  using R = UpdateStatus;
  return record<R>(
      "UpdateStatus", field("available", &R::available),
      field("current_version", &R::current_version), field("latest_version", &R::latest_version),
      field("release_notes_url", &R::release_notes_url), field("download_url", &R::download_url),
      field("size", &R::size), field("sha256", &R::sha256), field("platform", &R::platform),
      field("last_checked", &R::last_checked), field("error", &R::error),
      field("signed_manifest", &R::signed_manifest, kOmitWhenAbsent | kOmissible),
      field("key_id", &R::key_id, kOmitWhenAbsent | kOmissible),
      field("signature", &R::signature, kOmitWhenAbsent | kOmissible));
}

// No update found, no check made: the running version and platform key.
UpdateStatus initial_update_status();

// The body of the version query. Errors carry the key path and position.
Result<VersionResponse, ReadError> version_response_from_json(std::string_view text);
// Reading the verified manifest value, and one of its platform entries.
// These errors carry no position (a parsed value has no text).
Result<SignedManifest, ReadError> signed_manifest_from_value(const JsonValue& value);
Result<SignedPlatformEntry, ReadError> signed_platform_entry_from_value(const JsonValue& value);
// The compact body of GET /update/status and POST /update/check.
std::string update_status_to_json(const UpdateStatus& status);

}  // namespace fenndb::records
