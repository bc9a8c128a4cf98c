// The test server driven over plain HTTP: auth, blobs, files, listings,
// sync diff and chunks. Chunk names are checked against BLAKE3 computed
// here, independently of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "records/server_records.h"
#include "test_util/test_server.h"

namespace fenndb {
namespace {

using nlohmann::json;
using testing::HttpReply;
using testing::TestServer;

using testing::chunk_name;
using testing::content_hash;

// Starts an empty server for each test, so that counts of files, chunks and uploads can be given
// exactly. The helpers send valid credentials.
class RoutesTest : public ::testing::Test {
 protected:
  // Uploads under the name computed from the data, so the server's check of the name is met. The
  // reply goes back unchecked: 201 means newly stored, 200 already held.
  HttpReply put_chunk(std::string_view data) {
    return server_.authed("PUT", "/blobs/chunks/" + chunk_name(data), data,
                          {{"Content-Type", "application/octet-stream"}});
  }
  // The path begins with a slash and goes into the URL unescaped, so it must be free of characters
  // that need escaping.
  HttpReply put_file(const std::string& path, std::string_view data) {
    return server_.authed("PUT", "/files" + path, data, {{"Content-Type", "text/plain"}});
  }
  // Takes JSON so that a caller can pass null, to compare against nothing, or the root hash string
  // of an earlier answer.
  records::RemoteSyncDiffResponse diff(const json& since) {
    HttpReply r = server_.authed("POST", "/sync/diff", json{{"since_root_hash", since}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = records::sync_diff_response_from_json(r.body);
    EXPECT_TRUE(parsed.ok()) << r.body;
    // An empty result lets the caller go on without reading a failed parse; the check above has
    // already marked the test as failed. A fatal gtest assertion cannot be used in a function that
    // returns a value.
    return parsed.ok() ? *parsed : records::RemoteSyncDiffResponse{};
  }

  TestServer server_;
};

TEST_F(RoutesTest, TokenExchangeAndBearerChecks) {
  HttpReply bad = server_.request("POST", "/auth/token",
                                  json{{"api_key", "wrong"}, {"include_refresh", false}}.dump(),
                                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad.status, 401);
  HttpReply ok = server_.request("POST", "/auth/token",
                                 json{{"api_key", server_.api_key()}, {"include_refresh", false}}.dump(),
                                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string token = ok.json().at("token");
  // The counter includes refused exchanges: one with the wrong key and one that succeeded.
  EXPECT_EQ(server_.counter("token_exchanges"), 2u);

  struct Case {
    std::string auth;
    int status;
  };
  // Both an exchanged token and the raw API key are accepted, but only under the Bearer scheme.
  // The same key under Basic, or a token with no scheme at all, is refused.
  const Case cases[] = {
      {"", 401},
      {"Bearer " + token, 200},
      {"Bearer " + server_.api_key(), 200},
      {"Bearer nonsense", 401},
      {"Basic " + server_.api_key(), 401},
      {token, 401},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty entry sends no Authorization header at all, which is not the same as sending an
    // empty one.
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    EXPECT_EQ(server_.request("GET", "/blobs/config", "", headers).status, c.status) << c.auth;
  }
  // A revoked token is refused; the raw key still works.
  server_.revoke_tokens();
  EXPECT_EQ(server_.request("GET", "/blobs/config", "", {{"Authorization", "Bearer " + token}}).status,
            401);
  EXPECT_EQ(server_.authed("GET", "/blobs/config").status, 200);
  // Health needs no credentials.
  EXPECT_EQ(server_.request("GET", "/system/health").status, 200);
}

TEST_F(RoutesTest, BlobConfigNamesChunksAsTheServerStoresThem) {
  HttpReply r = server_.authed("GET", "/blobs/config");
  ASSERT_EQ(r.status, 200);
  auto cfg = records::blob_config_from_json(r.body);
  ASSERT_TRUE(cfg.ok()) << r.body;
  EXPECT_EQ(cfg->hash_algorithm, "blake3");
  EXPECT_EQ(cfg->chunk_size, 262144u);
  EXPECT_EQ(cfg->chunk_hash_prefix, "chunk:");

  // A file stored whole is cut at chunk_size, and its chunks are exactly
  // the names the config gives: a client that chunks by it finds them held.
  std::string data(262144 + 10, 'x');
  data[5] = 'y';
  ASSERT_EQ(put_file("/big.bin", data).status, 201);
  // The 262154 bytes fall into a full chunk of 262144 and a rest of 10. The last chunk is named by
  // its own short content, with no filling up to the chunk size.
  const std::string first = chunk_name(std::string_view(data).substr(0, 262144));
  const std::string second = chunk_name(std::string_view(data).substr(262144));
  HttpReply check = server_.authed(
      "POST", "/blobs/check", json{{"hashes", {first, second, chunk_name("absent")}}}.dump());
  ASSERT_EQ(check.status, 200);
  auto parsed = records::blob_check_response_from_json(check.body);
  ASSERT_TRUE(parsed.ok());
  // Held and needed names are both reported in the order asked, so the lists can be compared
  // directly.
  EXPECT_EQ(parsed->have, (std::vector<std::string>{first, second}));
  EXPECT_EQ(parsed->needed, (std::vector<std::string>{chunk_name("absent")}));
}

TEST_F(RoutesTest, ChunkUploadVerifiesItsName) {
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // The rows share one server and depend on their order: the second is answered 200 just because
  // the first stored the chunk. The third has the right form of name but a body with one letter
  // changed.
  const Case cases[] = {
      {chunk_name("hello"), "hello", 201},
      {chunk_name("hello"), "hello", 200},           // already held
      {chunk_name("hello"), "hellO", 400},           // body does not match
      {content_hash("hello"), "hello", 400},         // the name without the prefix
      {"abc", "hello", 400},                         // not a hash
      {chunk_name(""), "", 201},                     // an empty chunk is a chunk
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_.authed("PUT", "/blobs/chunks/" + c.name, c.body).status, c.status)
        << c.name << " " << c.body;
  }
  // Counts the PUT requests, refused ones included, while chunks_stored counts what was kept:
  // "hello" and the empty chunk.
  EXPECT_EQ(server_.counter("chunk_uploads"), 6u);
  EXPECT_EQ(server_.counter("chunks_stored"), 2u);
  // The refused body was not stored under any name.
  HttpReply check = server_.authed("POST", "/blobs/check",
                                   json{{"hashes", {chunk_name("hellO")}}}.dump());
  EXPECT_EQ(check.json()["needed"].size(), 1u);
}

TEST_F(RoutesTest, CommitAssemblesFilesAndRefusesWhatItCannotVerify) {
  // Chunks go first, since a commit carries only their names and cannot supply missing bytes.
  ASSERT_EQ(put_chunk("part one,").status, 201);
  ASSERT_EQ(put_chunk(" part two").status, 201);
  const std::string whole = "part one, part two";
  // The reference file: the bad ones below are copies with a new path and, where content is at
  // fault, one spoiled field, so a refusal can be traced to that field.
  json good = {{"path", "/docs/a.txt"},
               {"chunks", {chunk_name("part one,"), chunk_name(" part two")}},
               {"size", whole.size()},
               {"content_hash", content_hash(whole)},
               {"content_type", "text/plain"}};
  struct Case {
    const char* what;
    json file;
    int status;
  };
  json missing = good;
  missing["path"] = "/docs/missing.txt";
  missing["chunks"].push_back(chunk_name("never uploaded"));
  json wrong_size = good;
  wrong_size["path"] = "/docs/size.txt";
  // The two parts are 9 bytes each, so the true size is 18 and the claim is 19.
  wrong_size["size"] = whole.size() + 1;
  json wrong_hash = good;
  wrong_hash["path"] = "/docs/hash.txt";
  wrong_hash["content_hash"] = content_hash("something else");
  // Two files of one commit that cannot both stand: one would lie under the
  // other, or in the way of the folder the other makes.
  json under_file = good;
  // "/docs/a.txt" would have to be a file and a folder at once. That is a conflict, 409, where
  // content that cannot be verified gives 400.
  under_file["path"] = "/docs/a.txt/under";
  json folder_path = good;
  folder_path["path"] = "/docs";
  const Case cases[] = {{"unknown chunk", missing, 400},
                        {"size mismatch", wrong_size, 400},
                        {"hash mismatch", wrong_hash, 400},
                        {"file under a file of the commit", under_file, 409},
                        {"file at a folder of the commit", folder_path, 409}};
  for (const Case& c : cases) {
    // Both orders are tried, so a commit that wrote files as it went would be caught when the good
    // one comes first.
    for (bool good_first : {true, false}) {
      // A bad file fails the whole commit: the good one beside it is not written.
      json body = {{"files", good_first ? json{good, c.file} : json{c.file, good}}};
      HttpReply r = server_.authed("POST", "/blobs/commit", body.dump());
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      EXPECT_EQ(server_.authed("GET", "/files/docs/a.txt").status, 404) << c.what;
      // The folder must be absent too: a refused commit may not leave an empty "/docs" behind.
      EXPECT_EQ(server_.authed("GET", "/files/docs").status, 404) << c.what;
    }
  }
  HttpReply missing_reply = server_.authed("POST", "/blobs/commit", json{{"files", {missing}}}.dump());
  // The error names the chunk that is not held, which tells a client what to upload before it
  // tries again.
  EXPECT_NE(missing_reply.body.find(chunk_name("never uploaded")), std::string::npos);

  // The same good file now succeeds alone, which shows that its neighbours caused the refusals and
  // that its chunks outlived them.
  HttpReply ok = server_.authed("POST", "/blobs/commit", json{{"files", {good}}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  HttpReply got = server_.authed("GET", "/files/docs/a.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, whole);
  EXPECT_EQ(got.header("Content-Type").value_or(""), "text/plain");
}

// One client's batch is refused (a file where the server has a folder)
// while another uploads chunks: every chunk answered 201 stays held, so
// that the other's commit finds it.
TEST_F(RoutesTest, ChunksStoredWhileACommitIsRefusedStayHeld) {
  ASSERT_EQ(put_chunk("shared").status, 201);
  // Gives neither size nor content hash, and the commit is still accepted; those fields are
  // checked when present.
  json folder = {{"path", "/race/dir/a.txt"}, {"chunks", {chunk_name("shared")}}};
  ASSERT_EQ(server_.authed("POST", "/blobs/commit", json{{"files", {folder}}}.dump()).status, 200);
  // Many files before the refused one keep the commit busy while the
  // uploads run beside it.
  json files = json::array();
  for (int i = 0; i < 300; ++i) {
    files.push_back({{"path", "/race/f" + std::to_string(i)}, {"chunks", {chunk_name("shared")}}});
  }
  // Placed last, so the conflict comes after 300 acceptable files. "/race/dir" is already a
  // folder, because a file was committed beneath it.
  files.push_back({{"path", "/race/dir"}, {"chunks", {chunk_name("shared")}}});
  const std::string body = json{{"files", files}}.dump();

  // Shared by two threads, hence atomic: this thread clears it and the uploading thread reads it
  // on each pass.
  std::atomic<bool> committing{true};
  // Filled by the upload thread alone and read here only after the join, so it needs no lock.
  std::vector<std::string> stored;
  std::thread uploads([&] {
    // Runs until the commit has been answered, and for at least 20 rounds if the commit is quick.
    // The number in each body makes it a new chunk, so the expected answer is 201 and not 200.
    for (int i = 0; committing || i < 20; ++i) {
      const std::string data = "upload " + std::to_string(i);
      if (put_chunk(data).status == 201) stored.push_back(chunk_name(data));
    }
  });
  HttpReply refused = server_.authed("POST", "/blobs/commit", body);
  // Has to come before the join, or the upload loop would have no reason to end.
  committing = false;
  uploads.join();
  EXPECT_EQ(refused.status, 409) << refused.body;

  HttpReply check = server_.authed("POST", "/blobs/check", json{{"hashes", stored}}.dump());
  ASSERT_EQ(check.status, 200) << check.body;
  // An empty `needed` list means that every chunk answered with 201 is still held after the
  // refusal.
  EXPECT_EQ(json::parse(check.body)["needed"], json::array()) << stored.size() << " uploaded";
}

TEST_F(RoutesTest, FilesPutGetRangeDelete) {
  const std::string data = "0123456789";
  HttpReply put = put_file("/r/digits.txt", data);
  ASSERT_EQ(put.status, 201) << put.body;
  // The hash of a file is the plain content hash, without the prefix that chunk names carry.
  EXPECT_EQ(put.json()["hash"], content_hash(data));

  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Offsets count from 0 and the end is included, so 2-4 is three bytes. "-3" means the last
  // three, 10 - 3 = 7 up to 9, and an end past the data is cut back to 9. Starting at 10, just
  // past the last byte, or ending before the start cannot be met and gives 416 with the total
  // size.
  const Case cases[] = {
      {"", 200, data, ""},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=4-2", 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    HttpReply r = server_.authed("GET", "/files/r/digits.txt", "", h);
    EXPECT_EQ(r.status, c.status) << c.range;
    // For 416 the body is not compared; the table leaves it empty as filler.
    if (c.status != 416) EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
    // This header gives the size of the whole file even when part of it is sent, so "bytes=2-4"
    // still reports 10.
    if (c.status != 416) EXPECT_EQ(r.header("x-fenndb-size").value_or(""), "10") << c.range;
  }

  // An empty file is a file.
  ASSERT_EQ(put_file("/r/empty.txt", "").status, 201);
  HttpReply empty = server_.authed("GET", "/files/r/empty.txt");
  EXPECT_EQ(empty.status, 200);
  // An empty file answers 200 with no bytes, which keeps it apart from a missing one, answered
  // 404.
  EXPECT_EQ(empty.body, "");

  EXPECT_EQ(server_.authed("DELETE", "/files/r/digits.txt").status, 200);
  EXPECT_EQ(server_.authed("GET", "/files/r/digits.txt").status, 404);
  // A second delete reports 404, so a client that repeats a delete must expect that answer.
  EXPECT_EQ(server_.authed("DELETE", "/files/r/digits.txt").status, 404);
}

TEST_F(RoutesTest, PathsWithEscapesAddressExactlyThatPath) {
  const std::string odd = "/we ird/a%b?c#d.txt";
  // "%25", "%3F" and "%23" stand for the percent sign, "?" and "#". Sent bare, "?" would start the
  // query and "#" a fragment, and the path would end early.
  ASSERT_EQ(server_.authed("PUT", "/files/we%20ird/a%25b%3Fc%23d.txt", "odd").status, 201);
  HttpReply list = server_.authed("GET", "/files/we%20ird/");
  ASSERT_EQ(list.status, 200);
  auto items = records::items_wrapper_from_json(list.body);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->items.size(), 1u);
  // Decoding happens once: the percent sign that results is part of the name and does not begin
  // another escape.
  EXPECT_EQ(items->items[0].name, "a%b?c#d.txt");
  EXPECT_EQ(items->items[0].path.value_or(""), odd);

  // Characters strict URL text refuses, and a stray percent sign, are
  // still the path as sent.
  ASSERT_EQ(server_.authed("PUT", "/files/lax/pipe|{x}%zz.txt", "lax").status, 201);
  HttpReply lax = server_.authed("GET", "/files/lax/");
  ASSERT_EQ(lax.status, 200);
  EXPECT_EQ(lax.json()["items"][0]["name"], "pipe|{x}%zz.txt");
  // The strictly escaped form reaches the same file, with "%25zz" for the stray "%zz", so both
  // spellings lead to one stored name.
  EXPECT_EQ(server_.authed("GET", "/files/lax/pipe%7C%7Bx%7D%25zz.txt").body, "lax");
}

TEST_F(RoutesTest, DirectoryListingsWithAndWithoutSlash) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_EQ(put_file(std::string("/list/") + name, name).status, 201);
  }
  ASSERT_EQ(put_file("/list/sub/d.txt", "d").status, 201);

  HttpReply slash = server_.authed("GET", "/files/list/");
  ASSERT_EQ(slash.status, 200);
  auto items = records::items_wrapper_from_json(slash.body);
  ASSERT_TRUE(items.ok()) << slash.body;
  // Three files and the folder "sub"; the file inside it is not listed, as a listing goes one
  // level deep.
  ASSERT_EQ(items->items.size(), 4u);
  EXPECT_FALSE(slash.json().contains("total"));  // the unpaged answer
  int dirs = 0;
  for (const auto& e : items->items) dirs += e.is_directory();
  EXPECT_EQ(dirs, 1);

  // No final slash but paging parameters, which bring the other answer form, with `total` and
  // `offset`.
  HttpReply page = server_.authed("GET", "/files/list?limit=2&offset=1");
  ASSERT_EQ(page.status, 200);
  auto listing = records::directory_listing_from_json(page.body);
  ASSERT_TRUE(listing.ok()) << page.body;
  EXPECT_EQ(listing->items.size(), 2u);
  // Total counts the whole folder, not the two items on this page. The fallback values here and
  // below differ from the expected ones, so a missing field fails the test.
  EXPECT_EQ(listing->total.value_or(0), 4u);
  EXPECT_EQ(listing->offset.value_or(99), 1u);
  // Offset 1 skips one item, so the page starts with the second entry of the full list: both forms
  // share one order.
  EXPECT_EQ(listing->items[0].name, items->items[1].name);

  HttpReply root = server_.authed("GET", "/files/");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.json()["items"].size(), 1u);
  EXPECT_EQ(server_.authed("GET", "/files/nowhere/").status, 404);
  // A final slash asks for a folder, so it does not find a file of that name.
  EXPECT_EQ(server_.authed("GET", "/files/list/a.txt/").status, 404);
}

TEST_F(RoutesTest, DiffFromNothingThenAfterChangesAndDelete) {
  // One file for each fate: one stays as it is, one gets new content, and one is deleted.
  ASSERT_EQ(put_file("/d/keep.txt", "keep").status, 201);
  ASSERT_EQ(put_file("/d/change.txt", "v1").status, 201);
  ASSERT_EQ(put_file("/d/gone.txt", "bye").status, 201);

  // Comparing with nothing reports all the stored files as added.
  auto first = diff(nullptr);
  EXPECT_EQ(first.root_hash, server_.root_hash());
  EXPECT_EQ(first.changes.files_added.size(), 3u);
  EXPECT_TRUE(first.changes.files_deleted.empty());
  // Looks the file up by path, so the test does not depend on the order of the diff.
  for (const auto& f : first.changes.files_added) {
    if (f.path == "/d/keep.txt") {
      EXPECT_EQ(f.hash, content_hash("keep"));
      EXPECT_EQ(f.size, 4u);
      // Four bytes fit in a single chunk, whose name comes from the same bytes as the file hash
      // but has the chunk prefix.
      EXPECT_EQ(f.chunk_hashes, std::vector<std::string>{chunk_name("keep")});
    }
  }

  ASSERT_EQ(put_file("/d/change.txt", "v2").status, 201);
  ASSERT_EQ(server_.authed("DELETE", "/files/d/gone.txt").status, 200);
  ASSERT_EQ(put_file("/e/new.txt", "new").status, 201);
  // Continues from the root hash of the first answer, as a syncing client would. With one entry in
  // each list, keep.txt is shown to be left out.
  auto second = diff(first.root_hash);
  ASSERT_EQ(second.changes.files_modified.size(), 1u);
  EXPECT_EQ(second.changes.files_modified[0].path, "/d/change.txt");
  EXPECT_EQ(second.changes.files_modified[0].hash, content_hash("v2"));
  ASSERT_EQ(second.changes.files_deleted.size(), 1u);
  EXPECT_EQ(second.changes.files_deleted[0].path, "/d/gone.txt");
  ASSERT_EQ(second.changes.files_added.size(), 1u);
  EXPECT_EQ(second.changes.files_added[0].path, "/e/new.txt");

  // The same head against itself: empty, and not a directory read.
  server_.reset_counters();
  auto same = diff(second.root_hash);
  EXPECT_EQ(same.root_hash, second.root_hash);
  EXPECT_TRUE(same.changes.files_added.empty());
  EXPECT_TRUE(same.changes.files_modified.empty());
  EXPECT_TRUE(same.changes.files_deleted.empty());
  // Equal root hashes settle the matter by themselves, so no directory has to be opened.
  EXPECT_EQ(server_.counter("diff_directories_read"), 0u);
}

TEST_F(RoutesTest, SyncChunksAnswersBase64OfHeldChunks) {
  const std::string a = "A";
  // The length 5 is needed because the data starts with a NUL byte, which would end a plain C
  // string at once.
  std::string binary("\x00\xff\x10zz", 5);
  ASSERT_EQ(put_chunk(a).status, 201);
  ASSERT_EQ(put_chunk(binary).status, 201);
  HttpReply r = server_.authed(
      "POST", "/sync/chunks",
      json{{"hashes", {chunk_name(a), chunk_name(binary), chunk_name("absent")}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto parsed = records::chunks_response_from_json(r.body);
  ASSERT_TRUE(parsed.ok());
  // Three names were asked for and two chunks come back: one that is not held is left out, without
  // failing the request.
  ASSERT_EQ(parsed->chunks.size(), 2u);
  EXPECT_EQ(parsed->chunks[0].hash, chunk_name(a));
  // One byte leaves two padding signs. The five bytes 00 FF 10 7A 7A below split into a group of
  // three, "AP8Q", and a rest of two, "eno=".
  EXPECT_EQ(parsed->chunks[0].data, "QQ==");
  EXPECT_EQ(parsed->chunks[1].data, "AP8Qeno=");

  // A chunk of every byte value, longer than any encoding buffer and of a
  // length that leaves padding: decodes to itself.
  std::string large(100001, '\0');
  // Multiplying by 7 runs through all byte values, and the added i / 251 shifts the pattern as it
  // goes, so misplaced blocks would show. 100001 leaves 2 when divided by 3, hence one padding
  // sign.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  ASSERT_EQ(put_chunk(large).status, 201);
  HttpReply big = server_.authed("POST", "/sync/chunks",
                                 json{{"hashes", {chunk_name(a), chunk_name(large)}}}.dump());
  ASSERT_EQ(big.status, 200) << big.body.substr(0, 200);
  auto both = records::chunks_response_from_json(big.body);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->chunks.size(), 2u);
  EXPECT_EQ(both->chunks[1].hash, chunk_name(large));
  auto decoded = decode_base64_strict(both->chunks[1].data);
  ASSERT_TRUE(decoded.has_value());
  // Compared inside EXPECT_TRUE so that a failure does not print 100,000 binary bytes.
  EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == large);
}

// Answers longer than any send buffer, back to back on one connection, the
// last asking to close it.
// Bodies on one connection reuse its buffer: each is its own bytes, a
// shorter one after a longer one too, and a wrong one is still refused.
TEST_F(RoutesTest, ChunkBodiesOnOneConnectionAreEachTheirOwn) {
  namespace http = boost::beast::http;
  struct Case {
    std::string body;
    std::string name;
    unsigned status;
  };
  // Repeatable data in which the seed shifts every byte, so bodies made with different seeds do
  // not start alike.
  auto bytes = [](size_t n, int seed) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 7 + seed * 31 + i / 97) & 0xff);
    return d;
  };
  const std::string big = bytes(200000, 1), small = bytes(5000, 2), mid = bytes(90000, 3);
  // Sizes go down, then up, then to zero, to show stale bytes from an earlier body. The third row
  // has the same length as the small chunk before it but other content, so it would pass only if
  // the old bytes were hashed again.
  const Case cases[] = {
      {big, chunk_name(big), 201},
      {small, chunk_name(small), 201},
      {big.substr(0, 5000), chunk_name(small), 400},  // the bytes before it do not make it right
      {mid, chunk_name(mid), 201},
      {"", chunk_name(""), 201},
  };
  // A raw socket keeps the requests on one connection, which is the point of the test.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_.port()});
  // Lives outside the loop because a read may take in more bytes than one response needs; those
  // left over belong to the next.
  boost::beast::flat_buffer buf;
  for (const Case& c : cases) {
    http::request<http::string_body> req(http::verb::put, "/blobs/chunks/" + c.name, 11);
    req.set(http::field::authorization, "Bearer " + server_.api_key());
    req.body() = c.body;
    // Sets the content length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(sock, req);
    // A Beast parser handles a single message, so each response gets a new one.
    http::response_parser<http::string_body> parser;
    http::read(sock, buf, parser);
    EXPECT_EQ(parser.get().result_int(), c.status) << c.body.size();
  }
  json hashes = json::array({chunk_name(small), chunk_name(mid), chunk_name("")});
  HttpReply r = server_.authed("POST", "/sync/chunks", json{{"hashes", hashes}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto parsed = records::chunks_response_from_json(r.body);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->chunks.size(), 3u);
  // The null entry stands for the empty chunk, which the loop compares with an empty string.
  const std::string* want[] = {&small, &mid, nullptr};
  for (size_t i = 0; i < 3; ++i) {
    auto decoded = decode_base64_strict(parsed->chunks[i].data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == (want[i] ? *want[i] : std::string())) << i;
  }
}

TEST_F(RoutesTest, SyncChunksAnswersOnOneConnectionUntilItIsClosed) {
  namespace http = boost::beast::http;
  std::vector<std::string> chunks;
  json hashes = json::array();
  for (int c = 0; c < 3; ++c) {
    // One byte below the 262144 chunk size, and a multiple of 3, so the base64 has no padding.
    // Three such chunks make 3 × 349524 = 1,048,572 characters of base64 in one answer.
    std::string data(262143, '\0');
    // The chunk number enters into each byte, so chunks that changed places in the answer would be
    // noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + c * 17 + i / 509) & 0xff);
    ASSERT_EQ(put_chunk(data).status, 201);
    hashes.push_back(chunk_name(data));
    // The move empties `data`, so it comes after the upload and the naming.
    chunks.push_back(std::move(data));
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_.port()});
  boost::beast::flat_buffer buf;
  // Two requests leave the connection open and the third asks for it to be closed.
  for (bool close : {false, false, true}) {
    http::request<http::string_body> req(http::verb::post, "/sync/chunks", 11);
    req.set(http::field::authorization, "Bearer " + server_.api_key());
    req.set(http::field::content_type, "application/json");
    req.keep_alive(!close);
    req.body() = json{{"hashes", hashes}}.dump();
    req.prepare_payload();
    http::write(sock, req);
    http::response_parser<http::string_body> parser;
    // Lifts the size limit of the parser, so that the length of an answer cannot end the read.
    parser.body_limit(boost::none);
    http::read(sock, buf, parser);
    const auto& res = parser.get();
    ASSERT_EQ(res.result_int(), 200u);
    // The server must say in its answer whether it keeps the connection, in line with what was
    // asked.
    EXPECT_EQ(res.keep_alive(), !close);
    auto parsed = records::chunks_response_from_json(res.body());
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->chunks.size(), chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) {
      EXPECT_EQ(parsed->chunks[c].hash, hashes[c]);
      auto decoded = decode_base64_strict(parsed->chunks[c].data);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(std::string(decoded->begin(), decoded->end()) == chunks[c]) << c;
    }
  }
  boost::system::error_code ec;
  char byte;
  // An end-of-file result shows that the server closed the connection after the full answer and
  // sent nothing behind it.
  sock.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

}  // namespace
}  // namespace fenndb

