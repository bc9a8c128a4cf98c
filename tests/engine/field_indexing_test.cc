/*
 * Checks how a file record turns into index values and how batch commits carry those values into
 * stored indexes. Each fixture test stores a configuration, commits a batch and then inspects what
 * came of it: buffered changes, a stored index or a log. A batch here only buffers its index
 * changes, so a test must call flush_index_buffer before it loads an index. The table test needs
 * no database, as it passes handmade records straight to virtual_field_value.
 */
#include "engine/field_indexing.h"

#include <gtest/gtest.h>

#include "engine/batch_commit.h"
#include "engine/index_store.h"
#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// Fields the caller does not pass are fixed so that the table below can spell out their exact
// bytes.
FileRecord record(std::string path, uint64_t size = 0, std::optional<std::string> type = std::nullopt) {
  FileRecord r;
  r.path = std::move(path);
  r.size = size;
  r.content_type = std::move(type);
  // 32 bytes of 0xAB come out of @hash as lowercase hex text, "ab" 32 times.
  r.content_hash = Bytes(32, 0xAB);
  // Eight different bytes, so a wrong byte order in the value would show.
  r.created_at = 0x0102030405060708;
  // A negative time keeps its two's complement form: eight 0xFF bytes.
  r.updated_at = -1;
  return r;
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An empty canonical name means the field is not known at all (@owner, or @Size, since case
// counts). That differs from a known field with nothing to give, such as @extension of README,
// which yields an empty value.
TEST(VirtualFields, Values) {
  struct Case {
    const char* name;
    FileRecord r;
    std::optional<std::string> canonical;
    Bytes value;
  } cases[] = {
      {"@size", record("/a", 300), "@size", {0, 0, 0, 0, 0, 0, 0x01, 0x2C}},
      {"@path", record("/docs/a.md"), "@path", to_bytes("/docs/a.md")},
      {"@file_name", record("/docs/a.md"), "@filename", to_bytes("a.md")},
      {"@filename", record("/docs/a.md"), "@filename", to_bytes("a.md")},
      {"@extension", record("/x/archive.tar.gz"), "@extension", to_bytes("gz")},
      {"@extension", record("/x/.profile"), "@extension", to_bytes("profile")},
      {"@extension", record("/x/README"), "@extension", {}},
      {"@extension", record("/x/file."), "@extension", {}},
      {"@hash", record("/a"), "@hash", to_bytes(repeated("ab", 32))},
      {"@content_type", record("/a"), "@content_type", {}},
      {"@content_type", record("/a", 0, "text/plain"), "@content_type", to_bytes("text/plain")},
      {"@created_at", record("/a"), "@created_at", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"@updated_at", record("/a"), "@updated_at", Bytes(8, 0xFF)},
      {"@owner", record("/a"), std::nullopt, {}},
      {"@Size", record("/a"), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto got = virtual_field_value(c.name, c.r);
    // Stops on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.canonical.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->first, *c.canonical) << c.name;
    EXPECT_EQ(got->second, c.value) << c.name << " of " << c.r.path;
  }
}

class FieldIndexing : public FileTreeTest {
 protected:
  void SetUp() override {
    FileTreeTest::SetUp();
    // A fixed clock lets the log tests compare whole lines, timestamp included.
    e().TEST_set_clock([] { return int64_t{1782898200000}; });  // 2026-07-01T09:30:00Z
  }
  void configure(std::string_view dir, std::string_view doc) {
    store(index_config_path(dir), doc, "application/json");
  }
  BatchCommitResult commit(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<BatchFile> batch;
    for (auto& [path, data] : files) batch.push_back(BatchFile{path, bytes(data), std::nullopt});
    auto r = batch_commit(e(), RequestContext::system(), std::move(batch));
    EXPECT_TRUE(r.ok()) << error_of(r);
    return r.ok() ? std::move(*r) : BatchCommitResult{};
  }
  // Loads from the store, so buffered changes are not seen until a flush. A missing index fails
  // the test but still returns a new one, letting the caller run on.
  FieldIndex index(std::string dir, std::string field, std::string type) {
    auto loaded = load_field_index(e(), IndexKey{dir, field, type});
    EXPECT_TRUE(loaded.ok() && *loaded) << dir << " " << field << " " << type << ": " << error_of(loaded);
    if (loaded.ok() && *loaded) return **loaded;
    return *new_field_index(field, Converter::hash());
  }
  // The key is copied into Bytes to compare with those held in an index. The result of file_key is
  // not checked, so pass only valid paths.
  Bytes key(std::string_view path) {
    const Hash32 k = *file_key(path, 1);
    return Bytes(k.begin(), k.end());
  }
  uint64_t updates() { return index_buffer_stats(e()).total_mutations; }
};

TEST_F(FieldIndexing, BatchCommitsIndexTheirFilesAndAFlushStoresTheIndexes) {
  configure("/docs", R"({"indexes": [{"name": "@size", "type": "u64"},
                                     {"name": "@path", "type": "trigram"}]})");
  // Two files times two definitions make 4 pending mutations, spread over 2 indexes.
  const BatchCommitResult r = commit({{"/docs/a.md", std::string(300, 'x')}, {"/docs/b.md", "hi"}});
  EXPECT_EQ(r.index_buffer_stats.pending_mutations, 4u);
  EXPECT_EQ(r.index_buffer_stats.dirty_indexes, 2u);
  // value_or(true) makes a failed lookup fail the test instead of passing as absent.
  EXPECT_FALSE(exists(e(), "/docs/.fenndb-indexes/@size.u64.idx").value_or(true))
      << "a batch ends without a flush";
  ASSERT_EQ(*flush_index_buffer(e()), 2u);

  const FieldIndex size = index("/docs", "@size", "u64");
  // 300 is 0x012C, stored as eight bytes with the highest first.
  EXPECT_EQ(size.values.at(key("/docs/a.md")), (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0x2C}));
  EXPECT_EQ(size.entries.size(), 2u);
  EXPECT_EQ(size.entries[0].file_key, key("/docs/b.md")) << "2 bytes before 300";
  const FieldIndex path = index("/docs", "@path", "trigram");
  EXPECT_EQ(path.values.at(key("/docs/b.md")), to_bytes("/docs/b.md"));
  // A trigram index holds one entry per trigram but one value per file: 10 entries for each of the
  // two files.
  EXPECT_EQ(path.entries.size(), 20u) << "docs, a or b, md: 5 + 2 + 3 trigrams per file";

  // Both indexes are flushed again, although only the size changed and the path is the same.
  commit({{"/docs/a.md", "now short"}});
  ASSERT_EQ(*flush_index_buffer(e()), 2u);
  EXPECT_EQ(index("/docs", "@size", "u64").values.at(key("/docs/a.md")),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 9}))
      << "a file's new value replaces its old one";
}

