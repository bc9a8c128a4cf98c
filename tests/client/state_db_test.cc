/*
 * Runs the state database on real files: opening and first set-up, moving unreadable files aside,
 * storing, merging, listing and deleting documents, shutdown, and the timer task. Tests that need
 * a damaged or blocked file plant it at db_path() and call open_state_db themselves to see the
 * result; the others mostly use the fixture's open_db. What became of a file is then read from the
 * backups beside it, its bytes and the captured log. An open handle locks the file, so a test that
 * reopens it must let go of the first handle.
 */
#include "client/state_db.h"

#include <filesystem>
#include <random>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "engine/file_read.h"
#include "engine/lifecycle_ops.h"
#include "platform/log.h"

namespace fenndb::client {
namespace {

using records::JsonValue;
using test::slurp;
using test::write_file;

class StateDbTest : public test::ClientTest {
 protected:
  // Finds backups by prefix, so names with a further number after the seconds are included. The
  // order of a directory listing is unspecified, so with several backups callers must go by
  // content and not by position.
  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (e.path().filename().string().starts_with("state.fenndb.corrupt.")) out.push_back(e.path());
    }
    return out;
  }
};

// The documents that a freshly opened database must hold, each with the text {}.
constexpr std::string_view kKeeps[] = {
    "/client/.keep",          "/sync/.keep",          "/sync/state/.keep",
    "/sync/migrations/.keep", "/sync/conflicts/.keep", "/sync/activity/.keep",
    "/sync/files-index/.keep", "/sync/files-v2/.keep", "/settings/.keep",
};

TEST_F(StateDbTest, FreshDatabaseGetsNineKeepsAndSnapshotWritesOffLoggedOnce) {
  log::TEST_Capture cap;
  {
    // The scope ends the first handle, so the open further down meets a database that is already
    // set up and has nothing to log.
    StateDb db = open_db();
    for (std::string_view key : kKeeps) EXPECT_EQ(read_doc(db, key), "{}") << key;
    EXPECT_FALSE(engine::load_lifecycle_config(db.engine()).snapshot_writes_enabled);
    ASSERT_TRUE(shutdown_state_db(db).ok());
  }
  EXPECT_EQ(cap.matching("disabled snapshot writes for local state database",
                         "fenndb_client_lib::state").size(), 1u);
  cap.clear();
  StateDb again = open_db();
  EXPECT_TRUE(cap.matching("", "fenndb_client_lib::state").empty());
  EXPECT_TRUE(backups().empty());
}

TEST_F(StateDbTest, MissingParentFolderIsCreated) {
  auto db = open_state_db(dir() / "a" / "b" / "state.fenndb");
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir() / "a" / "b" / "state.fenndb"));
}

TEST_F(StateDbTest, UnreadableFilesAreMovedAsideAndReplaced) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string random_bytes(100000, '\0');
  for (char& c : random_bytes) c = static_cast<char>(rng());
  const std::string cases[] = {random_bytes, std::string(300, '\0'), "short"};
  for (const std::string& content : cases) {
    // Clears the backup of the pass before, so the single one found below belongs to this content.
    for (const auto& b : backups()) std::filesystem::remove(b);
    write_file(db_path(), content);
    log::TEST_Capture cap;
    // Taken before the open, so the seconds in the backup's name cannot be smaller. Both sides are
    // whole seconds, so equal values are fine.
    const auto before = std::chrono::system_clock::now();
    auto db = open_state_db(db_path());
    ASSERT_TRUE(db.ok()) << db.error().display();
    auto found = backups();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(slurp(found[0]), content);
    const std::string secs = found[0].filename().string().substr(std::string("state.fenndb.corrupt.").size());
    EXPECT_GE(std::stoll(secs), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(read_doc(*db, "/client/.keep"), "{}");
    EXPECT_EQ(cap.matching("cannot be opened").size(), 1u);
    EXPECT_EQ(cap.matching("corrupted database backed up to " + found[0].string()).size(), 1u);
    ASSERT_TRUE(shutdown_state_db(*db).ok());
  }
}

