// LifecycleConfig: whether the database may write snapshots, and how long
// snapshots are meant to be kept (read and written back; nothing acts on it).
// Stored as the document kLifecycleConfigPath of the engine's own file tree;
// this is its text form. Reading the file and storing it belong to the file
// tree: a file that is missing or cannot be read gives the defaults without
// a log.
//
// Thread safety: plain values and pure functions; the warning goes through
// the logger "fenndb::engine::lifecycle_config".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace fenndb::engine {

// Frozen: where the document lives.
inline constexpr std::string_view kLifecycleConfigPath = "/.fenndb-config/lifecycle.json";

struct SnapshotRetention {
  uint32_t auto_months = 0;    // retention of automatic snapshots
  uint32_t manual_months = 0;  // retention of manual snapshots

  bool operator==(const SnapshotRetention&) const = default;
};

// The defaults allow snapshot writes: a database without the document writes
// snapshots.
struct LifecycleConfig {
  bool snapshot_writes_enabled = true;
  SnapshotRetention snapshot_retention;

  bool operator==(const LifecycleConfig&) const = default;
};

// Reads the document: a JSON object whose members may come in any order;
// unknown members are ignored and a missing member takes its default. Fails
// with the reader's message on text that is not JSON, a member of the wrong
// type, a month count that is not an integer from 0 to 2^32-1, a known member
// given twice, or a top level that is not an object; for example
// "invalid type: string \"yes\", expected a boolean" or
// "invalid type: sequence, expected struct LifecycleConfig".
Result<LifecycleConfig, std::string> parse_lifecycle_config(ByteView document);

// parse_lifecycle_config, or the defaults after the warning
// "Failed to parse /.fenndb-config/lifecycle.json: {message} — using defaults".
LifecycleConfig lifecycle_config_or_defaults(ByteView document);

// The document as saved: two-space indentation, one member per line, in
// field order, no line break at the end. Cannot fail.
std::string encode_lifecycle_config(const LifecycleConfig& config);

}  // namespace fenndb::engine