// Only '@size' as xyz gives a log line. The xyz definitions on title and @owner give none, and
// comparing the whole log would expose an extra line.
TEST_F(FieldIndexing, AFailingDefinitionIsLoggedAndTheNextIndexed) {
  configure("/docs", R"({"logging": true, "indexes": [{"name": "@size", "type": "xyz"},
      {"name": "@size", "type": "u64"}, {"name": "title", "type": "xyz"},
      {"name": "@owner", "type": "xyz"}]})");
  commit({{"/docs/a.md", "1"}, {"/docs/b.md", "22"}});
  auto line = [](std::string_view path) {
    return fmt::format(
        "2026-07-01T09:30:00Z WARN  field '@size' indexing failed for {}: Corrupt entry at offset "
        "0: Unknown converter type: 'xyz'\n",
        path);
  };
  EXPECT_EQ(read("/docs/.fenndb-logs/system/indexing.log"),
            line("/docs/a.md") + line("/docs/b.md"));
  commit({{"/docs/c.md", "333"}});
  EXPECT_EQ(read("/docs/.fenndb-logs/system/indexing.log"),
            line("/docs/a.md") + line("/docs/b.md") +
                line("/docs/c.md"))
      << "a later batch appends";
  ASSERT_TRUE(flush_index_buffer(e()).ok());
  // All three files are in the u64 index, though the xyz definition ahead of it failed for each.
  EXPECT_EQ(index("/docs", "@size", "u64").entries.size(), 3u);
}

TEST_F(FieldIndexing, FailuresAreNotLoggedWithoutLogging) {
  configure("/", R"({"glob": "**", "indexes": [{"name": "@size", "type": "xyz"}]})");
  commit({{"/a", "1"}});
  EXPECT_FALSE(exists(e(), "/.fenndb-logs/system/indexing.log").value_or(true));
}

TEST_F(FieldIndexing, ExcludedPathsAndSingleStoresIndexNothing) {
  configure("/", R"({"glob": "**", "indexes": [{"name": "@size", "type": "u64"}]})");
  commit({{"/docs/.fenndb-logs/x.txt", "1"}, {"/a/.fenndb-indexes/b", "2"},
          {"/.fenndb-config/other.json", "{}"}, {"/x/.fenndb-config/y", "3"}});
  EXPECT_EQ(updates(), 0u);
  store("/docs/single.md", "x");
  EXPECT_EQ(updates(), 0u) << "store_file does not index";
  // The same path now counts, which shows that the configuration does match it and that the zeros
  // above come from the exclusions and the single store.
  commit({{"/docs/single.md", "x"}});
  EXPECT_EQ(updates(), 1u) << "a batch does";
}

TEST_F(FieldIndexing, ABrokenConfigurationIsLoggedPerFileAndReadOncePerBatch) {
  configure("/docs", R"({"indexes": "no"})");
  // Must exist before the commit whose warnings it collects.
  log::TEST_Capture logs;
  commit({{"/docs/a", "1"}, {"/docs/b", "2"}, {"/docs/c", "3"}});
  // Three warnings but one load: within a batch the failed result is shared by its files.
  EXPECT_EQ(logs.matching("Metadata indexing failed for '/docs/", "fenndb::engine::batch_commit").size(), 3u);
  EXPECT_EQ(e().index_config_cache().TEST_loads(), 1u);
  commit({{"/docs/a", "1"}});
  EXPECT_EQ(e().index_config_cache().TEST_loads(), 2u) << "errors are not cached across batches";
}

// The files lie in subfolders, yet their index is found under /music, where the configuration is.
// c.txt misses the glob, leaving two values.
TEST_F(FieldIndexing, AConfigurationOfAnAncestorKeepsItsIndexesAtHome) {
  configure("/music", R"({"glob": "**/*.mp3", "indexes": [{"name": "@filename", "type": "soundex"}]})");
  commit({{"/music/a/Robert.mp3", "x"}, {"/music/b/Rupert.mp3", "y"}, {"/music/c.txt", "z"}});
  ASSERT_EQ(*flush_index_buffer(e()), 1u);
  const FieldIndex names = index("/music", "@filename", "soundex");
  EXPECT_EQ(names.values.size(), 2u);
  ASSERT_EQ(names.entries.size(), 2u);
  // Robert codes as R, b=1, r=6, t=3, and Rupert the same with p=1. The four places are then full,
  // so ".mp3" adds nothing. Equal scalars still keep one entry per file.
  EXPECT_EQ(names.entries[0].scalar, names.entries[1].scalar) << "both R163";
}

}  // namespace
}  // namespace fenndb::engine