namespace fenndb {
namespace {

TEST(RoutesOptionsTest, SmallChunkSizeAndCommitBodyLimit) {
  // Tiny limits let short strings reach the boundaries: 4 bytes for a chunk and 600 for the body
  // of a commit.
  testing::TestServer server(testing::TestServerOptions{
      .extra_args = {"--chunk-size", "4", "--commit-body-limit", "600"}});
  auto cfg = records::blob_config_from_json(server.authed("GET", "/blobs/config").body);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->chunk_size, 4u);
  // The name is right for the five bytes, so the refusal is about length alone: 413, not the 400
  // of a wrong name.
  EXPECT_EQ(server.authed("PUT", "/blobs/chunks/" + testing::chunk_name("abcde"), "abcde").status, 413);

  std::vector<std::string> names;
  // Two full chunks and a shorter last one, 4 + 4 + 2 = 10 bytes, the size given in the commit.
  for (const char* piece : {"abcd", "efgh", "ij"}) {
    ASSERT_EQ(server.authed("PUT", "/blobs/chunks/" + testing::chunk_name(piece), piece).status, 201);
    names.push_back(testing::chunk_name(piece));
  }
  json file = {{"path", "/small/ten.txt"}, {"chunks", names}, {"size", 10}};
  ASSERT_EQ(server.authed("POST", "/blobs/commit", json{{"files", {file}}}.dump()).status, 200);
  EXPECT_EQ(server.authed("GET", "/files/small/ten.txt").body, "abcdefghij");
  auto diff = records::sync_diff_response_from_json(
      server.authed("POST", "/sync/diff", R"({"since_root_hash":null})").body);
  ASSERT_TRUE(diff.ok());
  ASSERT_EQ(diff->changes.files_added.size(), 1u);
  // The diff gives back the chunks as they were committed, in the same order, so the file was not
  // cut again at another size.
  EXPECT_EQ(diff->changes.files_added[0].chunk_hashes, names);

