// Creating and opening a database, and its lock file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// The exact text is shared by the in-process and the cross-process check below.
std::string lock_message(const std::filesystem::path& db) {
  return "Database '" + db.string() +
         "' is locked by another process. Only one process can open a database at a time.";
}

class EngineCreateTest : public EngineTest {};

TEST_F(EngineCreateTest, NewFileHasTheLayoutAndTheFirstEntryLandsAfterTheBlock) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const Bytes file = read_file(db());
  ASSERT_EQ(file.size(), kNewFileLength);

  // Two header slots of 256 bytes fill the first 512 bytes. Creation writes them in turn with
  // sequences 1 and 2; the first still has no key index block, and the second describes the
  // finished file.
  auto slot0 = decode_file_header(ByteView(file).first(256));
  auto slot1 = decode_file_header(ByteView(file).subspan(256, 256));
  ASSERT_TRUE(slot0.ok() && slot1.ok());
  EXPECT_EQ(slot0->sequence, 1u);
  EXPECT_EQ(slot0->kv_block_offset, 0u);
  EXPECT_EQ(slot0->hot_tail_offset, 0u);
  EXPECT_EQ(slot1->sequence, 2u);
  EXPECT_EQ(slot1->hash_algorithm, 1);
  EXPECT_EQ(slot1->kv_block_offset, 512u);
  EXPECT_EQ(slot1->kv_block_length, 65536u);
  EXPECT_EQ(slot1->kv_block_stage, 0);
  EXPECT_EQ(slot1->resize_target, 0);
  // The block begins at 512 and is 65536 bytes long, so the log starts at 66048.
  EXPECT_EQ(slot1->hot_tail_offset, 66048u);
  EXPECT_EQ(slot1->entry_count, 0u);
  EXPECT_EQ(slot1->file_kind, 0);
  EXPECT_EQ(slot1->head_hash, Bytes(32, 0));
  // Both slots decode, so the higher sequence decides which one counts.
  EXPECT_EQ(disk_header(), *slot1);  // the slot an open reads

  for (size_t i = 512; i < 66048; ++i) ASSERT_EQ(file[i], 0) << i;
  EXPECT_EQ(to_hex(ByteView(file).subspan(66048)), "d0a5e8630d010000000000000000959ad21e");

  auto first = engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v"));
  ASSERT_TRUE(first.ok()) << error_of(first);
  // The hot tail written at creation starts at this same offset, so the first entry replaces it
  // instead of following it.
  EXPECT_EQ(*first, 66048u);
}

TEST_F(EngineCreateTest, CreateOverAnExistingFileFailsAndLeavesItUntouched) {
  write_file(db(), to_bytes("not a database"));
  auto engine = StorageEngine::create(db());
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::IoError);
  // The file is not parsed at all: its mere existence stops creation, whatever it contains.
  EXPECT_EQ(engine.error().io_error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(db()), to_bytes("not a database"));
  // The lock file stays behind, free.
  EXPECT_TRUE(std::filesystem::exists(lock_path_for(db())));
  EXPECT_TRUE(acquire_lock_file(lock_path_for(db())).ok());
}

TEST_F(EngineCreateTest, ASecondEngineOnTheSameFileIsRefusedUntilTheFirstIsGone) {
  auto engine = create();
  ASSERT_TRUE(engine);
  // Creating is refused with the lock error too, not with AlreadyExists, which shows that the lock
  // is taken before the database file is looked at.
  for (bool use_create : {true, false}) {
    auto second = use_create ? StorageEngine::create(db()) : StorageEngine::open(db());
    ASSERT_FALSE(second.ok()) << use_create;
    EXPECT_EQ(second.error().to_string(), "IO error: " + lock_message(db())) << use_create;
    // In use, not damaged: a kind of its own.
    EXPECT_EQ(second.error().kind(), EngineError::Kind::DatabaseLocked) << use_create;
    EXPECT_EQ(second.error().io_error().message, lock_message(db())) << use_create;
  }

  // Another process meets the same lock.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquire_lock_file(lock_path_for(db()));
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent. _exit skips destructors and exit handlers, so the child does not tear down the
    // fixture's folder that the parent still uses.
    _exit(!lock.ok() && lock.error().io_error().message == lock_message(db()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Destroying the engine gives up the lock but leaves the file, so the existence of a lock file
  // does not mean that the database is in use.
  engine.reset();
  EXPECT_TRUE(std::filesystem::exists(lock_path_for(db())));
  EXPECT_TRUE(open());
}

TEST_F(EngineCreateTest, ALockFileThatCannotBeCreatedIsReportedAsSuch) {
  // The parent folder does not exist, and since the lock file is created first, the error names
  // that file and not the database.
  const auto path = dir_.path() / "missing" / "state.fenndb";
  auto engine = StorageEngine::create(path);
  ASSERT_FALSE(engine.ok());
  EXPECT_TRUE(engine.error().io_error().message.starts_with("Failed to create lock file '" +
                                                            lock_path_for(path).string() + "': "))
      << engine.error().to_string();
}

TEST_F(EngineCreateTest, ACleanlyClosedFileReopensWithoutRebuildAtTheEndOfItsLog) {
  uint64_t end = 0;
  {
    auto engine = create();
    ASSERT_TRUE(engine);
    for (uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(i), to_bytes("value")).ok());
    }
    // Read before the scope closes the engine; the clean close must record this offset as the hot
    // tail.
    end = engine->TEST_writer_offset();
  }
  log::TEST_Capture logs;
  auto engine = open();
  ASSERT_TRUE(engine);
  // A rebuild or recovery would be expected to log a warning, so records below that level stand
  // for a plain open.
  for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
  EXPECT_EQ(engine->TEST_writer_offset(), end);
  EXPECT_EQ(disk_header().hot_tail_offset, end);
  for (uint64_t i = 0; i < 3; ++i) {
    auto e = engine->get_entry(key_of(i));
    ASSERT_TRUE(e.ok() && e->has_value()) << i;
    EXPECT_EQ((*e)->value, to_bytes("value"));
  }
  // The next entry starts exactly where the log ended, overwriting the hot tail saved at close and
  // leaving no gap.
  EXPECT_EQ(*engine->store_entry(EntryType::FileRecord, key_of(9), to_bytes("v")), end);
}

