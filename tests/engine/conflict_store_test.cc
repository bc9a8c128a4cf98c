/*
 * Runs the listing, dismissing and resolving of conflicts against the fixture's engine. A conflict
 * is a JSON file at /.fenndb-conflicts, then the file's path, then /.meta; its winner and loser
 * hashes are keys of file versions in the store. The tests store the versions first, since the
 * hashes are computed from them, then write the record by hand and call the operation. Afterwards
 * they compare the file, the record and the error text, because a failed operation has to leave
 * both file and record as they were.
 */
#include "engine/conflict_store.h"

#include <gtest/gtest.h>

#include "engine/deletion_record.h"
#include "engine/event_sink.h"
#include "engine/snapshot_ops.h"
#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using Json = nlohmann::json;

class ConflictStore : public FileTreeTest {
 protected:
  // The key under which the key index holds this stored version's record.
  static std::string version_hash(const FileRecord& stored) {
    // The key is recomputed from the record's encoding, so the record must be passed exactly as
    // the store returned it; a changed field would give a key that names no entry.
    return to_hex(key_bytes(*file_content_key(*encode_file_record(stored, 32), 1)));
  }

  // Neither version gets a content_type, so a type seen after a resolve cannot have come from this
  // document. The hashes go in unchecked, which lets tests use placeholders such as "00" for a
  // side they never pick.
  static Json record_doc(std::string_view path, std::string_view winner, std::string_view loser) {
    return Json{{"path", path},
                {"conflict_type", "modify/modify"},
                {"auto_winner", "local"},
                {"created_at", 1700000000000},
                {"winner", {{"hash", winner}, {"virtual_time", 2}, {"node_id", 1}, {"size", 6}}},
                {"loser", {{"hash", loser}, {"virtual_time", 1}, {"node_id", 2}, {"size", 5}}}};
  }

  void put_record(std::string_view path, const Json& doc) {
    store(*conflict_record_path(path), doc.dump(), "application/json");
  }

  // /docs/a.txt went through a loser and a winner version and now holds a
  // third; its record names the first two.
  void make_conflict() {
    // Each store replaces the one before, so "current" has to come last. All three differ in data
    // and content type, which shows exactly which version a later read returns.
    loser_ = store("/docs/a.txt", "loser", "application/x-loser");
    winner_ = store("/docs/a.txt", "winner", "text/x-winner");
    store("/docs/a.txt", "current", "text/plain");
    put_record("/docs/a.txt",
               record_doc("/docs/a.txt", version_hash(winner_), version_hash(loser_)));
  }

  // A failed listing also returns an empty vector, but the expectation inside has by then failed
  // the test, so an error cannot pass for "no conflicts".
  std::vector<std::string> listed_paths() {
    auto r = list_conflicts(e());
    EXPECT_TRUE(r.ok()) << error_of(r);
    std::vector<std::string> out;
    if (r.ok())
      for (const ConflictRecord& c : *r) out.push_back(c.path);
    return out;
  }

  // Gives nullopt both for a missing child and for a child without a content type.
  std::optional<std::string> content_type_of(std::string_view dir, std::string_view name) {
    for (const ChildEntry& c : list(dir))
      if (c.name == name) return c.content_type;
    return std::nullopt;
  }

  // Filled by make_conflict(); version_hash() of either one is useful only after that call.
  FileRecord loser_;
  FileRecord winner_;
};

TEST_F(ConflictStore, ListingWithoutTheConflictsFolderIsEmpty) {
  EXPECT_EQ(listed_paths(), std::vector<std::string>{});
}

