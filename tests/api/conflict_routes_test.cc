// The conflict routes over the state database's conflict records: the
// listing's key order, dismiss, resolve, dismiss-all, and the paths and
// picks refused before the engine is asked.
#include "engine/conflict_store.h"
#include "engine/entry_keys.h"
#include "engine/file_read.h"
#include "engine/file_record.h"
#include "engine/file_store.h"
#include "local_api_fixture.h"

namespace fenndb::api::test {
namespace {

using Json = nlohmann::json;

// The helpers write files and conflict records straight into the engine behind state_; the tests
// then call the routes and read the stored bytes back, so both the answer and its effect are
// checked.
class ConflictRoutes : public LocalApi {
 protected:
  engine::StorageEngine& e() { return state_.state_db->engine(); }

  // A failed store marks the test as failed and goes on with an empty record, because ASSERT_TRUE
  // cannot be used in a function that returns a value.
  engine::FileRecord store(std::string_view path, std::string_view data, std::string_view type) {
    auto r = engine::store_file(e(), engine::RequestContext::system(), path, as_bytes(data), type);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : engine::FileRecord{};
  }
  // Encodes the stored record again, derives the content key from those bytes and writes it as
  // hex. make_conflict needs this so that its record points at versions that were really stored.
  static std::string version_hash(const engine::FileRecord& stored) {
    auto key = engine::file_content_key(*engine::encode_file_record(stored, 32), 1);
    return to_hex(ByteView(key->data(), key->size()));
  }
  // Without a type the content_type key is left out altogether, which the listing must send as
  // null. The listing test looks for the fixed node_id and size.
  static Json version(std::string_view hash, uint64_t vt, std::optional<std::string> type) {
    Json v = {{"hash", hash}, {"virtual_time", vt}, {"node_id", 7}, {"size", 5}};
    if (type) v["content_type"] = *type;
    return v;
  }
  // `path` went through a loser and a winner version and now holds a third.
  void make_conflict(const std::string& path) {
    // All three go to the same path, so the hashes have to come from the returned records. The
    // last store leaves "current" there, which tells an untouched file from one resolved to either
    // version.
    auto loser = store(path, "loser", "text/x-loser");
    auto winner = store(path, "winner", "text/x-winner");
    store(path, "current", "text/plain");
    Json doc = {{"path", path},
                {"conflict_type", "modify/modify"},
                {"auto_winner", "local"},
                {"created_at", 1700000000000},
                {"winner", version(version_hash(winner), 2, "text/x-winner")},
                {"loser", version(version_hash(loser), 1, std::nullopt)}};
    // The conflict record is itself a file in the engine, at a path derived from the conflicted
    // one.
    store(*engine::conflict_record_path(path), doc.dump(), "application/json");
  }
  // A read error comes back as text in angle brackets, so a comparison with the expected content
  // fails and prints the reason.
  std::string content(std::string_view path) {
    auto bytes = engine::read_file_to_bytes(e(), path);
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().to_string() + ">";
  }
  Reply post(std::string_view target, const Json& body) { return call("POST", target, body.dump()); }
};

TEST_F(ConflictRoutes, ListingSendsEveryKeyInAscendingOrder) {
  EXPECT_EQ(call("GET", "/api/v1/conflicts").body, "[]");
  make_conflict("/docs/a.txt");
  Reply r = call("GET", "/api/v1/conflicts");
  ASSERT_EQ(r.status, 200u);
  // Matched as raw text, since parsing into Json would sort the keys and hide the order they were
  // sent in. The text stops where the hash begins.
  const std::string want_prefix =
      R"([{"auto_winner":"local","conflict_type":"modify/modify","created_at":1700000000000,)"
      R"("loser":{"content_type":null,"hash":")";
  EXPECT_TRUE(r.body.starts_with(want_prefix)) << r.body;
  EXPECT_NE(r.body.find(R"(","node_id":7,"size":5,"virtual_time":1},"path":"/docs/a.txt","winner":{)"
                        R"("content_type":"text/x-winner","hash":")"),
            std::string::npos)
      << r.body;
}

TEST_F(ConflictRoutes, DismissTwiceIsFoundThenNotFound) {
  make_conflict("/docs/a.txt");
  Reply first = post("/api/v1/conflicts/dismiss", {{"path", "/docs/a.txt"}});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"dismissed":true,"path":"/docs/a.txt"})");
  // Dismissing removes the record only; the file keeps its present content.
  EXPECT_EQ(content("/docs/a.txt"), "current");
  Reply second = post("/api/v1/conflicts/dismiss", {{"path", "/docs/a.txt"}});
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(json_of(second)["category"], "not_found");
  EXPECT_EQ(call("GET", "/api/v1/conflicts").body, "[]");
}

