// Field-index configuration: the document `indexes.json` in a directory's
// `.fenndb-config` folder, its parsing, the per-engine cache of parsed
// documents and the rule that picks the configuration governing a file.
//
//   {"$v": 0, "glob": "**/*.md", "logging": true,
//    "indexes": [{"name": "@size", "type": ["u64", "string"]},
//                {"field": "@path", "converter": "trigram"}]}
//
// A configuration without a glob governs the stored files directly in its
// directory; a one-segment glob narrows that to the matching names; a glob
// of several segments, or with "**", also governs matching files of
// subdirectories that no nearer configuration governs. The own directory
// always wins over an ancestor.
//
// Thread safety: IndexConfigCache is safe from any thread; the rest are
// pure or take the engine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/json_document.h"
#include "engine/lock_utils.h"
#include "platform/bytes.h"

namespace fenndb::engine {

class StorageEngine;

// One field indexed with one converter kind.
struct IndexDefinition {
  std::optional<double> min;
  std::optional<double> max;  // for "string": the maximum length
  std::string name;           // such as "@size"
  std::string converter_type; // any text; an unknown kind fails when a value is indexed
  std::optional<DocumentJson> source;  // kept as written (a JSON null included)

  bool operator==(const IndexDefinition&) const = default;
};

struct IndexConfig {
  std::vector<IndexDefinition> indexes;  // document order, one per type
  std::optional<std::string> parser;
  std::optional<std::string> parser_memory_limit;
  std::optional<std::string> glob;
  bool logging = false;

  bool operator==(const IndexConfig&) const = default;
};

// A directory's outcome: its configuration, or none when it has no document.
using LoadedIndexConfig = std::optional<std::shared_ptr<const IndexConfig>>;

// The configuration that governs a file and the directory of its document,
// where the file's indexes and indexing log live.
struct GoverningConfig {
  std::shared_ptr<const IndexConfig> config;
  std::string directory;  // normalised
};

// "/docs" -> "/docs/.fenndb-config/indexes.json"; "/" -> "/.fenndb-config/indexes.json".
std::string index_config_path(std::string_view directory);

// The document version: `$v` when it is a non-negative integer (256 and
// above give InvalidEntryVersion 255), else 0. JsonParseError
// "schema_version: payload is not valid JSON: {}".
EngineResult<uint8_t> schema_version(ByteView bytes);

// Errors: the version's; InvalidEntryVersion for a version other than 0;
// JsonParseError "Invalid UTF-8: {}", "Invalid JSON: {}", "Missing
// 'indexes' array", "Missing 'name' in index config", "Missing 'type' in
// index config", "'type' array must contain strings", "'type' must be a
// string or array of strings". Nothing partial is returned.
EngineResult<IndexConfig> parse_index_config(ByteView bytes);

// Reads and parses a directory's document. None when it does not exist;
// other read errors and parse errors are returned.
EngineResult<std::optional<IndexConfig>> load_index_config(StorageEngine& engine,
                                                           std::string_view directory);

// The parsed outcome of each directory, read once per open engine: a
// document stored or changed later counts from the next open. Failures are
// not cached. Concurrent first lookups of one directory read it once.
class IndexConfigCache {
 public:
  // REQUIRES: `directory` is normalised.
  // Errors: load_index_config's; IoError "Cache read lock poisoned: {}",
  // "Cache in_flight poisoned: {}", "Cache loader mutex poisoned: {}".
  EngineResult<LoadedIndexConfig> get_or_load(StorageEngine& engine, const std::string& directory);

  // How often a document was read and parsed (tests).
  uint64_t TEST_loads() const { return loads_.load(); }
  PoisonSharedMutex& TEST_map_lock() { return map_mu_; }

 private:
  EngineResult<std::optional<LoadedIndexConfig>> cached(const std::string& directory);
  EngineResult<LoadedIndexConfig> load(StorageEngine& engine, const std::string& directory);

  PoisonSharedMutex map_mu_;
  std::map<std::string, LoadedIndexConfig, std::less<>> map_;  // guarded by map_mu_
  PoisonMutex in_flight_mu_;
  std::map<std::string, std::shared_ptr<PoisonMutex>, std::less<>> in_flight_;  // guarded by in_flight_mu_
  std::atomic<uint64_t> loads_{0};
};

// The directories whose loading failed during one batch commit: the batch
// holds the write lock, so their documents cannot change meanwhile and
// are not read again for each file.
using FailedConfigLoads = std::map<std::string, EngineError, std::less<>>;

// The configuration governing the stored file at normalised `path`, or none.
// The first lookup error ends the search. With `failed`, a directory found
// in it fails again at once and a new failure is added to it.
EngineResult<std::optional<GoverningConfig>> find_index_config(StorageEngine& engine,
                                                               std::string_view path,
                                                               FailedConfigLoads* failed = nullptr);

}  // namespace fenndb::engine