TEST_F(StateDbTest, SecondBackupInOneSecondKeepsTheFirst) {
  write_file(db_path(), "first garbage");
  {
    auto db = open_state_db(db_path());
    ASSERT_TRUE(db.ok());
  }
  // Whatever second this is, an existing backup name must never be reused.
  auto first = backups();
  ASSERT_EQ(first.size(), 1u);
  // The first open left a working database here. It is replaced by garbage to force a second
  // backup.
  std::filesystem::remove(db_path());
  write_file(db_path(), "second garbage");
  // Occupy every name this second (and the next) could pick.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Two seconds are covered because the clock may tick between this point and the open.
  for (auto s : {secs, secs + 1}) {
    const auto name = db_path().string() + ".corrupt." + std::to_string(s);
    // The first backup may already hold one of these names and must not be overwritten. In that
    // case only one older file is written, which is why the count below asks for at least one and
    // not two.
    if (!std::filesystem::exists(name)) write_file(name, "older backup");
  }
  auto db = open_state_db(db_path());
  ASSERT_TRUE(db.ok()) << db.error().display();
  size_t older = 0, second = 0, first_kept = 0;
  for (const auto& b : backups()) {
    const std::string c = slurp(b);
    // Each comparison adds 0 or 1, so the three sums count backups by content.
    older += c == "older backup";
    second += c == "second garbage";
    first_kept += c == "first garbage";
  }
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(first_kept, 1u);
  EXPECT_GE(older, 1u);
}

// A lock held elsewhere says nothing about damage. Moving the file aside would take the database
// away from the holder, so the open must fail and leave the file and its name alone.
TEST_F(StateDbTest, LockedDatabaseIsAnErrorAndNotMovedAside) {
  StateDb holder = open_db();
  const std::string content = slurp(db_path());
  auto second = open_state_db(db_path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ClientError::Kind::Configuration);
  EXPECT_NE(second.error().message().find("locked by another process"), std::string::npos)
      << second.error().message();
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(slurp(db_path()), content);
}

TEST_F(StateDbTest, UnreadableMetadataIsAnErrorNotAMissingDatabase) {
  // A link to itself cannot be resolved, so asking for its status fails with an error other than
  // "not found". Treating that as a missing database would be wrong, and the link must still be
  // there afterwards.
  std::filesystem::create_symlink(db_path(), db_path());
  auto db = open_state_db(db_path());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ClientError::Kind::Configuration);
  EXPECT_TRUE(db.error().message().starts_with("failed to open state database at "))
      << db.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(db_path()));
  EXPECT_TRUE(backups().empty());
}

TEST_F(StateDbTest, FailedBackupRenameFailsTheOpenAndKeepsTheFile) {
  write_file(db_path(), "garbage that cannot be moved");
  // A read-only bind is out of reach here; a name that is taken by a
  // non-empty folder for every candidate is: make the whole range taken.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Three seconds are covered in case the clock moves on during the set-up.
  for (auto s : {secs, secs + 1, secs + 2}) {
    const auto base = db_path().string() + ".corrupt." + std::to_string(s);
    write_file(base, "x");
    // Blocks the numbered names that are tried once the plain one is taken. With .1 to .999 and
    // the base, that makes 1000 names for each second.
    for (int n = 1; n < 1000; ++n) write_file(base + "." + std::to_string(n), "x");
  }
  log::TEST_Capture cap;
  auto db = open_state_db(db_path());
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().message().starts_with("failed to back up corrupted database: "))
      << db.error().message();
  EXPECT_EQ(cap.matching("failed to back up corrupted database").size(), 1u);
  // The unreadable file is the only copy of its data, so without a backup it must not be replaced
  // by a new database.
  EXPECT_EQ(slurp(db_path()), "garbage that cannot be moved");
}

TEST_F(StateDbTest, InitialisationStoresOnlyTheMissingDirectories) {
  {
    // A database that already holds one of the directories, with a document
    // of its own in it, and none of the others.
    auto engine = engine::StorageEngine::create(db_path());
    ASSERT_TRUE(engine.ok());
    StateDb raw(std::move(*engine));
    // Content other than {} makes it visible if the later open overwrites a placeholder that is
    // already there.
    ASSERT_TRUE(store_doc(raw, "/client/.keep", "{\"mine\":1}").ok());
    ASSERT_TRUE(shutdown_state_db(raw).ok());
  }
  StateDb db = open_db();
  EXPECT_EQ(read_doc(db, "/client/.keep"), "{\"mine\":1}");
  for (std::string_view key : kKeeps) {
    if (key != "/client/.keep") EXPECT_EQ(read_doc(db, key), "{}") << key;
  }
}