TEST_F(ConflictRoutes, ResolvePutsThePickedVersionInPlace) {
  // The conflict is made anew for each pick because resolving removes its record. The stored
  // contents are the words "winner" and "loser", so the pick is also the content expected
  // afterwards.
  for (const char* pick : {"winner", "loser"}) {
    make_conflict("/docs/a.txt");
    Reply r = post("/api/v1/conflicts/resolve", {{"path", "/docs/a.txt"}, {"pick", pick}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, fmt::format(R"({{"path":"/docs/a.txt","pick":"{}","resolved":true}})", pick));
    EXPECT_EQ(content("/docs/a.txt"), pick);
    EXPECT_EQ(call("GET", "/api/v1/conflicts").body, "[]");
  }
  Reply none = post("/api/v1/conflicts/resolve", {{"path", "/docs/none.txt"}, {"pick", "winner"}});
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(json_of(none)["category"], "not_found");
}

TEST_F(ConflictRoutes, BadPicksAndPathsAreRefusedBeforeTheEngine) {
  make_conflict("/docs/a.txt");
  // The pick is case-sensitive, and the message quotes it as it was sent.
  Reply capital = post("/api/v1/conflicts/resolve", {{"path", "/docs/a.txt"}, {"pick", "Winner"}});
  EXPECT_EQ(capital.status, 400u);
  EXPECT_EQ(json_of(capital), Json({{"category", "bad_request"},
                                    {"error", "bad request: invalid pick value 'Winner': must be 'winner' or 'loser'"}}));
  // The NUL case passes a length, as a string made from the literal alone would end at the NUL.
  // The 14 covers the 11 characters of /docs/a.txt, the NUL, the x and the literal's own closing
  // NUL.
  for (std::string path : {std::string("docs/a.txt"), std::string("/docs/../docs/a.txt"), std::string("/docs/./a.txt"),
                           std::string("/.."), std::string("/docs/a.txt\0x", 14), std::string("")}) {
    // Both routes get the same body; for dismiss the pick is an extra key that must not change the
    // refusal.
    for (const char* route : {"/api/v1/conflicts/dismiss", "/api/v1/conflicts/resolve"}) {
      Reply r = post(route, {{"path", path}, {"pick", "winner"}});
      EXPECT_EQ(r.status, 400u) << route << " " << path << " -> " << r.body;
      EXPECT_EQ(json_of(r)["category"], "bad_request");
    }
  }
  // After the bad pick and the twelve bad paths, six on each of two routes, the file and its one
  // record must be as they were.
  EXPECT_EQ(content("/docs/a.txt"), "current");
  EXPECT_EQ(json_of(call("GET", "/api/v1/conflicts")).size(), 1u);
  // A body without the key is the reader's refusal.
  EXPECT_EQ(post("/api/v1/conflicts/dismiss", Json::object()).status, 422u);
}

TEST_F(ConflictRoutes, DismissAllCountsOnlyWhatItRemoved) {
  EXPECT_EQ(call("POST", "/api/v1/conflicts/dismiss-all").body, R"({"dismissed_count":0})");
  for (const char* p : {"/a.txt", "/b.txt", "/c.txt"}) make_conflict(p);
  // One record vanishes between the listing and its turn: its record file
  // stays listed but names a path that has no record of its own.
  Json stray = Json::parse(R"({"path":"/gone.txt","conflict_type":"t","auto_winner":"w","created_at":1,)"
                           R"("winner":{"hash":"00","virtual_time":0,"node_id":0,"size":0},)"
                           R"("loser":{"hash":"00","virtual_time":0,"node_id":0,"size":0}})");
  // Overwrites the record of /b.txt, so the listing still finds three records but the second names
  // /gone.txt.
  store(*engine::conflict_record_path("/b.txt"), stray.dump(), "application/json");
  Reply r = call("POST", "/api/v1/conflicts/dismiss-all");
  EXPECT_EQ(r.status, 200u);
  // /a.txt and /c.txt are dismissed; /gone.txt has no record at its own derived path, so it is not
  // counted and does not make the request fail.
  EXPECT_EQ(r.body, R"({"dismissed_count":2})");
}

}  // namespace
}  // namespace fenndb::api::test