TEST_F(ConflictStore, ListsDecodableRecordFilesNamedMeta) {
  const Json doc = record_doc("/docs/a.txt", "ab", "cd");
  put_record("/docs/a.txt", doc);
  store("/.fenndb-conflicts/docs/a.txt/b.meta", doc.dump());  // not a record file
  store("/.fenndb-conflicts/x/.meta", "{}");                  // no `path`: warned
  store("/.fenndb-conflicts/y/.meta", "not json");            // skipped silently
  // The positional form is accepted in record files too, with empty type and winner strings. The
  // listed path is the "/z" inside the document, not the deeper folder the file lies in.
  Json array_form = Json::array({"/z", "", "", 1, {"ef", 1, 1, 1, nullptr}, {"01", 1, 1, 1, "t"}});
  store("/.fenndb-conflicts/deep/er/z/.meta", array_form.dump());

  log::TEST_Capture capture;
  // b.meta holds the same valid document, so reading it would list /docs/a.txt twice. The order
  // counts as well: the record under deep/ comes after the one under docs/.
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/docs/a.txt", "/z"}));
  auto warned = capture.matching("Skipping malformed conflict record", "fenndb::engine::sync_api");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "Skipping malformed conflict record: missing field `path`");
}

TEST_F(ConflictStore, DismissRemovesTheRecordAndKeepsTheFile) {
  make_conflict();
  EventSink sink = make_event_sink(8);
  EventSubscriber events = sink->subscribe();
  const RequestContext context{"alice", std::nullopt, sink};

  ASSERT_EQ(listed_paths(), std::vector<std::string>{"/docs/a.txt"});
  ASSERT_TRUE(dismiss_conflict(e(), context, "/docs/a.txt").ok());
  EXPECT_EQ(listed_paths(), std::vector<std::string>{});
  EXPECT_EQ(read("/docs/a.txt"), "current");
  EXPECT_EQ(error_of(engine::read_file(e(), "/.fenndb-conflicts/docs/a.txt/.meta")),
            EngineError::not_found("/.fenndb-conflicts/docs/a.txt/.meta").debug_string());
  EXPECT_EQ(names_of(list("/.fenndb-conflicts/docs/a.txt")), std::vector<std::string>{});

  // A deletion like any other: its record in the log and its event.
  auto deletions = e().entries_by_type(kv_type_code(EntryType::DeletionRecord));
  // Exactly one deletion is expected: overwriting the file in make_conflict() logs none, and the
  // dismissal removes the record file alone. The size check also guards the index below.
  ASSERT_TRUE(deletions.ok() && deletions->size() == 1u) << error_of(deletions);
  EXPECT_EQ(decode_deletion_record((*deletions)[0].second, 0)->path,
            "/.fenndb-conflicts/docs/a.txt/.meta");
  std::optional<EngineEvent> event = events.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event_type, kEntriesDeleted);
  EXPECT_EQ(event->user_id, "alice");
  EXPECT_EQ(event->payload["entries"][0]["path"], "/.fenndb-conflicts/docs/a.txt/.meta");

  // With the record gone, a second dismissal fails, and its message names the conflicted file's
  // path, not the record's path as the read above does.
  EXPECT_EQ(error_of(dismiss_conflict(e(), context, "/docs/a.txt")),
            EngineError::not_found("No conflict found for path: /docs/a.txt").debug_string());
}

TEST_F(ConflictStore, DismissWithoutARecordIsNotFound) {
  // A path without its leading "/" would name /.fenndb-conflictsdocs/...,
  // outside the folder: it is looked for nowhere.
  store("/.fenndb-conflictsdocs/a.txt/.meta", record_doc("docs/a.txt", "ab", "cd").dump());
  for (const char* path : {"/docs/a.txt", "docs/a.txt", ""}) {
    EXPECT_EQ(
        error_of(dismiss_conflict(e(), RequestContext::system(), path)),
        EngineError::not_found(fmt::format("No conflict found for path: {}", path)).debug_string())
        << path;
  }
  // The unchanged text shows that no attempt reached the stray record that "docs/a.txt" would lead
  // to if it were simply appended to the folder name.
  EXPECT_EQ(read("/.fenndb-conflictsdocs/a.txt/.meta"),
            record_doc("docs/a.txt", "ab", "cd").dump());
}

