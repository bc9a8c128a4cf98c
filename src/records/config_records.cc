/*
 * Converts configuration records to and from YAML and JSON text, and compares URL parts for an
 * https upgrade. The conversions delegate to from_yaml, to_yaml, from_json and to_json; a
 * connection goes through public_connection() first, so the key itself never reaches the JSON
 * writer.
 */
#include "records/config_records.h"

#include "records/json_form.h"
#include "records/yaml_form.h"

namespace fenndb::records {

std::string_view display_name(SyncDirection d) {
  switch (d) {
    case SyncDirection::kBidirectional:
      return "Bidirectional";
    case SyncDirection::kPullOnly:
      return "PullOnly";
    case SyncDirection::kPushOnly:
      return "PushOnly";
  }
  return "Unknown";
}

PublicConnection public_connection(const RemoteConnection& c) {
  // Initialized by position: the values must follow the member order of PublicConnection, since
  // two swapped strings would still compile.
  return {c.id,         c.name,      c.url, c.auth_type, c.api_key.has_value(), c.share_base_url,
          c.created_at, c.updated_at};
}

Result<ClientConfig, ReadError> config_from_yaml(std::string_view text) {
  return from_yaml<ClientConfig>(text);
}

Result<std::string, WriteError> config_to_yaml(const ClientConfig& config) {
  return to_yaml(config);
}

std::string relationship_to_json(const SyncRelationship& r) { return to_json(r); }

std::string connection_to_json(const RemoteConnection& c) { return to_json(public_connection(c)); }

Result<DeletePropagation, ReadError> delete_propagation_from_json(std::string_view text) {
  return from_json<DeletePropagation>(text);
}

namespace {

std::optional<uint16_t> explicit_port(const UrlParts& u) {
  if (!u.port) return std::nullopt;
  if ((u.scheme == "http" && *u.port == 80) || (u.scheme == "https" && *u.port == 443)) {
    return std::nullopt;
  }
  return u.port;
}

}  // namespace

bool is_https_upgrade(const UrlParts& current, const UrlParts& candidate) {
  if (current.scheme != "http" || candidate.scheme != "https") return false;
  if (current.host != candidate.host) return false;
  // http with port 80 and https with 443 both reduce to no port and match; http with 8080 against
  // https without a port does not.
  return explicit_port(current) == explicit_port(candidate);
}

}  // namespace fenndb::records
