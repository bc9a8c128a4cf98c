/*
 * Runs the client identity code against a state database opened by the fixture: creating an
 * identity, storing it, reading it back and keeping it in memory. load_or_create_identity is
 * called on fresh, pre-filled, corrupt and shut-down databases, and its stored flag, the document
 * at kIdentityKey and the captured log are checked against each other. Generated ids are random,
 * so is_uuid_v4 checks their shape, and repeated calls show whether the same id comes back. The
 * last tests cover racing first calls, the moment cached_identity goes empty, and a database that
 * refuses writes.
 */
#include "client/identity.h"

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "platform/host_name.h"
#include "platform/log.h"

namespace fenndb::client {
namespace {

class IdentityTest : public test::ClientTest {};

// Stricter than a general UUID parser: exactly 36 characters, hyphens at 8, 13, 18 and 23 and
// nowhere else, and hex digits in lower case.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!hyphen && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
  // top two bits must be 10, which leaves 8, 9, a or b.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(Uuid, VersionAndVariantBitsAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid_v4(id)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

TEST_F(IdentityTest, FirstCallGeneratesStoresAndLaterCallsReturnItSilently) {
  StateDb db = open_db();
  log::TEST_Capture cap;
  IdentityResult first = load_or_create_identity(db);
  EXPECT_TRUE(first.stored);
  EXPECT_TRUE(is_uuid_v4(first.identity.id)) << first.identity.id;
  EXPECT_EQ(first.identity.name, *host_name());
  EXPECT_EQ(cap.matching("generated client identity: " + first.identity.id + " (" +
                         first.identity.name + ")").size(), 1u);
  // Pins the exact text: two-space indent, id before name, no newline at the end.
  EXPECT_EQ(read_doc(db, kIdentityKey), "{\n  \"id\": \"" + first.identity.id + "\",\n  \"name\": \"" +
                                            first.identity.name + "\"\n}");
  // Drops the record of the first call, so the empty check below speaks for the second call alone.
  cap.clear();
  IdentityResult second = load_or_create_identity(db);
  EXPECT_TRUE(second.stored);
  EXPECT_EQ(second.identity, first.identity);
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(IdentityTest, StoredDocumentsReadOrAreReplaced) {
  // Extra members are ignored and an array is read by position, id first. A missing name, a
  // repeated name, a number as id and text that is not JSON each lead to a new identity.
  struct Case {
    const char* doc;
    bool kept;
    const char* id;
    const char* name;
  } cases[] = {
      {R"({"id":"abc","name":"n","extra":[1]})", true, "abc", "n"},
      {R"(["not-a-uuid","host"])", true, "not-a-uuid", "host"},
      {R"({"id":"abc"})", false, "", ""},
      {R"({"id":"abc","name":"n","name":"m"})", false, "", ""},
      {R"({"id":1,"name":"n"})", false, "", ""},
      {"garbage", false, "", ""},
  };
  for (const Case& c : cases) {
    StateDb db = open_db();
    ASSERT_TRUE(store_doc(db, kIdentityKey, c.doc).ok());
    log::TEST_Capture cap;
    IdentityResult r = load_or_create_identity(db);
    EXPECT_TRUE(r.stored) << c.doc;
    if (c.kept) {
      EXPECT_EQ(r.identity.id, c.id) << c.doc;
      EXPECT_EQ(r.identity.name, c.name) << c.doc;
      // A kept document is not written again in pretty form, and its unknown members stay.
      EXPECT_EQ(read_doc(db, kIdentityKey), c.doc);
    } else {
      EXPECT_TRUE(is_uuid_v4(r.identity.id)) << c.doc;
      EXPECT_EQ(cap.matching("corrupt JSON at /client/identity.json: ").size(), 1u) << c.doc;
      // Getting the same id twice shows that the replacement was stored, not just generated.
      EXPECT_EQ(load_or_create_identity(db).identity, r.identity) << c.doc;
    }
    ASSERT_TRUE(shutdown_state_db(db).ok());
  }
}

TEST_F(IdentityTest, ConcurrentFirstCallsAgreeOnOneId) {
  StateDb db = open_db();
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { ids[i] = load_or_create_identity(db).identity.id; });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(load_or_create_identity(db).identity.id, ids[0]);
}

// The identity kept beside the handle answers only while no document write
// has ended since it was read: any store, merge or delete, and the shutdown,
// sends the next caller to the database again.
TEST_F(IdentityTest, TheKeptIdentityLastsUntilTheNextDocumentWrite) {
  struct Case {
    const char* name;
    std::function<void(const StateDb&)> write;
  } cases[] = {
      {"store of the identity",
       [](const StateDb& db) {
         ASSERT_TRUE(store_doc(db, kIdentityKey, R"({"id":"b","name":"m"})").ok());
       }},
      {"delete of the identity",
       [](const StateDb& db) { ASSERT_TRUE(delete_doc(db, kIdentityKey).ok()); }},
      {"store elsewhere",
       [](const StateDb& db) { ASSERT_TRUE(store_doc(db, "/sync/state/x.json", "{}").ok()); }},
      {"shutdown", [](const StateDb& db) { ASSERT_TRUE(shutdown_state_db(db).ok()); }},
  };
  for (const Case& c : cases) {
    StateDb db = open_db();
    EXPECT_FALSE(cached_identity(db)) << c.name;
    const IdentityResult first = load_or_create_identity(db);
    EXPECT_EQ(cached_identity(db), first.identity) << c.name;
    EXPECT_EQ(cached_identity(db), first.identity) << c.name;
    c.write(db);
    EXPECT_FALSE(cached_identity(db)) << c.name;
    const IdentityResult again = load_or_create_identity(db);
    // Only an identity that is stored may be kept in memory. One reported as not stored must leave
    // cached_identity empty.
    if (again.stored) {
      EXPECT_EQ(cached_identity(db), again.identity) << c.name;
    } else {
      EXPECT_FALSE(cached_identity(db)) << c.name;
    }
    (void)shutdown_state_db(db);  // a second shutdown only repeats the first
  }
}

TEST_F(IdentityTest, UnstorableIdentityIsReportedAsNotStored) {
  StateDb db = open_db();
  ASSERT_TRUE(shutdown_state_db(db).ok());
  log::TEST_Capture cap;
  IdentityResult a = load_or_create_identity(db);
  IdentityResult b = load_or_create_identity(db);
  EXPECT_FALSE(a.stored);
  EXPECT_FALSE(b.stored);
  // With nothing stored, the second call has nothing to read back and generates another id, so the
  // failure is logged twice.
  EXPECT_NE(a.identity.id, b.identity.id);
  EXPECT_EQ(cap.matching("failed to persist client identity: server error: failed to store "
                         "/client/identity.json in state database: ").size(), 2u);
}

}  // namespace
}  // namespace fenndb::client
