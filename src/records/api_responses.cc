/*
 * Builds the values that answer API routes and turns them into compact JSON. For a folder listing,
 * browse_folder normalises the query path once, and its result feeds both browse_request_path and
 * browse_response, which rely on it having no trailing slash. A portal link takes the path from
 * portal_path, which keeps trailing slashes, and portal_url_response encodes it. No state is
 * shared between calls.
 */
#include "records/api_responses.h"

#include <cstdio>

#include "records/json_form.h"
#include "records/utf8.h"

namespace fenndb::records {
namespace {

// The result is a view into the caller's text, so it must not outlive it; a text of slashes only
// becomes empty.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// "/" for none, else the text with a "/" in front when it has none.
std::string rooted(std::optional<std::string_view> query_path) {
  // An empty but present path also ends as "/", through the last return.
  if (!query_path) return "/";
  if (query_path->starts_with('/')) return std::string(*query_path);
  return "/" + std::string(*query_path);
}

bool keeps_in_query_path(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

SettingsResponse settings_response(const ClientSettings& settings,
                                   std::optional<std::string_view> host_name,
                                   std::string_view config_dir, std::string_view data_dir) {
  SettingsResponse r;
  r.sync_interval_seconds = settings.sync_interval_seconds;
  r.auto_start_sync = settings.auto_start_sync;
  r.auto_start_system = settings.auto_start_system;
  // A configured name wins even when it is empty; the host name counts only when none is set.
  if (settings.client_name) {
    r.client_name = settings.client_name;
  } else if (host_name) {
    r.client_name = std::string(*host_name);
  }
  r.config_dir = to_utf8_lossy(config_dir);
  r.data_dir = to_utf8_lossy(data_dir);
  return r;
}

std::string browse_folder(std::optional<std::string_view> query_path) {
  // The view points into the temporary from rooted, so it is copied before that string dies:
  // "docs//" becomes "/docs//", then "/docs".
  return std::string(trim_trailing_slashes(rooted(query_path)));
}

std::string browse_request_path(std::string_view folder) { return std::string(folder) + "/"; }

ConnectionBrowseResponse browse_response(std::string_view folder,
                                         std::span<const std::string> folder_names) {
  ConnectionBrowseResponse r;
  // Only the reported path turns the empty root into "/"; the entries join the raw folder, giving
  // "/a" rather than "//a".
  r.path = folder.empty() ? "/" : std::string(folder);
  r.entries.reserve(folder_names.size());
  for (const std::string& name : folder_names) {
    r.entries.push_back({name, std::string(folder) + "/" + name});
  }
  return r;
}

std::string portal_path(std::optional<std::string_view> query_path) { return rooted(query_path); }

std::string encode_query_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative and print as FFFFFFC3.
    const auto c = static_cast<unsigned char>(ch);
    if (keeps_in_query_path(c)) {
      out.push_back(ch);
    } else {
      // Room for "%", two digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

PortalUrlResponse portal_url_response(std::string_view base_url, std::string_view token,
                                      std::string_view path) {
  std::string url(trim_trailing_slashes(base_url));
  url += "/?token=";
  url += token;
  url += "&page=files&path=";
  // Encoding keeps "&" in a path from starting another parameter: "/a b&c" becomes "/a%20b%26c".
  url += encode_query_path(path);
  return {std::move(url)};
}

std::string connection_test_result_to_json(const ConnectionTestResult& result) {
  return to_json(result);
}

std::string connection_health_to_json(const ConnectionHealth& health) { return to_json(health); }

std::string health_list_to_json(const std::vector<ConnectionHealth>& list) { return to_json(list); }

std::string settings_response_to_json(const SettingsResponse& settings) {
  return to_json(settings);
}

std::string browse_response_to_json(const ConnectionBrowseResponse& response) {
  return to_json(response);
}

std::string portal_url_response_to_json(const PortalUrlResponse& response) {
  return to_json(response);
}

std::string connection_list_to_json(const std::vector<RemoteConnection>& connections) {
  std::vector<PublicConnection> list;
  list.reserve(connections.size());
  for (const RemoteConnection& c : connections) list.push_back(public_connection(c));
  return to_json(list);
}

}  // namespace fenndb::records