// A small record for the typed store and read functions. The defaulted comparison lets the test
// compare whole values, also inside an optional.
struct Probe {
  std::string id;
  std::string name;
  bool operator==(const Probe&) const = default;
};
// Must stay in Probe's namespace, where an unqualified call finds it through the template argument
// of type_identity. That argument carries the type without needing a Probe object. The order of
// the fields is also their order in the stored text.
constexpr auto describe(std::type_identity<Probe>) {
  return records::record<Probe>("Probe", records::field("id", &Probe::id),
                                records::field("name", &Probe::name));
}

TEST_F(StateDbTest, GetJsonDocReadsAbsentAndCorruptAsNoneAndLeavesThem) {
  StateDb db = open_db();
  ASSERT_TRUE(store_json(db, "/settings/probe.json", Probe{"1", "n"}).ok());
  EXPECT_EQ(read_doc(db, "/settings/probe.json"), "{\n  \"id\": \"1\",\n  \"name\": \"n\"\n}");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(get_json_doc<Probe>(db, "/settings/probe.json"), (Probe{"1", "n"}));
  EXPECT_EQ(get_json_doc<Probe>(db, "/settings/none.json"), std::nullopt);
  // Text that is not JSON, a missing name, a number where a string belongs, and an empty document.
  // Each reads as none, logs one line and stays stored as it was.
  struct Case {
    const char* text;
  } cases[] = {{"not json at all"}, {R"({"id":"1"})"}, {R"({"id":1,"name":"n"})"}, {""}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store_doc(db, "/settings/bad.json", c.text).ok());
    log::TEST_Capture cap;
    EXPECT_EQ(get_json_doc<Probe>(db, "/settings/bad.json"), std::nullopt) << c.text;
    EXPECT_EQ(cap.matching("corrupt JSON at /settings/bad.json: ").size(), 1u) << c.text;
    EXPECT_EQ(read_doc(db, "/settings/bad.json"), c.text);
  }
}

TEST_F(StateDbTest, ListAndDelete) {
  StateDb db = open_db();
  ASSERT_TRUE(store_doc(db, "/sync/activity/r/b.json", "{}").ok());
  ASSERT_TRUE(store_doc(db, "/sync/activity/r/a.json", "{}").ok());
  auto names = list_state_dir(db, "/sync/activity/r/");
  // Sorted first, so the test does not depend on the order in which names are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
  log::TEST_Capture cap;
  // A directory without documents gives an empty list and not an error, so the log line is the
  // only sign that the listing failed.
  EXPECT_TRUE(list_state_dir(db, "/sync/nothing/").empty());
  EXPECT_EQ(cap.matching("failed to list /sync/nothing/ in state database: ").size(), 1u);
  ASSERT_TRUE(delete_doc(db, "/sync/activity/r/a.json").ok());
  EXPECT_EQ(list_state_dir(db, "/sync/activity/r/"), (std::vector<std::string>{"b.json"}));
  // Deleting the same document again is an error, so callers that don't mind a missing document
  // have to handle it themselves.
  auto missing = delete_doc(db, "/sync/activity/r/a.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::Server);
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to delete /sync/activity/r/a.json from state database: "));
}

TEST_F(StateDbTest, MergesCreateAndPatchDocuments) {
  StateDb db = open_db();
  // Merging into an absent document starts from an empty object. The null for "k" therefore
  // removes nothing and is not stored, which leaves "items" empty.
  ASSERT_TRUE(merge_json(db, "/sync/x/doc.json", JsonValue::parse(R"({"$v":1,"items":{"k":null}})")).ok());
  EXPECT_EQ(JsonValue::parse(*read_doc(db, "/sync/x/doc.json")), JsonValue::parse(R"({"$v":1,"items":{}})"));
  // One batch may patch a document that exists and create one that doesn't.
  ASSERT_TRUE(merge_json_batch(db, {{"/sync/x/doc.json", JsonValue::parse(R"({"items":{"a":{"n":1}}})")},
                                    {"/sync/x/new.json", JsonValue::parse(R"({"b":2})")}})
                  .ok());
  EXPECT_EQ(JsonValue::parse(*read_doc(db, "/sync/x/doc.json")),
            JsonValue::parse(R"({"$v":1,"items":{"a":{"n":1}}})"));
  EXPECT_EQ(JsonValue::parse(*read_doc(db, "/sync/x/new.json")), JsonValue::parse(R"({"b":2})"));
  // A stored document that is not JSON fails the merge and the whole batch.
  ASSERT_TRUE(store_doc(db, "/sync/x/bad.json", "garbage").ok());
  auto one = merge_json(db, "/sync/x/bad.json", JsonValue::parse(R"({"a":1})"));
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(one.error().message().starts_with("failed to merge /sync/x/bad.json in state database: "));
  // The good entry comes first on purpose. If entries were applied one at a time, "b" would
  // already be 3 when the bad one fails; it has to stay 2.
  auto batch = merge_json_batch(db, {{"/sync/x/new.json", JsonValue::parse(R"({"b":3})")},
                                     {"/sync/x/bad.json", JsonValue::parse(R"({"a":1})")}});
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.error().message().starts_with("failed to merge JSON batch in state database: "));
  EXPECT_EQ(JsonValue::parse(*read_doc(db, "/sync/x/new.json")), JsonValue::parse(R"({"b":2})"));
}

