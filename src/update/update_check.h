// The update check: one GET {update_check_url}?os={os}&arch={arch} to the
// update service, the answer verified (manifest_signature.h) and turned
// into a new UpdateStatus, which replaces the shared one.
//
//   outcome                          error                 last_checked
//   no answer (network, time-out)    "network: {reason}"   none
//   404 or 503                       none                  now
//   200, body not a VersionResponse  "parse: {reason}"     none
//   200, verification failed         "signature: {reason}" now
//   200, verified                    none                  now
//   any other status                 "server returned {n}" none
// A readable answer's fields are copied whether or not it verified;
// `available` is set only for a verified answer newer than this build.
// 404 and 503 are logged at debug ("update check: server returned {} (no
// update available)", target fenndb_client_lib::update); nothing else is.
//
// Each check has an HTTP client of its own: 10 s for the whole exchange,
// up to 10 redirects (the answer is proven by its signature, not by its
// address), loopback reached without a proxy, a body of at most 1 MiB.
//
// Thread safety: blocks for the request; run it on a blocking pool. Any
// number of checks may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "records/update_records.h"
#include "update/update_state.h"

namespace fenndb::update {

inline constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(10);
inline constexpr uint64_t kVersionBodyCap = 1 << 20;
// Redirects a check or a download follows: what it fetches is proven by the
// signature and the digest, not by where it came from.
inline constexpr int kUpdateRedirects = 10;

// The record one check builds; none when `keep_going` turned false first.
std::optional<records::UpdateStatus> run_update_check(const std::function<bool()>& keep_going,
                                                      std::chrono::milliseconds timeout = kCheckTimeout);

// Checks and stores the result into `state`; nothing is stored once the
// state was abandoned (the process is shutting down).
void check_for_update(UpdateState& state, std::chrono::milliseconds timeout = kCheckTimeout);

}  // namespace fenndb::update
