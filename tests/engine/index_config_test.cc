/*
 * Covers parsing of index configuration documents and the search for the one that governs a file.
 * parse_index_config turns JSON into definitions or an error. find_index_config starts at the
 * file's own directory and goes up until a configuration applies: one without a glob covers files
 * directly in its directory, one with a glob covers the paths that match it. Loaded documents and
 * their absence are cached in the engine, errors are not, and TEST_loads counts the reads. A test
 * must therefore store a document before the first lookup that would reach it.
 */
#include "engine/index_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/batch_commit.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

EngineResult<IndexConfig> parse(std::string_view text) { return parse_index_config(as_bytes(text)); }

std::string json_error(std::string text) { return EngineError::json_parse(std::move(text)).debug_string(); }

TEST(IndexConfigParse, Refusals) {
  // `error` is the full debug string, so the kind of error and its text are both compared. A
  // version of 300 is reported as 255, the most that one byte holds. A "name" of the wrong type is
  // refused even when a usable "field" stands beside it.
  struct Case {
    const char* doc;
    std::string error;
  } cases[] = {
      {"{}", json_error("Missing 'indexes' array")},
      {R"({"indexes": {}})", json_error("Missing 'indexes' array")},
      {"[1]", json_error("Missing 'indexes' array")},
      {R"({"$v": 1, "indexes": []})", EngineError::invalid_entry_version(1).debug_string()},
      {R"({"$v": 300, "indexes": []})", EngineError::invalid_entry_version(255).debug_string()},
      {R"({"indexes": [{"name": 7, "field": "@path", "type": "string"}]})",
       json_error("Missing 'name' in index config")},
      {R"({"indexes": [3]})", json_error("Missing 'name' in index config")},
      {R"({"indexes": [{"name": "@path"}]})", json_error("Missing 'type' in index config")},
      {R"({"indexes": [{"name": "@path", "type": 3}]})",
       json_error("'type' must be a string or array of strings")},
      {R"({"indexes": [{"name": "@path", "type": ["string", 3]}]})",
       json_error("'type' array must contain strings")},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse(c.doc)), c.error) << c.doc;
  auto bad = parse("{\"indexes\": [");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::JsonParseError);
  // rfind with position 0 tests for a prefix; the text after it comes from the JSON parser and is
  // left open.
  EXPECT_EQ(bad.error().to_string().rfind("JSON parse error: schema_version: payload is not valid JSON: ", 0), 0u)
      << bad.error().to_string();
}

TEST(IndexConfigParse, Documents) {
  using Defs = std::vector<std::pair<std::string, std::string>>;
  // Versions that are negative, fractional or strings don't cause a refusal. A list of types gives
  // one definition per type, in order, and an empty list gives none. In the last case "type" wins
  // over "converter_type".
  struct Case {
    const char* doc;
    Defs defs;
  } cases[] = {
      {R"({"indexes": []})", {}},
      {R"({"$v": -1, "indexes": []})", {}},
      {R"({"$v": 1.5, "indexes": []})", {}},
      {R"({"$v": "1", "indexes": []})", {}},
      {R"({"indexes": [{"name": "@size", "type": ["u64", "string"]}]})", {{"@size", "u64"}, {"@size", "string"}}},
      {R"({"indexes": [{"name": "@size", "type": []}]})", {}},
      {R"({"indexes": [{"field": "@path", "converter": "trigram"}]})", {{"@path", "trigram"}}},
      {R"({"indexes": [{"field_name": "a", "converter_type": "xyz", "type": "u8"}]})", {{"a", "u8"}}},
  };
  for (const Case& c : cases) {
    auto config = parse(c.doc);
    ASSERT_TRUE(config.ok()) << c.doc << ": " << error_of(config);
    Defs got;
    for (const IndexDefinition& d : config->indexes) got.emplace_back(d.name, d.converter_type);
    EXPECT_EQ(got, c.defs) << c.doc;
  }

  auto full = parse(R"({"glob": "*.md", "logging": true, "parser": "p", "parser_memory_limit": 5,
      "indexes": [{"name": "@size", "type": "u64", "min": 5, "max": "9", "source": null}]})");
  ASSERT_TRUE(full.ok()) << error_of(full);
  EXPECT_EQ(full->glob, "*.md");
  EXPECT_TRUE(full->logging);
  EXPECT_EQ(full->parser, "p");
  EXPECT_EQ(full->parser_memory_limit, std::nullopt) << "not a string: absent";
  // A number is taken as a bound, but "9" is a string and leaves `max` absent instead of failing
  // the document.
  EXPECT_EQ(full->indexes[0].min, 5.0);
  EXPECT_EQ(full->indexes[0].max, std::nullopt);
  EXPECT_EQ(full->indexes[0].source, DocumentJson(nullptr)) << "an explicit null is kept";
  auto loose = parse(R"({"glob": 5, "logging": "yes", "indexes": [{"name": "a", "type": "u8"}]})");
  EXPECT_EQ(loose->glob, std::nullopt);
  EXPECT_FALSE(loose->logging);
  EXPECT_EQ(loose->indexes[0].source, std::nullopt);
}