TEST_F(ConflictStore, ResolveRestoresThePickedVersionAndRemovesTheRecord) {
  struct Case {
    const char* pick;
    std::string data;
    std::string content_type;
  };
  // Each round calls make_conflict() again, because the round before removed the record and
  // replaced "current". The elements are spelled Case{...} since a bare nested brace list gives
  // the loop no type to deduce.
  for (const Case& c :
       {Case{"winner", "winner", "text/x-winner"}, Case{"loser", "loser", "application/x-loser"}}) {
    make_conflict();
    ASSERT_EQ(listed_paths(), std::vector<std::string>{"/docs/a.txt"}) << c.pick;
    auto resolved = resolve_conflict(e(), RequestContext::system(), "/docs/a.txt", c.pick);
    ASSERT_TRUE(resolved.ok()) << c.pick << ": " << error_of(resolved);
    EXPECT_EQ(read("/docs/a.txt"), c.data) << c.pick;
    EXPECT_EQ(content_type_of("/docs", "a.txt"), c.content_type) << c.pick;
    EXPECT_EQ(listed_paths(), std::vector<std::string>{}) << c.pick;
  }
}

TEST_F(ConflictStore, ResolveOfAVersionSpanningChunksJoinsThemInOrder) {
  // More than two full chunks, so at least three are needed. The varied bytes make a swapped or
  // dropped chunk visible in the comparison.
  const Bytes big = varied_bytes(kMaxChunkSize * 2 + 17);
  auto old = store_file(e(), RequestContext::system(), "/big.bin", big, "application/x-big");
  ASSERT_TRUE(old.ok());
  // Overwriting the file means the big content can only return through the restore.
  store("/big.bin", "small");
  put_record("/big.bin", record_doc("/big.bin", version_hash(*old), "00"));
  ASSERT_TRUE(resolve_conflict(e(), RequestContext::system(), "/big.bin", "winner").ok());
  EXPECT_EQ(*read_file_to_bytes(e(), "/big.bin"), big);
}

