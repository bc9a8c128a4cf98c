// Shared helpers of the file-tree tests: an engine with an empty root, and
// short forms of the store, list and read calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/child_entry.h"
#include "engine/directory_content.h"
#include "engine/directory_listing.h"
#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine_fixture.h"

namespace fenndb::engine {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes key_bytes(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// Bytes that differ in every chunk-sized piece.
inline Bytes varied_bytes(size_t n, uint64_t seed = 1) {
  Bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

inline std::vector<std::string> names_of(const std::vector<ChildEntry>& children) {
  std::vector<std::string> out;
  for (const ChildEntry& c : children) out.push_back(c.name);
  return out;
}

class FileTreeTest : public EngineTest {
 protected:
  void SetUp() override {
    engine_ = create();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(ensure_root_directory(*engine_, RequestContext::system()).ok());
  }

  StorageEngine& e() { return *engine_; }

  FileRecord store(std::string_view path, std::string_view data,
                   std::optional<std::string_view> type = std::nullopt) {
    auto r = store_file(e(), RequestContext::system(), path, bytes(data), type);
    EXPECT_TRUE(r.ok()) << path << ": " << error_of(r);
    return r.ok() ? *r : FileRecord{};
  }
  // Stores name_0 .. name_{n-1} under `dir` inside one transaction.
  void store_many(std::string_view dir, int n, std::string_view name = "f") {
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < n; ++i) store(fmt::format("{}/{}{:04}", dir, name, i), "x");
    ASSERT_TRUE(tx->commit().ok());
  }
  std::vector<ChildEntry> list(std::string_view path) {
    auto r = list_directory(e(), path);
    EXPECT_TRUE(r.ok()) << path << ": " << error_of(r);
    return r.ok() ? *r : std::vector<ChildEntry>{};
  }
  std::string read(std::string_view path) {
    auto r = read_file_to_bytes(e(), path);
    EXPECT_TRUE(r.ok()) << path << ": " << error_of(r);
    return r.ok() ? std::string(r->begin(), r->end()) : std::string();
  }
  Bytes head() { return *e().head_hash(); }
  // The value of the path key of directory `path`.
  Bytes dir_link(std::string_view path) {
    auto entry = e().get_entry(*dir_key(path, 1));
    EXPECT_TRUE(entry.ok() && entry->has_value()) << path;
    return entry.ok() && *entry ? (*entry)->value : Bytes{};
  }
  // The content of directory `path` as its path key gives it.
  Bytes content_of(std::string_view path) {
    auto entry = load_dir_content(e(), *dir_key(path, 1));
    EXPECT_TRUE(entry.ok() && entry->has_value()) << path;
    return entry.ok() && *entry ? (*entry)->value : Bytes{};
  }
  uint64_t counter(Counter c) { return e().counters()->get(c); }

  std::shared_ptr<StorageEngine> engine_;
};

}  // namespace fenndb::engine
