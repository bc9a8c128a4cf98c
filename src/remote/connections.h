// Connection lookup and the connection test. Lookups read a configuration
// snapshot through a ConfigSource (the configuration store's snapshot in the
// application) and hand out copies whose `url` is the server base URL
// (normalize_base_url), so callers build request URLs by appending a path.
//
// The test sends GET {base}/system/health on a fresh client with the raw API
// key as "Bearer <key>" (no token exchange), follows up to ten redirects by
// hand with the Authorization rules of redirects.h, waits at most 10 s for
// the answer's head and never reads its body.
//
// Thread safety: pure functions over the snapshot they take; test_connection
// blocks (call it off the I/O threads). Any number may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/config_store.h"
#include "records/api_responses.h"
#include "records/config_records.h"

namespace fenndb::remote {

using ConfigSource = std::function<client::ClientResult<records::ClientConfig>()>;

// Snapshots of the application's configuration store.
ConfigSource config_source(std::shared_ptr<const client::ConfigStore> store);

// The first connection with exactly this id, its url normalised; nullopt
// when none has it.
client::ClientResult<std::optional<records::RemoteConnection>> get_connection(const ConfigSource& config,
                                                                              std::string_view id);
// All connections, urls normalised, stably sorted by the bytes of `name`.
client::ClientResult<std::vector<records::RemoteConnection>> list_connections(const ConfigSource& config);

struct ConnectionTestOptions {
  std::chrono::milliseconds head_limit{10'000};
};

// NotFound "connection not found: {id}" for an unknown id; every outcome of
// the request itself is a result record.
client::ClientResult<records::ConnectionTestResult> test_connection(const ConfigSource& config, std::string_view id,
                                                                    ConnectionTestOptions options = {});

// The test of one connection record (its url already a base URL): its
// health route, then, for a connection with an API key, the key's exchange
// for a token (the health route takes any key). A refused key (401 or 403)
// gives success false, "API key rejected (HTTP {})" and the health latency.
records::ConnectionTestResult test_connection_record(const records::RemoteConnection& connection,
                                                     ConnectionTestOptions options = {});

// What the start-up probe of one connection found.
struct HttpsProbe {
  enum class Kind {
    kSkipped,      // already https: nothing sent
    kOffline,      // no answer (`detail`: the error text)
    kIgnored,      // not a 301 or 308, or no usable Location
    kUnparseable,  // Location cannot be resolved (`location`: the raw value)
    kNotUpgrade,   // a 301 or 308 to anything else (`target`: resolved)
    kUpgrade,      // `upgraded`: the new base URL; `status`: 301 or 308
  };
  Kind kind = Kind::kIgnored;
  std::string base;  // the base URL that was probed
  uint16_t status = 0;
  std::string detail;
  std::string location;
  std::string target;
  std::string upgraded;
};

// The start-up probe: GET {base}/system/health without Authorization, 10 s
// whole, no redirect followed. A 301 or 308 whose Location (visible ASCII
// or tab) resolves to the https form of the same host (same explicit port,
// or none on both) is an upgrade: the base URL with https and the target's
// host and port, its path kept.
HttpsProbe probe_https_redirect(const records::RemoteConnection& connection,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));
// The upgraded base URL of an upgrade; nullopt for every other outcome.
std::optional<std::string> probe_https_upgrade(const records::RemoteConnection& connection,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace fenndb::remote