TEST_F(ConflictStore, ResolveFailuresKeepTheRecordAndTheFile) {
  make_conflict();
  const std::string loser = version_hash(loser_);
  // A FileRecord entry whose only chunk was never stored.
  FileRecord orphan = new_file_record("/docs/a.txt", std::nullopt, {Bytes(32, 0xAB)}, 3);
  orphan.content_hash = Bytes(32, 1);
  const Bytes orphan_bytes = *encode_file_record(orphan, 32);
  // Derived in the same way as in version_hash(), so a conflict record can name this entry and get
  // as far as its missing chunk.
  const Hash32 orphan_key = *file_content_key(orphan_bytes, 1);
  ASSERT_TRUE(e().store_entry(EntryType::FileRecord, orphan_key, orphan_bytes,
                              EntryOptions{.entry_version = kFileRecordV1})
                  .ok());
  // This key exists in the store but belongs to a chunk, so the lookup succeeds and the check of
  // the entry's type has to refuse it.
  const std::string chunk = to_hex(loser_.chunk_hashes.at(0));

  // Takes Json instead of a string so that a number can stand where the hash belongs. The loser
  // stays valid, so a failure comes from the picked winner or from the pick itself.
  auto doc_with = [&](Json hash) {
    Json doc = record_doc("/docs/a.txt", "00", loser);
    doc["winner"]["hash"] = std::move(hash);
    return doc.dump();
  };
  struct Case {
    std::string record;  // the record file's text
    const char* pick;
    EngineError want;
  };
  // The pick is case-sensitive. "abc" has an odd number of digits and "zz" has no hex digits, so
  // both fail in decoding. The last case finds its file record and fails only at the chunk, which
  // must happen before the file is overwritten.
  const std::vector<Case> cases = {
      {doc_with("00"), "Winner",
       EngineError::invalid_input("Invalid pick 'Winner': must be 'winner' or 'loser'")},
      {doc_with(42), "winner", EngineError::invalid_input("Invalid pick 'winner': no hash found")},
      {R"({"loser":{}})", "winner",
       EngineError::invalid_input("Invalid pick 'winner': no hash found")},
      {doc_with("abc"), "winner", EngineError::invalid_input("Invalid hash hex")},
      {doc_with("zz"), "winner", EngineError::invalid_input("Invalid hash hex")},
      {doc_with(chunk), "winner",
       EngineError::not_found(fmt::format("Conflict version {} is not a file record", chunk))},
      {doc_with(to_hex(key_bytes(orphan_key))), "winner",
       EngineError::not_found(fmt::format("Chunk not found: {}", to_hex(Bytes(32, 0xAB))))},
  };
  // The cases share one record file; each round overwrites the text left by the round before.
  for (const Case& c : cases) {
    store("/.fenndb-conflicts/docs/a.txt/.meta", c.record, "application/json");
    EXPECT_EQ(error_of(resolve_conflict(e(), RequestContext::system(), "/docs/a.txt", c.pick)),
              c.want.debug_string())
        << c.record;
    EXPECT_EQ(read("/.fenndb-conflicts/docs/a.txt/.meta"), c.record);
    EXPECT_EQ(read("/docs/a.txt"), "current");
  }

  store("/.fenndb-conflicts/docs/a.txt/.meta", "not json", "text/plain");
  auto broken = resolve_conflict(e(), RequestContext::system(), "/docs/a.txt", "winner");
  EXPECT_TRUE(!broken.ok() && broken.error().is(EngineError::Kind::JsonParseError))
      << error_of(broken);
  // The pick is invalid here as well, yet the missing record is what gets reported: the record is
  // read before the pick is checked.
  EXPECT_EQ(error_of(resolve_conflict(e(), RequestContext::system(), "/none", "Winner")),
            EngineError::not_found("/.fenndb-conflicts/none/.meta").debug_string());
}

TEST_F(ConflictStore, ResolveOfAVersionNoLongerStoredOnlyDropsTheRecord) {
  make_conflict();
  // The hash is well formed, 32 bytes long, but no entry has it. That counts as success with
  // nothing to restore, unlike a version whose record exists but whose chunk is missing, which
  // fails and keeps the conflict.
  put_record("/docs/a.txt", record_doc("/docs/a.txt", to_hex(Bytes(32, 0x5A)), "00"));
  ASSERT_TRUE(resolve_conflict(e(), RequestContext::system(), "/docs/a.txt", "winner").ok());
  EXPECT_EQ(read("/docs/a.txt"), "current");
  EXPECT_EQ(listed_paths(), std::vector<std::string>{});
}

