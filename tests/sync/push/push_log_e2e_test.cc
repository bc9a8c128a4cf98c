// What push passes write to the log, against the real test server: a pass
// that finds nothing to do stays quiet at info, and a file that fails the
// same way on every pass is warned about once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/file_metadata.h"
#include "client/state_db.h"
#include "platform/log.h"
#include "push_test_files.h"
#include "remote/jwt_cache.h"
#include "sync/push/push_entry.h"
#include "sync/push/push_paths.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"
#include "test_util/without_file_override.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Opens the file for real instead of looking at its mode bits, because a privileged process can
// open a file of mode 0.
bool readable(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class PushLogE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "local";
    fs::create_directories(root);
    conn.id = "conn-1";
    conn.url = server.base_url();
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = server.api_key();
    // The test name is part of the id, so no two tests of this fixture use the same relationship.
    rel.id = "rel-log-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    rel.name = "docs";
    rel.remote_connection_id = conn.id;
    rel.remote_path = "/docs";
    rel.local_path = root.string();
    auto opened = client::open_state_db(dir.path() / "state.fenndb");
    // A fatal failure here makes gtest skip the test body, so the tests can dereference db without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(*opened);
  }
  // Runs after a failed assertion as well, so the next test starts at the info level.
  void TearDown() override { log::set_filter("info"); }

  // A failed pass is reported without ending the test, and the caller gets an empty result whose
  // counts it can still compare.
  PushResult run_ok() {
    auto r = push_relationship(*db, conn, rel, http, tokens, {rel}, nullptr, ScanMode::kLite);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : PushResult{};
  }

  static std::vector<log::Record> at_info_or_above(const log::TEST_Capture& cap) {
    std::vector<log::Record> out;
    for (auto& r : cap.records())
      if (r.level >= spdlog::level::info) out.push_back(r);
    return out;
  }

  fenndb::testing::TestServer server;
  fenndb::test::TempDir dir;
  fs::path root;
  records::RemoteConnection conn;
  records::SyncRelationship rel;
  std::shared_ptr<remote::HttpClient> http = std::make_shared<remote::HttpClient>();
  remote::JwtCache tokens;
  std::optional<client::StateDb> db;
};

TEST_F(PushLogE2eTest, NoOpPassOverTenThousandFilesWritesAtMostFiveLinesAtInfo) {
  // Recorded as synced with their sizes and times: the lite pass reads
  // nothing and sends nothing.
  std::vector<records::FileSyncMeta> metas;
  // 100 folders of 100 files give the 10,000 skips expected below. The content of a file is its
  // own name, so its hash needs no second read.
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string folder = "d" + std::to_string(d), name = "f" + std::to_string(f);
      const fs::path p = root / folder / name;
      write_file(p, name);
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // Has to give the same whole milliseconds as the pass, or a file would look modified and be
      // read. For example, 5 s and 250,999,999 ns give 5,250.
      const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      metas.push_back({join_remote_path({folder, name}, rel.remote_path), test::hash_of(name),
                       static_cast<uint64_t>(st.st_size), ms, records::SyncStatus::kSynced, 1});
    }
  }
  ASSERT_TRUE(client::save_file_metas(*db, rel.id, metas));

  // Capturing starts after the setup, so the limit of five lines applies to the pass alone.
  log::TEST_Capture cap;
  PushResult r = run_ok();
  EXPECT_EQ(r.files_skipped, 10000u);
  EXPECT_EQ(r.files_pushed + r.files_failed, 0u);
  auto info = at_info_or_above(cap);
  std::string shown;
  for (auto& rec : info) shown += rec.target + ": " + rec.message + "\n";
  EXPECT_LE(info.size(), 5u) << shown;
}

TEST_F(PushLogE2eTest, TenPassesOverAnUnreadableFileWarnOnceUntilItChanges) {
  write_file(root / "fine.txt", "fine");
  write_file(root / "locked.txt", "locked");
  ASSERT_EQ(::chmod((root / "locked.txt").c_str(), 0), 0);
  fenndb::test::WithoutFileOverride no_override;
  // If the file could still be opened it would be pushed, and the failure counts below would be
  // wrong for a reason unrelated to logging.
  ASSERT_FALSE(readable(root / "locked.txt")) << "no way to make a file unreadable here";

  log::TEST_Capture cap;
  for (int pass = 0; pass < 10; ++pass) {
    PushResult r = run_ok();
    // Every pass still counts it and lists it.
    EXPECT_EQ(r.files_failed, 1u) << pass;
    ASSERT_EQ(r.errors.size(), 1u) << pass;
    EXPECT_NE(r.errors[0].find("locked.txt"), std::string::npos) << r.errors[0];
  }
  // Ten failed passes leave one record naming the file, while the result of each pass still
  // reported the failure.
  EXPECT_EQ(cap.matching("locked.txt").size(), 1u);

  // Readable for one pass, then unreadable again: a new warning.
  ASSERT_EQ(::chmod((root / "locked.txt").c_str(), 0644), 0);
  // This successful pass ends the run of identical failures, which is why the next failure is
  // worth a new warning.
  EXPECT_EQ(run_ok().files_failed, 0u);
  ASSERT_EQ(::chmod((root / "locked.txt").c_str(), 0), 0);
  // A null time sets the file to the current time. With its recorded size and time unchanged, a
  // lite pass could skip the file without opening it and never meet the error.
  ASSERT_TRUE(::utimensat(AT_FDCWD, (root / "locked.txt").c_str(), nullptr, 0) == 0);
  EXPECT_EQ(run_ok().files_failed, 1u);
  EXPECT_EQ(cap.matching("locked.txt").size(), 2u);
}

TEST_F(PushLogE2eTest, FileDatedBefore1970IsPushedOnceAndANonUtf8NameIsSkippedAndLoggedOnce) {
  write_file(root / "old.txt", "from the sixties");
  // Five years of 365 days before the epoch are -157,680,000 seconds. The nanoseconds count
  // forward from that second even when it is negative.
  const timespec times[2] = {{-86400 * 365 * 5, 250000000}, {-86400 * 365 * 5, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), times, 0), 0);
  // The byte 0xff cannot occur in UTF-8, so this name has no valid text form to send as a remote
  // path.
  write_file(root / "bad\xff.txt", "latin-1");

  log::TEST_Capture cap;
  PushResult first = run_ok();
  EXPECT_EQ(first.files_failed, 0u) << (first.errors.empty() ? "" : first.errors[0]);
  EXPECT_EQ(first.files_pushed, 1u);
  EXPECT_EQ(first.files_skipped, 1u);
  EXPECT_EQ(server.authed("GET", "/files/docs/old.txt").body, "from the sixties");
  auto meta = client::load_file_metas(*db, rel.id);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 1u);
  // The fraction is added, not subtracted: -157,680,000,000 + 250 = -157,679,999,750 ms.
  EXPECT_EQ((*meta)[0].modified_at, -86400LL * 365 * 5 * 1000 + 250);

  PushResult second = run_ok();
  EXPECT_EQ(second.files_pushed + second.files_failed, 0u);
  // old.txt is now skipped as unchanged, and the badly named file is skipped again without a
  // second log record.
  EXPECT_EQ(second.files_skipped, 2u);
  EXPECT_EQ(cap.matching("not UTF-8").size(), 1u);
  EXPECT_TRUE(cap.matching("1970").empty());
}

}  // namespace
}  // namespace fenndb::sync
