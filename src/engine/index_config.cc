/*
 * Turns a directory's indexes.json into an IndexConfig and finds which one governs a stored file.
 * find_index_config asks the engine's IndexConfigCache for the file's own directory, then for its
 * ancestors up to the root; a miss goes through load to load_index_config, which reads the
 * document and hands its bytes to parse_index_config. The cache keeps finished outcomes and loads
 * under way in two maps with separate mutexes, so a thread that misses can wait for a load already
 * running. An outcome enters the first map before its mark leaves the second.
 */
#include "engine/index_config.h"

#include <fmt/format.h>

#include "engine/binary_utils.h"
#include "engine/file_read.h"
#include "engine/index_glob.h"
#include "engine/path_utils.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {
namespace {

// The first of `keys` present in `entry`, whatever its type.
const DocumentJson* first_present(const DocumentJson& entry,
                                  std::initializer_list<const char*> keys) {
  if (!entry.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = entry.find(k);
    // A present key ends the search even if its value is unusable: {"name": 1, "field": "@size"}
    // yields the 1, and add_definitions rejects the entry instead of trying "field".
    if (it != entry.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> string_member(const DocumentJson& doc, const char* key) {
  auto it = doc.find(key);
  // A member of the wrong type counts as absent, so "parser": 5 leaves the parser unset and is no
  // error.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_member(const DocumentJson& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

EngineResult<std::vector<std::string>> type_list(const DocumentJson& type) {
  if (type.is_string()) return std::vector<std::string>{type.get<std::string>()};
  if (!type.is_array()) {
    return EngineError::json_parse("'type' must be a string or array of strings");
  }
  // An empty array passes, and its entry then adds no definition.
  std::vector<std::string> types;
  for (const DocumentJson& t : type) {
    if (!t.is_string()) return EngineError::json_parse("'type' array must contain strings");
    types.push_back(t.get<std::string>());
  }
  return types;
}

EngineResult<void> add_definitions(const DocumentJson& entry, std::vector<IndexDefinition>& out) {
  const DocumentJson* name = first_present(entry, {"name", "field_name", "field"});
  if (name == nullptr || !name->is_string()) {
    return EngineError::json_parse("Missing 'name' in index config");
  }
  const DocumentJson* type = first_present(entry, {"type", "converter_type", "converter"});
  if (type == nullptr) return EngineError::json_parse("Missing 'type' in index config");
  std::optional<DocumentJson> source;
  if (auto it = entry.find("source"); it != entry.end()) source = *it;
  const std::optional<double> min = number_member(entry, "min");
  const std::optional<double> max = number_member(entry, "max");
  // One definition per type, all sharing name, bounds and source: "type": ["u64", "string"] adds
  // two. The whole list is checked before the first push_back, so a bad type adds nothing from
  // this entry.
  for (std::string& t : FENNDB_TRY(type_list(*type))) {
    out.push_back(IndexDefinition{min, max, name->get<std::string>(), std::move(t), source});
  }
  return {};
}

// The directories a file's lookup visits after its own, nearest first.
std::optional<std::string_view> parent_of(std::string_view dir) {
  // Needs a path that begins with "/". "/a/b" gives "/a", "/a" gives "/", and "/" gives none,
  // which ends the caller's walk. The result is a view into dir.
  if (dir == "/") return std::nullopt;
  const size_t slash = dir.rfind('/');
  return slash == 0 ? std::string_view("/") : dir.substr(0, slash);
}

}  // namespace

std::string index_config_path(std::string_view directory) {
  const std::string dir = normalize_path(directory);
  if (dir == "/") return "/.fenndb-config/indexes.json";
  return dir + "/.fenndb-config/indexes.json";
}

EngineResult<uint8_t> schema_version(ByteView bytes) {
  auto doc = parse_json_text(bytes);
  if (!doc.ok()) {
    return EngineError::json_parse(
        fmt::format("schema_version: payload is not valid JSON: {}", doc.error()));
  }
  if (!doc->is_object()) return uint8_t{0};
  auto it = doc->find("$v");
  if (it == doc->end()) return uint8_t{0};
  uint64_t v = 0;
  // The unsigned test comes first because is_number_integer also holds for unsigned values: read
  // as int64_t, 2^63 would turn negative and count as version 0.
  if (it->is_number_unsigned()) {
    v = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    v = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    return uint8_t{0};  // negative, a float, or not a number
  }
  // Checked before the cast, since 256 would narrow to 0 and pass as a supported version.
  if (v > 255) return EngineError::invalid_entry_version(255);
  return static_cast<uint8_t>(v);
}

EngineResult<IndexConfig> parse_index_config(ByteView bytes) {
  // The version is judged before the members, so a document with "$v": 1 gives the version error
  // even when its indexes array is missing too. Text that is not JSON also fails here, with
  // schema_version's message.
  const uint8_t version = FENNDB_TRY(schema_version(bytes));
  if (version != 0) return EngineError::invalid_entry_version(version);
  if (auto fault = check_utf8(bytes)) {
    return EngineError::json_parse(fmt::format("Invalid UTF-8: {}", fault->describe()));
  }
  auto doc = parse_json_text(bytes);
  if (!doc.ok()) return EngineError::json_parse(fmt::format("Invalid JSON: {}", doc.error()));
  if (!doc->is_object()) return EngineError::json_parse("Missing 'indexes' array");
  auto indexes = doc->find("indexes");
  if (indexes == doc->end() || !indexes->is_array()) {
    return EngineError::json_parse("Missing 'indexes' array");
  }
  IndexConfig config;
  config.parser = string_member(*doc, "parser");
  config.parser_memory_limit = string_member(*doc, "parser_memory_limit");
  if (auto it = doc->find("logging"); it != doc->end() && it->is_boolean()) {
    config.logging = it->get<bool>();
  }
  config.glob = string_member(*doc, "glob");
  for (const DocumentJson& entry : *indexes) FENNDB_TRY(add_definitions(entry, config.indexes));
  return config;
}

EngineResult<std::optional<IndexConfig>> load_index_config(StorageEngine& engine,
                                                           std::string_view directory) {
  auto chunks = read_file(engine, index_config_path(directory));
  if (!chunks.ok()) {
    // Only a missing document means no configuration. Any other failure has to stay an error, or
    // IndexConfigCache::load would cache it as an absence.
    if (chunks.error().is(EngineError::Kind::NotFound)) return std::optional<IndexConfig>{};
    return std::move(chunks).error();
  }
  const Bytes bytes = FENNDB_TRY(file_content_bytes(std::move(*chunks)));
  return std::optional<IndexConfig>(FENNDB_TRY(parse_index_config(bytes)));
}

namespace {

EngineError cache_lock_error(const char* what) {
  return EngineError::from_io(
      IoError::other(fmt::format("{}: {}", what, EngineError::poisoned_lock().io_error().message)));
}

}  // namespace

// The two layers of optional differ: an empty outer one means the directory has no cached outcome,
// an empty inner one that it is known to have no document.
EngineResult<std::optional<LoadedIndexConfig>> IndexConfigCache::cached(
    const std::string& directory) {
  auto lock = map_mu_.lock_read();
  if (!lock.ok()) return cache_lock_error("Cache read lock poisoned");
  auto it = map_.find(directory);
  if (it == map_.end()) return std::optional<LoadedIndexConfig>{};
  return std::optional<LoadedIndexConfig>(it->second);
}

EngineResult<LoadedIndexConfig> IndexConfigCache::load(StorageEngine& engine,
                                                       const std::string& directory) {
  loads_.fetch_add(1);
  std::optional<IndexConfig> loaded = FENNDB_TRY(load_index_config(engine, directory));
  // Stays empty for a directory without a document, and that absence is cached as well. A failed
  // load has returned above and leaves the map untouched. emplace keeps an outcome that another
  // thread stored first.
  LoadedIndexConfig result;
  if (loaded) result = std::make_shared<const IndexConfig>(std::move(*loaded));
  // A poisoned map still hands the result back, uncached.
  if (auto lock = map_mu_.lock_write(); lock.ok()) map_.emplace(directory, result);
  return result;
}

EngineResult<LoadedIndexConfig> IndexConfigCache::get_or_load(StorageEngine& engine,
                                                              const std::string& directory) {
  if (auto hit = FENNDB_TRY(cached(directory))) return std::move(*hit);
  std::shared_ptr<PoisonMutex> loader;
  bool registered = false;
  {
    auto lock = in_flight_mu_.lock();
    if (!lock.ok()) return cache_lock_error("Cache in_flight poisoned");
    auto it = in_flight_.find(directory);
    if (it != in_flight_.end()) {
      // Sharing ownership keeps the mutex alive after the loading thread erases its mark from the
      // map.
      loader = it->second;
    } else {
      loader = std::make_shared<PoisonMutex>();
      in_flight_.emplace(directory, loader);
      registered = true;
    }
  }
  // The inner block releases the wait before loader is replaced, because replacing it may destroy
  // the mutex that was being held.
  if (!registered) {
    {
      // Waits for the other thread's load to end.
      auto wait = loader->lock();
      if (!wait.ok()) return cache_lock_error("Cache loader mutex poisoned");
      if (auto hit = FENNDB_TRY(cached(directory))) return std::move(*hit);
    }
    // The other load failed: this thread loads under a mutex of its own.
    loader = std::make_shared<PoisonMutex>();
  }
  // Held through the load, so that threads which found the mark block on it until the outcome is
  // cached or the load has failed.
  auto held = loader->lock();
  if (!held.ok()) return cache_lock_error("Cache loader mutex poisoned");
  // A load that ended between this thread's first look and its mark has
  // cached the document already.
  auto again = cached(directory);
  // The error is kept in result instead of being returned at once, because the mark must still be
  // erased below on failure.
  EngineResult<LoadedIndexConfig> result =
      !again.ok() ? EngineResult<LoadedIndexConfig>(again.error())
                  : (*again ? EngineResult<LoadedIndexConfig>(std::move(**again)) : load(engine, directory));
  // Only the thread that added the mark removes it; a waiter could otherwise erase the mark of a
  // newer load.
  if (registered) {
    // A poisoned in-flight map keeps the mark.
    if (auto lock = in_flight_mu_.lock(); lock.ok()) in_flight_.erase(directory);
  }
  return result;
}

EngineResult<std::optional<GoverningConfig>> find_index_config(StorageEngine& engine,
                                                               std::string_view path,
                                                               FailedConfigLoads* failed) {
  std::string scratch;
  auto lookup = [&](std::string_view dir) -> EngineResult<LoadedIndexConfig> {
    if (failed != nullptr) {
      if (auto it = failed->find(dir); it != failed->end()) return it->second;
    }
    scratch.assign(dir);
    auto got = engine.index_config_cache().get_or_load(engine, scratch);
    if (!got.ok() && failed != nullptr) failed->emplace(scratch, got.error());
    return got;
  };
  const std::optional<std::string> parent = parent_path(path);
  const std::string dir = parent.value_or("/");
  if (LoadedIndexConfig own = FENNDB_TRY(lookup(dir))) {
    const std::optional<std::string> name = file_name(path);
    if (!(*own)->glob || index_config_matches(*(*own)->glob, name.value_or(""))) {
      return std::optional<GoverningConfig>(GoverningConfig{std::move(*own), dir});
    }
  }
  for (std::optional<std::string_view> up = parent_of(dir); up; up = parent_of(*up)) {
    LoadedIndexConfig config = FENNDB_TRY(lookup(*up));
    // A configuration without a glob covers only files directly in its directory, so as an
    // ancestor it is passed over and the walk goes on.
    if (!config || !(*config)->glob) continue;
    // Cuts the ancestor and its slash off the path. For "/docs/a/b.md", "/docs" gives cut 6 and
    // "a/b.md"; the root already ends in its slash, so cut 1 leaves "docs/a/b.md".
    const size_t cut = *up == "/" ? 1 : up->size() + 1;
    const std::string_view relative = path.size() >= cut ? path.substr(cut) : std::string_view();
    if (index_config_matches(*(*config)->glob, relative)) {
      return std::optional<GoverningConfig>(GoverningConfig{std::move(*config), std::string(*up)});
    }
  }
  return std::optional<GoverningConfig>{};
}

}  // namespace fenndb::engine