TEST_F(ConflictStore, PathsThatCouldLeaveTheConflictsFolderAreRefused) {
  // Each of these would normalise to a record outside /.fenndb-conflicts,
  // for example /.fenndb-conflicts/../x/.meta to /x/.meta.
  make_conflict();
  // Both hashes name a stored version, so a path that did reach this record would resolve
  // successfully instead of failing for some other reason.
  const Json outside = record_doc("/x", version_hash(loser_), version_hash(loser_));
  store("/x/.meta", outside.dump());
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string dots = "Invalid conflict path: must not contain '.' or '..' segments: ";
  // A single "." segment is refused just like "..". The two NUL strings pass their length
  // explicitly, since a plain literal would end at the NUL: the second would become "/docs/a.txt",
  // which has a real conflict.
  const std::vector<Case> cases = {
      {"/../x", dots + "/../x"},
      {"/docs/../../x", dots + "/docs/../../x"},
      {"..", dots + ".."},
      {"/a/..", dots + "/a/.."},
      {"/./x", dots + "/./x"},
      {"/x/.", dots + "/x/."},
      {std::string("/.\0./x", 6), "Invalid conflict path: must not contain NUL"},
      {std::string("/docs/a.txt\0", 12), "Invalid conflict path: must not contain NUL"},
  };
  for (const Case& c : cases) {
    const std::string want = EngineError::invalid_input(c.message).debug_string();
    EXPECT_EQ(error_of(conflict_record_path(c.path)), want);
    EXPECT_EQ(error_of(dismiss_conflict(e(), RequestContext::system(), c.path)), want);
    EXPECT_EQ(error_of(resolve_conflict(e(), RequestContext::system(), c.path, "loser")), want);
  }
  EXPECT_EQ(read("/x/.meta"), outside.dump());
  EXPECT_EQ(read("/docs/a.txt"), "current");
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/docs/a.txt"});

  // Dots inside a segment and doubled slashes stay inside the folder.
  EXPECT_EQ(*conflict_record_path("/a..b/.c"), "/.fenndb-conflicts/a..b/.c/.meta");
  EXPECT_EQ(*conflict_record_path("/docs//a.txt"), "/.fenndb-conflicts/docs//a.txt/.meta");
  // The record path keeps the doubled slash, yet it reaches the record stored for /docs/a.txt,
  // because the engine normalises the path on access.
  ASSERT_TRUE(dismiss_conflict(e(), RequestContext::system(), "/docs//a.txt").ok());
  EXPECT_EQ(listed_paths(), std::vector<std::string>{});
}

TEST_F(ConflictStore, PathsTooLongToStoreAreInvalidInput) {
  // The folder name and "/.meta" take 18 + 6 = 24 bytes, leaving 65511 for the conflict path. "/"
  // plus 65510 letters makes exactly 65535 and is accepted; one letter more makes 65536 and is
  // refused.
  const std::string fits(65535 - std::string("/.fenndb-conflicts/.meta").size(), 'a');
  EXPECT_TRUE(conflict_record_path("/" + fits.substr(1)).ok());
  const std::string path = "/" + fits;
  const EngineError want =
      EngineError::invalid_input("Path too long: 65536 bytes exceeds u16 max (65535)");
  EXPECT_EQ(error_of(conflict_record_path(path)), want.debug_string());
  // No conflict exists for this path, so the length has to be checked before the lookup, or the
  // answer would be "not found".
  EXPECT_EQ(error_of(dismiss_conflict(e(), RequestContext::system(), path)), want.debug_string());
  EXPECT_EQ(error_of(resolve_conflict(e(), RequestContext::system(), path, "winner")),
            want.debug_string());
}

TEST_F(ConflictStore, FailedRecordRemovalIsReportedByDismiss) {
  make_conflict();
  // The deletion's own automatic snapshot is taken once a minute: take it
  // now, so the failing write below is the deletion's first.
  auto_snapshot(e(), "test");
  writer_plan_->fail_nth_write(1);
  auto dismissed = dismiss_conflict(e(), RequestContext::system(), "/docs/a.txt");
  ASSERT_FALSE(dismissed.ok());
  // A failed write must not look like a missing conflict: the caller would take the record for
  // gone while it is still listed.
  EXPECT_FALSE(dismissed.error().is(EngineError::Kind::NotFound)) << error_of(dismissed);
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/docs/a.txt"});
}

TEST_F(ConflictStore, FailedRestoreKeepsTheRecord) {
  make_conflict();
  // Set only after make_conflict(), whose own stores would otherwise use up the failure. Since the
  // version is restored before the record is removed, a failure here leaves the conflict in place
  // to be resolved again.
  writer_plan_->fail_nth_write(1);  // the restored version's first write
  EXPECT_FALSE(resolve_conflict(e(), RequestContext::system(), "/docs/a.txt", "loser").ok());
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/docs/a.txt"});
}

}  // namespace
}  // namespace fenndb::engine