  json many = json::array();
  for (int i = 0; i < 300; ++i) {
    // The copies reuse chunks that are already held, so nothing but the size of the request stands
    // in the way.
    json f = file;
    f["path"] = "/small/copy" + std::to_string(i) + ".txt";
    many.push_back(f);
  }
  const std::string big = json{{"files", many}}.dump();
  // Makes sure that the request really is over the limit, or the 413 below would prove nothing.
  ASSERT_GT(big.size(), 600u);
  EXPECT_EQ(server.authed("POST", "/blobs/commit", big).status, 413);
  // The request was refused as a whole: not even its first file was written.
  EXPECT_EQ(server.authed("GET", "/files/small/copy0.txt").status, 404);
}

// With a small announced chunk size, a file stored whole is still cut at
// the engine's 262144 bytes: a server whose chunk size changed after the
// file was stored, serving chunks longer than it announces.
TEST(RoutesOptionsTest, FilesStoredWholeKeepTheLongerChunksOfTheStore) {
  testing::TestServer server(testing::TestServerOptions{.extra_args = {"--chunk-size", "65536"}});
  std::string content(262144 + 10, 'x');
  // The last byte differs, so the 10-byte tail has content of its own and does not merely repeat
  // the start of the file.
  content.back() = 'y';
  ASSERT_EQ(server.authed("PUT", "/files/older/big.bin", content).status, 201);
  auto diff = records::sync_diff_response_from_json(
      server.authed("POST", "/sync/diff", R"({"since_root_hash":null})").body);
  ASSERT_TRUE(diff.ok());
  ASSERT_EQ(diff->changes.files_added.size(), 1u);
  const auto& hashes = diff->changes.files_added[0].chunk_hashes;
  // 262154 bytes give two chunks when cut at 262144; cut at the announced 65536 they would give
  // five.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], chunk_name(content.substr(0, 262144)));
  EXPECT_EQ(hashes[1], chunk_name(content.substr(262144)));
  auto chunks = records::chunks_response_from_json(
      server.authed("POST", "/sync/chunks", json{{"hashes", {hashes[0]}}}.dump()).body);
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->chunks.size(), 1u);
  const auto bytes = decode_base64_strict(chunks->chunks[0].data);
  ASSERT_TRUE(bytes.has_value());
  // The chunk served is four times the announced size, so a client may not take chunk_size as an
  // upper bound for what it receives.
  EXPECT_EQ(bytes->size(), 262144u);
  auto cfg = records::blob_config_from_json(server.authed("GET", "/blobs/config").body);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->chunk_size, 65536u);
}