TEST_F(StateDbTest, BatchStoresArePrettyAndEmptyBatchesTouchNothing) {
  StateDb db = open_db();
  ASSERT_TRUE(store_json_batch(db, {}).ok());
  ASSERT_TRUE(merge_json_batch(db, {}).ok());
  ASSERT_TRUE(store_json_batch(db, {{"/sync/y/a.json", JsonValue::parse(R"({"b":[1],"a":{}})")},
                                    {"/sync/y/b.json", JsonValue::object()}})
                  .ok());
  // The members come out as "a" then "b", though the input named "b" first. An empty object stays
  // on one line, while a filled array is spread over several.
  EXPECT_EQ(read_doc(db, "/sync/y/a.json"), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
  EXPECT_EQ(read_doc(db, "/sync/y/b.json"), "{}");
  // The doubled slash names the same document as the first entry. A batch with two values for one
  // document is refused, and neither is stored.
  auto dup = store_json_batch(db, {{"/sync/y/c.json", JsonValue::object()}, {"/sync/y//c.json", JsonValue::object()}});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().message().starts_with("failed to store JSON batch in state database: "));
  EXPECT_FALSE(read_doc(db, "/sync/y/c.json"));
}

TEST_F(StateDbTest, ShutdownTwiceSucceedsAndWritesAreThenRefused) {
  StateDb db = open_db();
  ASSERT_TRUE(shutdown_state_db(db).ok());
  // Repeating the shutdown must succeed, so clean-up code can call it without knowing whether it
  // has been done.
  ASSERT_TRUE(shutdown_state_db(db).ok());
  auto w = store_doc(db, "/settings/after.json", "{}");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().message().starts_with("failed to store /settings/after.json in state database: "));
}

}  // namespace
}  // namespace fenndb::client

namespace fenndb::client {
namespace {

class StateDbTasksTest : public test::ClientTest {};

TEST_F(StateDbTasksTest, TimerTaskTicksWithoutKeepingTheDatabaseAlive) {
  boost::asio::io_context io;
  // Watches the engine without owning it, so it can tell when the last owner is gone.
  std::weak_ptr<engine::StorageEngine> weak;
  {
    StateDb db = open_db();
    weak = db.engine_handle();
    start_state_db_tasks(db, io.get_executor());
    // The task moves on only while this thread runs the loop, so these calls give it time both
    // before and after the store.
    io.run_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(store_doc(db, "/settings/tick.json", "{}").ok());
    io.run_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(shutdown_state_db(db).ok());
  }
  // The loop is not running here, so the task is still waiting on its timer. If it held an owning
  // pointer meanwhile, the engine would still be alive.
  EXPECT_TRUE(weak.expired());
  // With the engine gone the task ends, so the loop runs out of work.
  io.restart();
  io.run();
  // Reopening shows that the file is no longer locked and that the document stored between the two
  // runs was kept.
  StateDb reopened = open_db();
  EXPECT_EQ(read_doc(reopened, "/settings/tick.json"), "{}");
}

}  // namespace
}  // namespace fenndb::client
