// The transient retry of a relationship's loop: after a pass that failed for
// a reason that may pass (server unreachable or briefly unavailable), the
// loop's retry wake-up is armed with a back-off that doubles from 60 s up to
// 900 s and falls back to 60 s after any successful pass.
//
// Thread safety: RetryState belongs to one loop; the functions are pure
// apart from the warning that schedule_transient_retry logs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_error.h"

namespace fenndb::sync {

inline constexpr std::string_view kRunnerLogTarget = "fenndb_client_lib::sync::runner";

inline constexpr std::chrono::seconds kRetryInitialBackoff{60};
inline constexpr std::chrono::seconds kRetryMaxBackoff{900};

struct RetryState {
  std::chrono::steady_clock::time_point deadline;  // meaningful only while armed
  bool armed = false;
  std::chrono::steady_clock::duration backoff = kRetryInitialBackoff;

  // After any successful pass: disarmed, back-off back to 60 s.
  void reset() {
    armed = false;
    backoff = kRetryInitialBackoff;
  }
};

// When `error` is transient: arms the retry at now + min(backoff, 900 s),
// doubles the back-off (capped at 900 s), logs the warning and returns the
// delay. Otherwise changes nothing and returns nullopt.
std::optional<std::chrono::steady_clock::duration> schedule_transient_retry(
    std::string_view relationship_name, const client::ClientError& error, RetryState& state,
    std::chrono::steady_clock::time_point now);

// "59s", "1m", "1m 05s" from the whole seconds of a delay.
std::string format_retry_delay(std::chrono::steady_clock::duration delay);

// The text of the error record of a failed pass.
std::string retry_notice(const client::ClientError& error,
                         std::optional<std::chrono::steady_clock::duration> delay);

}  // namespace fenndb::sync