TEST(IndexConfigParse, DocumentPaths) {
  EXPECT_EQ(index_config_path("/"), "/.fenndb-config/indexes.json");
  // A missing leading slash is added and a trailing one dropped, so both spellings of a directory
  // lead to one document.
  EXPECT_EQ(index_config_path("docs/"), "/docs/.fenndb-config/indexes.json");
}

class IndexConfigLookup : public FileTreeTest {
 protected:
  // Call this before the first lookup in `dir`: a cached absence is not replaced by storing a
  // document.
  void configure(std::string_view dir, std::string_view doc) {
    store(index_config_path(dir), doc, "application/json");
  }
  // The directory whose configuration governs `path`, or "-".
  std::string governing(std::string_view path) {
    auto found = find_index_config(e(), path);
    EXPECT_TRUE(found.ok()) << path << ": " << error_of(found);
    return found.ok() && *found ? (*found)->directory : "-";
  }
};

TEST_F(IndexConfigLookup, WhichConfigurationGovernsAFile) {
  configure("/docs", R"({"glob": "*.md", "indexes": []})");
  configure("/deep", R"({"glob": "**/*.md", "indexes": []})");
  configure("/deep/own", R"({"indexes": []})");
  configure("/plain", R"({"indexes": []})");
  configure("/sub", R"({"glob": "x/*.md", "indexes": []})");
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/docs/a.md", "/docs"},
      {"/docs/a.txt", "-"},
      {"/docs/sub/a.md", "-"},
      {"/deep/a.md", "/deep"},
      {"/deep/sub/b/a.md", "/deep"},
      {"/deep/own/a.md", "/deep/own"},  // the own directory wins
      {"/deep/own/a.txt", "/deep/own"},
      {"/deep/own/x/a.md", "/deep"},
      {"/plain/a", "/plain"},
      {"/plain/sub/a", "-"},  // no glob: only files directly in it
      {"/sub/a.md", "-"},
      {"/sub/x/a.md", "/sub"},
      {"/other/a.md", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(governing(c.path), c.dir) << c.path;
}

TEST_F(IndexConfigLookup, RootGlobGovernsWhatNothingNearerDoes) {
  configure("/", R"({"glob": "**", "indexes": []})");
  configure("/a", R"({"glob": "*.md", "indexes": []})");
  EXPECT_EQ(governing("/top"), "/");
  // The configuration of /a exists but its glob doesn't match b/c, so it doesn't end the search
  // and the root is reached.
  EXPECT_EQ(governing("/a/b/c"), "/");
  EXPECT_EQ(governing("/a/x.md"), "/a");
  EXPECT_EQ(governing("/a/x.txt"), "/");
}

TEST_F(IndexConfigLookup, NoConfigurationStaysCachedUntilReopened) {
  EXPECT_EQ(governing("/docs/a.md"), "-");
  configure("/docs", R"({"indexes": []})");
  // The first lookup cached that /docs has no configuration, and storing one doesn't clear that. A
  // reopened engine starts with an empty cache and finds it.
  EXPECT_EQ(governing("/docs/a.md"), "-");
  engine_.reset();
  engine_ = open();
  ASSERT_TRUE(engine_);
  EXPECT_EQ(governing("/docs/a.md"), "/docs");
}

TEST_F(IndexConfigLookup, ErrorsAreReturnedAndNotCached) {
  configure("/docs", R"({"indexes": 5})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of(find_index_config(e(), "/docs/a")), json_error("Missing 'indexes' array"));
  }
  // Two lookups made two reads, so the failure was not kept in the engine's cache.
  EXPECT_EQ(e().index_config_cache().TEST_loads(), 2u);
  FailedConfigLoads failed;
  // `failed` carries the error from one lookup to the next: three lookups add one read, which
  // takes the total from 2 to 3.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(find_index_config(e(), "/docs/a", &failed).ok());
  EXPECT_EQ(e().index_config_cache().TEST_loads(), 3u) << "a batch reads a failing document once";
}

TEST_F(IndexConfigLookup, ConcurrentFirstLookupsReadTheDocumentOnce) {
  configure("/docs", R"({"indexes": [{"name": "@size", "type": "u64"}]})");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    // Threads count successes in an atomic, and the checks wait until all have been joined.
    // Whichever thread comes first, the others must get its result and not read again, so the load
    // count stays at 1.
    threads.emplace_back([&] {
      auto got = e().index_config_cache().get_or_load(e(), "/docs");
      if (got.ok() && *got && (**got)->indexes.size() == 1) ++found;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);
  EXPECT_EQ(e().index_config_cache().TEST_loads(), 1u);
}

TEST_F(IndexConfigLookup, PoisonedMapLock) {
  e().index_config_cache().TEST_map_lock().TEST_poison();
  // The poisoned lock is reported here as an I/O error with the lock's message inside it, not as
  // the engine's own poisoned-lock error.
  EXPECT_EQ(error_of(find_index_config(e(), "/docs/a")),
            EngineError::from_io(IoError::other(
                                     "Cache read lock poisoned: poisoned lock: another task failed inside"))
                .debug_string());
}

}  // namespace
}  // namespace fenndb::engine
