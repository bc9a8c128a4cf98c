// Timestamp: a point in time in UTC with nanosecond resolution, the kind that
// the configuration records and the local API records carry as RFC 3339 text.
// (Records that count milliseconds since the epoch hold plain int64_t.)
//
// Text form written:   2026-07-14T09:30:05Z
//                      2026-07-14T09:30:05.123Z        whole milliseconds
//                      2026-07-14T09:30:05.000005Z     whole microseconds
//                      2026-07-14T09:30:05.123456700Z  anything else
// Text form read: see parse_rfc3339 (any offset, converted to UTC).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace fenndb::records {

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;   // 0 to 999'999'999

  static Timestamp now();
  static Timestamp from_unix_millis(int64_t millis);

  auto operator<=>(const Timestamp&) const = default;
};

// The RFC 3339 text in UTC with 0, 3, 6 or 9 fraction digits and "Z". Years
// outside 0000..9999 (never produced by parse_rfc3339) get a sign and at
// least four digits.
std::string format_rfc3339(Timestamp t);

// Reads an RFC 3339 date and time, leniently: the date and the time may be
// separated by "T", "t" or a space; spaces may stand before any part after
// the year; the fraction may have any number of digits (beyond nine they are
// dropped); the offset is "Z", "z", "UTC" in any case, or a sign with hours
// and minutes, with or without a colon. The result is converted to UTC and
// must lie within the years 0000..9999.
// On failure returns one of "premature end of input", "input contains invalid
// characters", "trailing input" or "input is out of range".
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace fenndb::records
