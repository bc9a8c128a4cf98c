// The response bodies of the local API that belong to no other record
// family, and the compact JSON text of each body the routes send.
//
//   ConnectionTestResult        POST /connections/{id}/test
//   ConnectionHealth (list)     GET /health/connections; one health record is
//                               also the data of a "connection_health" event
//   SettingsResponse            GET and PATCH /settings
//   ConnectionBrowseResponse    GET /connections/{id}/browse
//   PortalUrlResponse           GET /connections/{id}/portal-url
//   public connections (list)   GET /connections and the other connection
//                               routes (config_records.h: never the key)
//
// Every body is compact JSON, keys in declaration order, sent as
// "application/json". These records sit below the layers that know the
// server, the host name and the data folders: the functions that fill them
// take those as values.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/config_records.h"
#include "records/record.h"

namespace fenndb::records {

inline constexpr std::string_view kJsonContentType = "application/json";

// ---- connection test and health --------------------------------------------

// `latency_ms` is absent when no answer came (time-out, transport failure)
// and is then written as null: the key is always there.
struct ConnectionTestResult {
  bool success = false;
  std::string message;
  std::optional<uint64_t> latency_ms;
  bool operator==(const ConnectionTestResult&) const = default;
};
constexpr auto describe(std::type_identity<ConnectionTestResult>) {
  using R = ConnectionTestResult;
  return record<R>("ConnectionTestResult", field("success", &R::success),
                   field("message", &R::message), field("latency_ms", &R::latency_ms));
}

enum class HealthStatus : uint8_t { kUnknown, kUp, kDown };
constexpr auto describe(std::type_identity<HealthStatus>) {
  return enumeration<HealthStatus>("HealthStatus", "unknown", "up", "down");
}

// The last check of one connection. `latency_ms` and `message` are left out
// of the written form when absent (never null); `checked_at` counts
// milliseconds since the Unix epoch (UTC).
struct ConnectionHealth {
  std::string connection_id;
  HealthStatus status = HealthStatus::kUnknown;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> message;
  int64_t checked_at = 0;
  bool operator==(const ConnectionHealth&) const = default;
};
constexpr auto describe(std::type_identity<ConnectionHealth>) {
  using R = ConnectionHealth;
  return record<R>(
      "ConnectionHealth", field("connection_id", &R::connection_id), field("status", &R::status),
      field("latency_ms", &R::latency_ms, kOmitWhenAbsent),
      field("message", &R::message, kOmitWhenAbsent), field("checked_at", &R::checked_at));
}

// ---- settings --------------------------------------------------------------

// The four settings and the two folders as text. `client_name` is null only
// when neither a name is configured nor a host name could be had.
struct SettingsResponse {
  uint64_t sync_interval_seconds = 60;
  bool auto_start_sync = true;
  bool auto_start_system = false;
  std::optional<std::string> client_name;
  std::string config_dir;
  std::string data_dir;
  bool operator==(const SettingsResponse&) const = default;
};
constexpr auto describe(std::type_identity<SettingsResponse>) {
  using R = SettingsResponse;
  return record<R>("SettingsResponse", field("sync_interval_seconds", &R::sync_interval_seconds),
                   field("auto_start_sync", &R::auto_start_sync),
                   field("auto_start_system", &R::auto_start_system),
                   field("client_name", &R::client_name), field("config_dir", &R::config_dir),
                   field("data_dir", &R::data_dir));
}

// The settings answer: the configured name, else `host_name` (the computer's
// DNS host name, looked up by the caller for each answer). The folder texts
// are the folder paths' bytes with every byte that is not well-formed UTF-8
// replaced by U+FFFD.
SettingsResponse settings_response(const ClientSettings& settings,
                                   std::optional<std::string_view> host_name,
                                   std::string_view config_dir, std::string_view data_dir);

// ---- remote folder browse --------------------------------------------------

struct ConnectionBrowseEntry {
  std::string name;
  std::string full_path;  // "{folder}/{name}"; "/{name}" in the root
  bool operator==(const ConnectionBrowseEntry&) const = default;
};
constexpr auto describe(std::type_identity<ConnectionBrowseEntry>) {
  using R = ConnectionBrowseEntry;
  return record<R>("ConnectionBrowseEntry", field("name", &R::name),
                   field("full_path", &R::full_path));
}

struct ConnectionBrowseResponse {
  std::string path;  // the listed folder without trailing "/"; "/" for the root
  std::vector<ConnectionBrowseEntry> entries;
  bool operator==(const ConnectionBrowseResponse&) const = default;
};
constexpr auto describe(std::type_identity<ConnectionBrowseResponse>) {
  using R = ConnectionBrowseResponse;
  return record<R>("ConnectionBrowseResponse", field("path", &R::path),
                   field("entries", &R::entries));
}

// The folder to list from the query's `path`: absent gives "/", a text that
// does not begin with "/" gets one in front; then every trailing "/" goes.
// The root comes back as the empty text.
std::string browse_folder(std::optional<std::string_view> query_path);
// The path asked of the server and named in the route's errors: the folder
// and one "/" ("/" for the root).
std::string browse_request_path(std::string_view folder);
// The answer for `folder` (as browse_folder gives it) from the names of the
// listed folders, in the server's order. The caller keeps only the listed
// entries that are folders.
ConnectionBrowseResponse browse_response(std::string_view folder,
                                         std::span<const std::string> folder_names);

// ---- portal link -----------------------------------------------------------

struct PortalUrlResponse {
  std::string url;
  bool operator==(const PortalUrlResponse&) const = default;
};
constexpr auto describe(std::type_identity<PortalUrlResponse>) {
  return record<PortalUrlResponse>("PortalUrlResponse", field("url", &PortalUrlResponse::url));
}

// The portal path from the query's `path`: absent gives "/", a text that
// does not begin with "/" gets one in front; trailing slashes stay.
std::string portal_path(std::optional<std::string_view> query_path);
// A text for a query value: ASCII letters and digits and "-", ".", "/", "_",
// "~" stay, every other byte becomes "%" and two upper-case hex digits.
std::string encode_query_path(std::string_view text);
// "{base}/?token={token}&page=files&path={encoded path}", the base URL
// without trailing "/". The token is a freshly minted one, put in as received.
PortalUrlResponse portal_url_response(std::string_view base_url, std::string_view token,
                                      std::string_view path);

// ---- bodies ----------------------------------------------------------------

std::string connection_test_result_to_json(const ConnectionTestResult& result);
std::string connection_health_to_json(const ConnectionHealth& health);
std::string health_list_to_json(const std::vector<ConnectionHealth>& list);
std::string settings_response_to_json(const SettingsResponse& settings);
std::string browse_response_to_json(const ConnectionBrowseResponse& response);
std::string portal_url_response_to_json(const PortalUrlResponse& response);
// An array of the connections' public forms, in the order given.
std::string connection_list_to_json(const std::vector<RemoteConnection>& connections);

}  // namespace fenndb::records
