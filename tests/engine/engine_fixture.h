// Shared helpers of the StorageEngine tests: a database in a temporary
// folder whose writer and key-index handles go through FaultFiles, and
// readers of what is on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_header.h"
#include "engine/hot_tail.h"
#include "engine/storage_engine.h"
#include "error_of.h"
#include "platform/blake3.h"
#include "test_util/fault_file.h"
#include "test_util/scoped_env.h"
#include "test_util/temp_dir.h"

namespace fenndb::engine {

// A uniformly spread 32-byte key.
inline Bytes key_of(uint64_t n) {
  uint8_t raw[8];
  store_le<uint64_t>(raw, n);
  Hash32 h = blake3(ByteView(raw, 8));
  return Bytes(h.begin(), h.end());
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { env_.set("FENNDB_EMERGENCY_SPILL_DIR", (dir_.path() / "spill").string()); }

  std::filesystem::path db() const { return dir_.path() / "state.fenndb"; }

  // Options whose writer and key-index handles fail as the plans say.
  EngineOptions faulty() {
    EngineOptions o;
    o.open_file = [writer = writer_plan_, kv = kv_plan_](
                      const std::filesystem::path& p, const OpenOptions& opts,
                      EngineFile role) -> Result<std::unique_ptr<File>, IoError> {
      auto f = FENNDB_TRY(PosixFile::open(p, opts));
      if (role == EngineFile::kWriter)
        return std::unique_ptr<File>(new test::FaultFile(std::move(f), writer));
      if (role == EngineFile::kKeyIndex)
        return std::unique_ptr<File>(new test::FaultFile(std::move(f), kv));
      return std::unique_ptr<File>(std::move(f));
    };
    return o;
  }

  std::shared_ptr<StorageEngine> create() {
    auto e = StorageEngine::create(db(), faulty());
    EXPECT_TRUE(e.ok()) << error_of(e);
    return e.ok() ? std::move(*e) : nullptr;
  }
  std::shared_ptr<StorageEngine> open(const std::filesystem::path& path) {
    auto e = StorageEngine::open(path, faulty());
    EXPECT_TRUE(e.ok()) << error_of(e);
    return e.ok() ? std::move(*e) : nullptr;
  }
  std::shared_ptr<StorageEngine> open() { return open(db()); }

  static Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  // The header as an open would read it now.
  FileHeader disk_header() const {
    auto f = PosixFile::open(db(), {.read = true});
    EXPECT_TRUE(f.ok());
    auto h = read_file_header(**f);
    EXPECT_TRUE(h.ok()) << error_of(h);
    return h.ok() ? h->header : FileHeader{};
  }
  // The hot tail the header names, as an open would read it now.
  std::optional<HotTail> disk_hot_tail() const {
    auto f = PosixFile::open(db(), {.read = true});
    EXPECT_TRUE(f.ok());
    return read_hot_tail(**f, disk_header().hot_tail_offset, 32);
  }
  // Rewrites the hot tail the header names (the engine must be gone).
  void rewrite_hot_tail(const HotTail& t) {
    auto f = PosixFile::open(db(), {.read = true, .write = true});
    ASSERT_TRUE(f.ok());
    auto end = write_hot_tail(**f, disk_header().hot_tail_offset, t, 32);
    ASSERT_TRUE(end.ok());
    ASSERT_TRUE((*f)->set_size(*end).ok());
  }

  // The emergency spill folders written so far.
  std::vector<std::filesystem::path> spill_folders() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "spill", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  fenndb::test::TempDir dir_;
  // A latched engine writes its emergency spill here, not in the user's folders.
  fenndb::test::ScopedEnv env_;
  std::shared_ptr<test::FaultPlan> writer_plan_ = std::make_shared<test::FaultPlan>();
  std::shared_ptr<test::FaultPlan> kv_plan_ = std::make_shared<test::FaultPlan>();
};

}  // namespace fenndb::engine