TEST(RoutesOptionsTest, TokensExpireAfterTheirRequestsOrTheirLifetime) {
  // Leaves out include_refresh, so the exchange must work without it. A reply without a token
  // makes at() throw, which fails the test at once.
  auto token_of = [](TestServer& server) {
    HttpReply r = server.request("POST", "/auth/token", json{{"api_key", server.api_key()}}.dump(),
                                 {{"Content-Type", "application/json"}});
    return r.json().at("token").get<std::string>();
  };
  auto config_with = [](TestServer& server, const std::string& token) {
    return server.request("GET", "/blobs/config", "", {{"Authorization", "Bearer " + token}}).status;
  };
  // The limit counts requests made with the token, and the exchange that produced it is not one of
  // them: two pass and the third is refused. A new token then works, so the count belongs to the
  // token and not to the key.
  TestServer counted(testing::TestServerOptions{.extra_args = {"--token-max-requests", "2"}});
  const std::string token = token_of(counted);
  EXPECT_EQ(config_with(counted, token), 200);
  EXPECT_EQ(config_with(counted, token), 200);
  EXPECT_EQ(config_with(counted, token), 401);
  EXPECT_EQ(config_with(counted, token_of(counted)), 200);

  TestServer timed(testing::TestServerOptions{.extra_args = {"--token-lifetime-ms", "50"}});
  const std::string short_lived = token_of(timed);
  // Polls until the token is refused instead of sleeping for a fixed time; the ten seconds keep
  // the test from hanging if it does not expire.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Starts at 200 so that the loop below is entered; it leaves with the first other status, which
  // must be 401.
  int status = 200;
  while (status == 200 && std::chrono::steady_clock::now() < deadline) status = config_with(timed, short_lived);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(timed.authed("GET", "/blobs/config").status, 200);  // the raw key never expires
}

}  // namespace
}  // namespace fenndb
