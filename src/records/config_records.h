// The configuration records: the content of config.yaml (ClientConfig with
// its connections, relationships and settings) and their JSON forms in the
// local API.
//
// config.yaml is the YAML form of ClientConfig (yaml_form.h): every key of
// every record in declaration order, absent values as null, empty lists as
// []. It holds the connections' API keys. The local API never answers with
// the key: it sends a connection in its public form (connection_to_json),
// which says only whether a key is stored.
//
// Thread safety: plain values (a copy is a deep copy) and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"
#include "records/record.h"
#include "records/timestamp.h"
#include "records/yaml_writer.h"

namespace fenndb::records {

enum class AuthType : uint8_t { kApiKey, kNone };
constexpr auto describe(std::type_identity<AuthType>) {
  return enumeration<AuthType>("AuthType", "api_key", "none");
}

enum class SyncDirection : uint8_t { kBidirectional, kPullOnly, kPushOnly };
constexpr auto describe(std::type_identity<SyncDirection>) {
  return enumeration<SyncDirection>("SyncDirection", "bidirectional", "pull_only", "push_only");
}

// The name of a direction in log lines: "Bidirectional", "PullOnly",
// "PushOnly". Readers refuse these forms.
std::string_view display_name(SyncDirection d);

// Which deletions a relationship carries over. Both flags are required in
// every form.
struct DeletePropagation {
  bool local_to_remote = false;
  bool remote_to_local = false;
  bool operator==(const DeletePropagation&) const = default;
};
constexpr auto describe(std::type_identity<DeletePropagation>) {
  using R = DeletePropagation;
  return record<R>("DeletePropagation", field("local_to_remote", &R::local_to_remote),
                   field("remote_to_local", &R::remote_to_local));
}

// One server. `api_key` is kept even when `auth_type` is kNone.
struct RemoteConnection {
  std::string id;
  std::string name;
  std::string url;
  AuthType auth_type = AuthType::kNone;
  std::optional<std::string> api_key;
  std::optional<std::string> share_base_url;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const RemoteConnection&) const = default;
};
constexpr auto describe(std::type_identity<RemoteConnection>) {
  using R = RemoteConnection;
  return record<R>("RemoteConnection", field("id", &R::id), field("name", &R::name),
                   field("url", &R::url), field("auth_type", &R::auth_type),
                   field("api_key", &R::api_key), field("share_base_url", &R::share_base_url),
                   field("created_at", &R::created_at), field("updated_at", &R::updated_at));
}

// One local folder kept in step with one remote path of a connection.
struct SyncRelationship {
  std::string id;
  std::string name;
  std::string remote_connection_id;
  std::string remote_path;
  std::string local_path;
  SyncDirection direction = SyncDirection::kBidirectional;
  std::optional<std::string> filter;  // comma-separated name patterns
  DeletePropagation delete_propagation;
  bool enabled = false;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const SyncRelationship&) const = default;
};
constexpr auto describe(std::type_identity<SyncRelationship>) {
  using R = SyncRelationship;
  return record<R>("SyncRelationship", field("id", &R::id), field("name", &R::name),
                   field("remote_connection_id", &R::remote_connection_id),
                   field("remote_path", &R::remote_path), field("local_path", &R::local_path),
                   field("direction", &R::direction), field("filter", &R::filter),
                   field("delete_propagation", &R::delete_propagation),
                   field("enabled", &R::enabled), field("created_at", &R::created_at),
                   field("updated_at", &R::updated_at));
}

// Client-wide settings; every field has a default. The settings route of the
// local API accepts intervals of 10 to 3600 seconds only; the record holds any.
struct ClientSettings {
  uint64_t sync_interval_seconds = 60;
  bool auto_start_sync = true;
  bool auto_start_system = false;
  std::optional<std::string> client_name;
  bool operator==(const ClientSettings&) const = default;
};
constexpr auto describe(std::type_identity<ClientSettings>) {
  using R = ClientSettings;
  return record<R>("ClientSettings",
                   field("sync_interval_seconds", &R::sync_interval_seconds, kDefaulted),
                   field("auto_start_sync", &R::auto_start_sync, kDefaulted),
                   field("auto_start_system", &R::auto_start_system, kDefaulted),
                   field("client_name", &R::client_name));
}

// The root of config.yaml. A default-constructed ClientConfig is the default
// configuration: no connections, no relationships, default settings.
struct ClientConfig {
  std::vector<RemoteConnection> connections;
  std::vector<SyncRelationship> relationships;
  ClientSettings settings;
  bool operator==(const ClientConfig&) const = default;
};
constexpr auto describe(std::type_identity<ClientConfig>) {
  using R = ClientConfig;
  return record<R>("ClientConfig", field("connections", &R::connections, kDefaulted),
                   field("relationships", &R::relationships, kDefaulted),
                   field("settings", &R::settings, kDefaulted));
}

// The public form of a connection, the only one the local API answers with:
// `has_api_key` (true when a key is stored, the empty text included) in
// place of the key.
struct PublicConnection {
  std::string id;
  std::string name;
  std::string url;
  AuthType auth_type = AuthType::kNone;
  bool has_api_key = false;
  std::optional<std::string> share_base_url;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const PublicConnection&) const = default;
};
constexpr auto describe(std::type_identity<PublicConnection>) {
  using R = PublicConnection;
  return record<R>("PublicConnection", field("id", &R::id), field("name", &R::name),
                   field("url", &R::url), field("auth_type", &R::auth_type),
                   field("has_api_key", &R::has_api_key),
                   field("share_base_url", &R::share_base_url), field("created_at", &R::created_at),
                   field("updated_at", &R::updated_at));
}

PublicConnection public_connection(const RemoteConnection& c);

// config.yaml: read and write. The error of config_from_yaml names the first
// fault with its key path and place ("relationships[0]: missing field
// `delete_propagation` at line 3 column 3").
Result<ClientConfig, ReadError> config_from_yaml(std::string_view text);
Result<std::string, WriteError> config_to_yaml(const ClientConfig& config);

// Compact JSON bodies of the local API.
std::string relationship_to_json(const SyncRelationship& r);
std::string connection_to_json(const RemoteConnection& c);  // the public form

// A DeletePropagation from a whole JSON text: an object of the two booleans,
// or an array of them in declaration order.
Result<DeletePropagation, ReadError> delete_propagation_from_json(std::string_view text);

// The parts of a parsed URL that decide an http-to-https upgrade. The caller
// parses (lower-case scheme and host); a port equal to the scheme's default
// (80 for http, 443 for https) counts as no port.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
};

// True when `candidate` is the https form of the http URL `current`: schemes
// http and https, equal hosts (or neither has one), and either neither names
// a port or both name the same one. Paths, queries and user info are ignored.
bool is_https_upgrade(const UrlParts& current, const UrlParts& candidate);

}  // namespace fenndb::records