TEST_F(EngineCreateTest, APatchExportIsRefusedAndTheLockFreedAgain) {
  {
    auto engine = create();
    ASSERT_TRUE(engine);
  }
  Bytes file = read_file(db());
  const FileHeader h = disk_header();
  FileHeader patch = h;
  // Kind 2 marks a patch export. Base and target get different hashes so that the message cannot
  // mix them up unnoticed.
  patch.file_kind = 2;
  patch.base_version = Bytes(32, 0xAB);
  patch.target_version = Bytes(32, 0x01);
  patch.sequence = h.sequence + 1;
  HeaderSlot slot = encode_file_header(patch);
  // Written to both slots, so the open finds a patch header whichever slot it picks.
  std::copy(slot.begin(), slot.end(), file.begin());
  std::copy(slot.begin(), slot.end(), file.begin() + 256);
  write_file(db(), file);

  auto engine = StorageEngine::open(db());
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().kind(), EngineError::Kind::PatchDatabase);
  EXPECT_EQ(
      engine.error().text(),
      "This is a patch export and cannot be used as a standalone database.\n\nBase version:   " +
          to_hex(Bytes(32, 0xAB)) + "\nTarget version: " + to_hex(Bytes(32, 0x01)) +
          "\n\nTo apply this patch, import it into a database at the base "
          "version:\nfenndb import --database <your.fenndb> --file " +
          db().string());
  // The refusal must come before anything is written, as the export is still needed for the import
  // the message suggests.
  EXPECT_EQ(read_file(db()), file);
  EXPECT_TRUE(acquire_lock_file(lock_path_for(db())).ok());
}

// A name created in a folder survives a crash only once the folder is
// synced: the lock file before the database is laid down, the database file
// before create returns.
TEST_F(EngineCreateTest, CreateSyncsTheFolderAfterTheLockFileAndAfterTheFinishedFile) {
  struct Seen {
    std::filesystem::path folder;
    bool lock_exists = false;
    uint64_t db_size = 0;
  };
  std::vector<Seen> seen;
  EngineOptions o = faulty();
  // Records what is on disk at each call and then does the real sync, so creation proceeds as
  // usual.
  o.sync_folder = [&](const std::filesystem::path& folder) -> Result<void, IoError> {
    std::error_code ec;
    // A missing database file is recorded as size 0, since file_size would throw for it.
    const uint64_t size = std::filesystem::exists(db(), ec) ? std::filesystem::file_size(db()) : 0;
    seen.push_back({folder, std::filesystem::exists(lock_path_for(db())), size});
    return sync_directory(folder);
  };
  auto engine = StorageEngine::create(db(), o);
  ASSERT_TRUE(engine.ok()) << error_of(engine);
  // Only the first and the last call are checked closely, so extra syncs in between are allowed.
  ASSERT_GE(seen.size(), 2u);
  for (const Seen& s : seen) EXPECT_EQ(s.folder, dir_.path());
  EXPECT_TRUE(seen.front().lock_exists);
  EXPECT_EQ(seen.front().db_size, 0u);  // before the database file is made
  EXPECT_EQ(seen.back().db_size, kNewFileLength);
  EXPECT_EQ(writer_plan_->events.back(), "sync");  // nothing written after the last header
}

TEST_F(EngineCreateTest, AFolderThatCannotBeSyncedFailsCreateAndFreesTheLock) {
  // The first call is the sync after the lock file, the second the one that follows it; creation
  // has to report a failure of either.
  for (int fail_at : {1, 2}) {
    // A database file left by the previous round would make create fail with AlreadyExists, which
    // is an IoError as well and would hide a sync failure that went unreported. Removing a file
    // that is not there does no harm.
    std::filesystem::remove(db());
    int calls = 0;
    EngineOptions o = faulty();
    o.sync_folder = [&](const std::filesystem::path&) -> Result<void, IoError> {
      if (++calls == fail_at) return IoError::from_errno(EIO);
      return {};
    };
    auto engine = StorageEngine::create(db(), o);
    ASSERT_FALSE(engine.ok()) << fail_at;
    EXPECT_EQ(engine.error().kind(), EngineError::Kind::IoError) << fail_at;
    // The lock must be free after a failed create, otherwise the same process could not try again.
    EXPECT_TRUE(acquire_lock_file(lock_path_for(db())).ok()) << fail_at;
  }
}

}  // namespace
}  // namespace fenndb::engine
