/*
 * Checks how JSON sent by a server is read into records, which faults are reported and where, and
 * that written records read back equal. Most tests are tables of input and expected text run
 * through outcome, which yields either the record as compact JSON or the error with its field
 * path, line and column. A record may come as an object or as an array of its fields in order, and
 * both forms must give the same result. The later tests cover nesting depth, extreme numbers,
 * broken text and the round trip.
 */
#include "records/server_records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

// "ok " and the record as compact JSON, or "err " and the error text.
template <class T, class Reader>
std::string outcome(Reader read, std::string_view text) {
  // The comparison is made on the written form, so a row checks the reader and to_json together: a
  // field left out of the input must still appear in the output with its default.
  auto r = read(text);
  return r ? "ok " + to_json(*r) : "err " + r.error().to_string();
}

// Without a reader argument the text goes through from_json<T>. Records that have a named reader
// function pass it to the two-argument form above, and T must be spelled out in both since no
// argument reveals it.
template <class T>
std::string outcome(std::string_view text) {
  return outcome<T>([](std::string_view t) { return from_json<T>(t); }, text);
}

using Cases = std::pair<std::string, std::string>[];

// A directory entry with nothing but its name, as written.
std::string dir_json(std::string_view name) {
  // The name is spliced in without escaping, so it must not hold a quote or a backslash. The
  // fields stand in the order to_json writes them, because the result is compared as text.
  return R"({"name":")" + std::string(name) +
         R"(","entry_type":3,"size":0,"created_at":0,"updated_at":0,"content_type":null,)"
         R"("path":null,"hash":null,"target":null,"effective_permissions":null})";
}

TEST(RemoteEntry, Reading) {
  // Several inputs below must all end in these same two records, which shows that the object form,
  // the array form and extra white space are equivalent.
  const std::string a = "ok " + dir_json("a");
  const std::string docs = "ok " + dir_json("docs");
  // Only name and entry_type are required. An array may stop after them, as ["docs",3] does, but
  // ["docs"] is too short. Null stands for absence only in the optional text fields: "size" may be
  // left out, yet "size":null is refused. Unknown keys are skipped whatever they hold, and key
  // names are case-sensitive, so "Name" leaves name missing. A field given twice is refused even
  // when both values are null, as with "hash".
  const Cases cases = {
      {R"({"name":"a","entry_type":3})", a},
      {R"(["docs",3])", docs},
      {R"( [ "docs" , 3 ] )", docs},
      {R"({"name":"a","entry_type":3,"owner":{"uid":[1,{"x":null}]},"mode":"0755"})", a},
      {R"({"name":"a","entry_type":3,"content_type":null,"target":null})", a},
      {R"({"name":"f","entry_type":2,"size":18446744073709551615,"created_at":-5,)"
       R"("updated_at":9223372036854775807,"content_type":"text/plain","path":"/d/f","hash":"ab01",)"
       R"("target":"","effective_permissions":"rw"})",
       R"(ok {"name":"f","entry_type":2,"size":18446744073709551615,"created_at":-5,)"
       R"("updated_at":9223372036854775807,"content_type":"text/plain","path":"/d/f","hash":"ab01",)"
       R"("target":"","effective_permissions":"rw"})"},
      {R"(["l",8,1,2,3,null,"/l",null,"t",null])",
       R"(ok {"name":"l","entry_type":8,"size":1,"created_at":2,"updated_at":3,)"
       R"("content_type":null,"path":"/l","hash":null,"target":"t","effective_permissions":null})"},
      {R"(["a",255,7])",
       R"(ok {"name":"a","entry_type":255,"size":7,"created_at":0,"updated_at":0,)"
       R"("content_type":null,"path":null,"hash":null,"target":null,"effective_permissions":null})"},
      // Refused.
      {R"(["docs"])",
       "err invalid length 1, expected struct RemoteEntry with 10 elements at line 1 column 7"},
      {R"([])",
       "err invalid length 0, expected struct RemoteEntry with 10 elements at line 1 column 1"},
      {R"(["a",3,0,0,0,null,null,null,null,null,"x"])",
       "err trailing characters at line 1 column 37"},
      {R"(["a",3,])", "err trailing comma at line 1 column 8"},
      {R"({})", "err missing field `name` at line 1 column 2"},
      {R"({"entry_type":3})", "err missing field `name` at line 1 column 16"},
      {R"({"name":"a"})", "err missing field `entry_type` at line 1 column 12"},
      {R"({"name":"a","entry_type":3,"size":null})",
       "err size: invalid type: null, expected u64 at line 1 column 38"},
      {R"({"name":"a","entry_type":3,"created_at":null})",
       "err created_at: invalid type: null, expected i64 at line 1 column 44"},
      {R"({"name":null,"entry_type":3})",
       "err name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","entry_type":256})",
       "err entry_type: invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"name":"a","entry_type":-1})",
       "err entry_type: invalid value: integer `-1`, expected u8 at line 1 column 27"},
      {R"({"name":"a","entry_type":3.0})",
       "err entry_type: invalid type: floating point `3.0`, expected u8 at line 1 column 28"},
      {R"({"name":"a","entry_type":"3"})",
       "err entry_type: invalid type: string \"3\", expected u8 at line 1 column 28"},
      {R"({"name":"a","entry_type":3,"size":-1})",
       "err size: invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"name":"a","entry_type":3,"size":1e3})",
       "err size: invalid type: floating point `1e3`, expected u64 at line 1 column 37"},
      {R"({"name":"a","entry_type":3,"size":18446744073709551616})",
       "err size: invalid value: integer `18446744073709551616`, expected u64 at line 1 "
       "column 54"},
      {R"({"name":"a","entry_type":3,"name":"a"})",
       "err duplicate field `name` at line 1 column 33"},
      {R"({"name":"a","entry_type":3,"hash":null,"hash":null})",
       "err duplicate field `hash` at line 1 column 45"},
      {R"({"name":"a","entry_type":3,"path":7})",
       "err path: invalid type: integer `7`, expected a string at line 1 column 35"},
      {R"("docs")",
       "err invalid type: string \"docs\", expected struct RemoteEntry at line 1 column 6"},
      {R"({"Name":"a","entry_type":3})", "err missing field `name` at line 1 column 27"},
  };
  // The input is streamed into the assertion so that a failing row can be told from the others.
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<RemoteEntry>(text), want) << text;

  // These checks look at the record itself, since the written form does not show what is_directory
  // makes of entry_type: 3 is a directory, 2 is not.
  auto dir = from_json<RemoteEntry>(R"(["docs",3])");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_directory());
  EXPECT_FALSE(from_json<RemoteEntry>(R"(["a.txt",2])")->is_directory());
}

TEST(DirectoryListingJson, ReadingTheWrappers) {
  // The error path follows the form of the input: a fault in an array element is named by index,
  // so the 300 in ["b",300] is items[1][1]. A missing field is reported at the closing brace of
  // its own object: the second entry ends at column 54, well before the end of the text. The list
  // itself is required, and null does not count as an empty one.
  const Cases listing = {
      {R"({"items":[]})", R"(ok {"items":[],"total":null,"limit":null,"offset":null})"},
      {R"({"items":[],"next":"cursor"})",
       R"(ok {"items":[],"total":null,"limit":null,"offset":null})"},
      {R"([[["docs",3]],1,100,0])",
       "ok {\"items\":[" + dir_json("docs") + R"(],"total":1,"limit":100,"offset":0})"},
      {R"({"items":[{"name":"a","entry_type":3},{"entry_type":2}]})",
       "err items[1]: missing field `name` at line 1 column 54"},
      {R"({"items":[{"name":"a","entry_type":3},["b",300]]})",
       "err items[1][1]: invalid value: integer `300`, expected u8 at line 1 column 46"},
      {R"({"total":3})", "err missing field `items` at line 1 column 11"},
      {R"({"items":null})",
       "err items: invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"items":[],"total":-1})",
       "err total: invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"items":[]} {"items":[]})", "err trailing characters at line 1 column 14"},
  };
  for (const auto& [text, want] : listing) {
    EXPECT_EQ(outcome<DirectoryListingResponse>(directory_listing_from_json, text), want) << text;
  }
  // This record has a single field, so a "total" beside it is an unknown key and is dropped. In
  // the array form the outer brackets are the record: [[]] is a wrapper with an empty list, while
  // [] is a record with no elements and fails.
  const Cases wrapper = {
      {R"({"items":[["a",3]],"total":9})", "ok {\"items\":[" + dir_json("a") + "]}"},
      {R"([[]])", R"(ok {"items":[]})"},
      {R"([])",
       "err invalid length 0, expected struct ItemsWrapper with 1 element at line 1 column 1"},
      {R"({"items":{}})", "err items: invalid type: map, expected a sequence at line 1 column 10"},
  };
  for (const auto& [text, want] : wrapper) {
    EXPECT_EQ(outcome<ItemsWrapper>(items_wrapper_from_json, text), want) << text;
  }
}

TEST(BlobRecords, ConfigCheckAndChunks) {
  // All three fields are required, but their values are hardly restricted: a chunk_size of 0 and
  // an empty prefix are read as they are. The two forms place a missing field differently. The
  // object reports it at its closing brace, column 47, while the array reports its length at the
  // last value, column 16, just before the bracket.
  const Cases config = {
      {R"({"hash_algorithm":"blake3","chunk_size":262144,"chunk_hash_prefix":"chunk:"})",
       R"(ok {"hash_algorithm":"blake3","chunk_size":262144,"chunk_hash_prefix":"chunk:"})"},
      {R"(["blake3",0,""])",
       R"(ok {"hash_algorithm":"blake3","chunk_size":0,"chunk_hash_prefix":""})"},
      {R"({"hash_algorithm":"blake3","chunk_size":-1,"chunk_hash_prefix":""})",
       "err chunk_size: invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"hash_algorithm":"blake3","chunk_size":262144})",
       "err missing field `chunk_hash_prefix` at line 1 column 47"},
      {R"(["blake3",262144])",
       "err invalid length 2, expected struct BlobConfig with 3 elements at line 1 column 16"},
  };
  for (const auto& [text, want] : config) {
    EXPECT_EQ(outcome<BlobConfig>(blob_config_from_json, text), want) << text;
  }
  // Input keys may come in either order, but the output has "have" before "needed". An absent list
  // or a null is an error, so a caller can tell an incomplete answer from one that lists nothing.
  const Cases check = {
      {R"({"have":[],"needed":[]})", R"(ok {"have":[],"needed":[]})"},
      {R"({"needed":["cd"],"have":["ab"]})", R"(ok {"have":["ab"],"needed":["cd"]})"},
      {R"({"have":["ab"]})", "err missing field `needed` at line 1 column 15"},
      {R"({"have":["ab",1],"needed":[]})",
       "err have[1]: invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"have":[],"needed":null})",
       "err needed: invalid type: null, expected a sequence at line 1 column 24"},
  };
  for (const auto& [text, want] : check) {
    EXPECT_EQ(outcome<BlobCheckResponse>(blob_check_response_from_json, text), want) << text;
  }
  // Reading does not decode the data: text that is not base64 is kept as it stands, so whoever
  // uses the field has to deal with bad content. A duplicate is reported at the end of the
  // repeated key, column 30 here, before its value is looked at. Object and array elements may be
  // mixed within one list.
  const Cases chunks = {
      {R"({"chunks":[]})", R"(ok {"chunks":[]})"},
      {R"({"chunks":[{"hash":"ab","data":"aGk="},["cd",""]]})",
       R"(ok {"chunks":[{"hash":"ab","data":"aGk="},{"hash":"cd","data":""}]})"},
      {R"({"chunks":[{"hash":"ab","data":"not base64 at all!"}]})",
       R"(ok {"chunks":[{"hash":"ab","data":"not base64 at all!"}]})"},
      {R"({})", "err missing field `chunks` at line 1 column 2"},
      {R"({"chunks":[{"hash":"ab","hash":"ab","data":""}]})",
       "err chunks[0]: duplicate field `hash` at line 1 column 30"},
      {R"({"chunks":[{"hash":"ab"}]})", "err chunks[0]: missing field `data` at line 1 column 24"},
      {R"({"chunks":[{"hash":"ab","data":null}]})",
       "err chunks[0].data: invalid type: null, expected a string at line 1 column 35"},
  };
  for (const auto& [text, want] : chunks) {
    EXPECT_EQ(outcome<ChunksResponse>(chunks_response_from_json, text), want) << text;
  }
}

// Already compact and in the order to_json writes, so the same text serves as input and as
// expected output.
constexpr std::string_view kNoChanges =
    R"({"files_added":[],"files_modified":[],"files_deleted":[],"symlinks_added":[],)"
    R"("symlinks_modified":[],"symlinks_deleted":[]})";

TEST(SyncDiff, Reading) {
  // The object form and the array form in the first two rows must both come out as this text.
  const std::string empty = "ok {\"root_hash\":\"r\",\"changes\":" + std::string(kNoChanges) + "}";
  // Each of the six lists must be present, even if empty. When files_added and symlinks_added are
  // both missing, the error names files_added. An entry object may omit content_type, which is
  // then written as null, but an entry array needs its place filled: ["/b","h2",0,null] has four
  // elements where five are expected. Paths in errors grow with depth, as in
  // changes.files_added[0].size.
  const Cases cases = {
      {R"({"root_hash":"r","changes":)" + std::string(kNoChanges) + "}", empty},
      {R"(["r",[[],[],[],[],[],[]]])", empty},
      {R"({"root_hash":"r","changes":{"files_added":[{"path":"/a","hash":"h","size":2,)"
       R"("chunk_hashes":["c1","c2"]},["/b","h2",0,null,[]]],"files_modified":[],)"
       R"("files_deleted":[{"path":"/gone"}],"symlinks_added":[{"path":"/l","hash":"s","target":""}],)"
       R"("symlinks_modified":[["/m","s2","t"]],"symlinks_deleted":[["/old"]]}})",
       R"(ok {"root_hash":"r","changes":{"files_added":[{"path":"/a","hash":"h","size":2,)"
       R"("content_type":null,"chunk_hashes":["c1","c2"]},{"path":"/b","hash":"h2","size":0,)"
       R"("content_type":null,"chunk_hashes":[]}],"files_modified":[],"files_deleted":[{"path":"/gone"}],)"
       R"("symlinks_added":[{"path":"/l","hash":"s","target":""}],)"
       R"("symlinks_modified":[{"path":"/m","hash":"s2","target":"t"}],"symlinks_deleted":[{"path":"/old"}]}})"},
      {R"({"root_hash":"r","changes":{}})",
       "err changes: missing field `files_added` at line 1 column 29"},
      {R"({"root_hash":"r","changes":{"files_modified":[],"files_deleted":[],)"
       R"("symlinks_modified":[],"symlinks_deleted":[]}})",
       "err changes: missing field `files_added` at line 1 column 112"},
      {R"({"root_hash":"r","changes":{"files_added":[],"files_modified":[],"files_deleted":[],)"
       R"("symlinks_added":[],"symlinks_modified":[]}})",
       "err changes: missing field `symlinks_deleted` at line 1 column 127"},
      {R"({"root_hash":"r","changes":[[],[],[],[],[]]})",
       "err changes: invalid length 5, expected struct RemoteSyncChanges with 6 elements at line 1 "
       "column 42"},
      {R"({"root_hash":"r","changes":{"files_added":[["/b","h2",0,null]]}})",
       "err changes.files_added[0]: invalid length 4, expected struct RemoteSyncFileEntry with 5 "
       "elements at line 1 column 60"},
      {R"({"root_hash":"r","changes":{"symlinks_added":[{"path":"/l","hash":"s"}]}})",
       "err changes.symlinks_added[0]: missing field `target` at line 1 column 70"},
      {R"({"root_hash":"r","changes":{"files_deleted":[{"path":"/a","path":"/a"}]}})",
       "err changes.files_deleted[0]: duplicate field `path` at line 1 column 64"},
      {R"({"root_hash":"r","changes":{"files_added":[{"path":"/a","hash":"h","size":-2}]}})",
       "err changes.files_added[0].size: invalid value: integer `-2`, expected u64 at line 1 "
       "column 76"},
      // A fault inside a list is met before the missing keys around it.
      {R"({"changes":{"files_added":[{"path":1}]}})",
       "err changes.files_added[0].path: invalid type: integer `1`, expected a string at line 1 "
       "column 36"},
      {R"({"root_hash":"r"})", "err missing field `changes` at line 1 column 17"},
      {R"({"root_hash":null,"changes":{}})",
       "err root_hash: invalid type: null, expected a string at line 1 column 17"},
      {R"({"root_hash":"r","changes":null})",
       "err changes: invalid type: null, expected struct RemoteSyncChanges at line 1 column 31"},
  };
  // The reader is the one for the whole response, so faults in nested records are seen with their
  // full path from the root.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(outcome<RemoteSyncDiffResponse>(sync_diff_response_from_json, text), want) << text;
  }
}

TEST(RemoteEvent, Reading) {
  // The payload may be any JSON value, but its key must be there: null is a valid payload, a
  // missing key is not. Inside the payload a repeated key keeps its last value, so "b" ends as 3,
  // and keys are written sorted, whereas the event's own fields follow the record rules. The
  // event_type is not checked against a list, and even an empty one is read. The timestamp is
  // signed: -1 is accepted, and 9223372036854775808, one above the largest i64, is refused.
  const Cases cases = {
      {R"({"event_id":"e1","event_type":"entries_created","timestamp":1784021405123,)"
       R"("payload":{"entries":[{"path":"/a","size":1},{"path":"/b"}]},"user_id":"u"})",
       R"(ok {"event_id":"e1","event_type":"entries_created","timestamp":1784021405123,)"
       R"("payload":{"entries":[{"path":"/a","size":1},{"path":"/b"}]}})"},
      {R"({"event_id":"e","event_type":"","timestamp":-1,"payload":null})",
       R"(ok {"event_id":"e","event_type":"","timestamp":-1,"payload":null})"},
      {R"(["e","anything",0,[1,"x",true,2.5]])",
       R"(ok {"event_id":"e","event_type":"anything","timestamp":0,"payload":[1,"x",true,2.5]})"},
      {R"({"event_id":"e","event_type":"t","timestamp":0,"payload":{"b":1,"a":2,"b":3}})",
       R"(ok {"event_id":"e","event_type":"t","timestamp":0,"payload":{"a":2,"b":3}})"},
      {R"({"event_id":"e","event_type":"t","timestamp":0})",
       "err missing field `payload` at line 1 column 47"},
      {R"({"event_id":"e","event_type":"t"})", "err missing field `timestamp` at line 1 column 33"},
      {R"({"event_id":"e","event_type":"t","timestamp":1.5,"payload":0})",
       "err timestamp: invalid type: floating point `1.5`, expected i64 at line 1 column 48"},
      {R"({"event_id":"e","event_type":"t","timestamp":9223372036854775808,"payload":0})",
       "err timestamp: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
       "column 64"},
      {R"({"event_id":5,"event_type":"t","timestamp":0,"payload":0})",
       "err event_id: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"(["e","t",0])",
       "err invalid length 3, expected struct RemoteEvent with 4 elements at line 1 "
       "column 10"},
      {R"(["e","t",0,null,null])", "err trailing characters at line 1 column 15"},
      {R"({"event_id":"e","event_type":"t","timestamp":0,"payload":1}x)",
       "err trailing characters at line 1 column 60"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(outcome<RemoteEvent>(remote_event_from_json, text), want) << text;
  }
  // Reads a null payload once more to look at the value itself, since the table compares only its
  // written text.
  auto e =
      remote_event_from_json(R"({"event_id":"e","event_type":"t","timestamp":7,"payload":null})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.is_null());
  EXPECT_EQ(e->timestamp, 7);
}

// The examples the header shows, one per record, read as shown.
TEST(ServerRecords, TheDocumentedExamplesRead) {
  // Takes a result of any record type. On failure it returns the error text in place of "ok", so a
  // failed comparison shows the reason.
  auto ok = [](auto result) { return result ? std::string("ok") : result.error().to_string(); };
  EXPECT_EQ(ok(from_json<RemoteEntry>(R"({"name":"docs","entry_type":3})")), "ok");
  EXPECT_EQ(
      ok(directory_listing_from_json(R"({"items":[["docs",3]],"total":1,"limit":100,"offset":0})")),
      "ok");
  EXPECT_EQ(ok(items_wrapper_from_json(R"({"items":[{"name":"a.txt","entry_type":2,"size":5}]})")),
            "ok");
  EXPECT_EQ(ok(blob_config_from_json(
                R"({"hash_algorithm":"blake3","chunk_size":262144,"chunk_hash_prefix":"chunk:"})")),
            "ok");
  EXPECT_EQ(ok(blob_check_response_from_json(R"({"have":["ab12..."],"needed":[]})")), "ok");
  EXPECT_EQ(ok(chunks_response_from_json(R"({"chunks":[{"hash":"ab12...","data":"aGVsbG8="}]})")),
            "ok");
  EXPECT_EQ(ok(sync_diff_response_from_json(
                R"({"root_hash":"9f3c...","changes":{"files_added":[)"
                R"({"path":"/docs/a.md","hash":"77aa...","size":5,)"
                R"("content_type":"text/markdown","chunk_hashes":["ab12..."]}],)"
                R"("files_modified":[],"files_deleted":[{"path":"/docs/old.md"}],)"
                R"("symlinks_added":[{"path":"/docs/l","hash":"0c1d...",)"
                R"("target":"a.md"}],"symlinks_modified":[],"symlinks_deleted":[]}})")),
            "ok");
  EXPECT_EQ(ok(remote_event_from_json(
                R"({"event_id":"e1","event_type":"entries_created",)"
                R"("timestamp":1784021405123,"payload":{"entries":[{"path":"/docs/a.md"}]}})")),
            "ok");
}

TEST(ServerRecords, HostileInput) {
  // Builds arrays one inside the other: a depth of 2 gives [[]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Puts the payload inside one object, which adds one level to whatever depth the payload has.
  auto event = [](const std::string& payload) {
    return R"({"event_id":"e","event_type":"t","timestamp":0,"payload":)" + payload + "}";
  };
  // 127 levels, the event's own braces counting as the first, read; 128 do not.
  auto deep_ok = remote_event_from_json(event(nested(126)));
  // nested(126) plus the event's object makes 127 levels, the deepest input accepted, so this pins
  // the limit from below.
  ASSERT_TRUE(deep_ok) << deep_ok.error().to_string();
  // Writing the value back must give all 126 brackets, which shows that the deepest levels were
  // kept and not cut off.
  EXPECT_EQ(write_json_value(deep_ok->payload), nested(126));
  // The first text is one level over the limit. The second is far over it and must still end in an
  // ordinary error. In the third, an object, a list and an entry already take three levels before
  // the 127 under "x", so a value that is skipped counts towards the depth as well.
  for (const std::string& text :
       {event(nested(127)), event(nested(200000)),
        // Deep nesting under a key the record skips, in a list element.
        R"({"items":[{"name":"a","entry_type":3,"x":)" + nested(127) + "}]}"}) {
    // Whichever record reads it, the fault is met where the depth runs out.
    for (const auto& r :
         {remote_event_from_json(text).error(), directory_listing_from_json(text).error()}) {
      // The depth fault outranks faults of the record: both readers see each text, though its keys
      // suit at most one of them, and neither gets as far as reporting a missing field.
      EXPECT_EQ(r.message, "recursion limit exceeded");
      EXPECT_EQ(r.category, ReadError::Category::kSyntax);
    }
  }
  // Huge numbers: beyond every integer kind, and beyond a double.
  EXPECT_EQ(outcome<BlobConfig>(blob_config_from_json, R"({"hash_algorithm":"b","chunk_size":)" +
                                                           std::string(400, '9') +
                                                           R"(,"chunk_hash_prefix":""})"),
            "err chunk_size: number out of range at line 1 column 435");
  // A payload takes any JSON value, but a number too large for a double is refused rather than
  // turned into infinity.
  EXPECT_EQ(remote_event_from_json(event("1e400")).error().message, "number out of range");
  // A number too small for a double is no error. It rounds to zero and keeps its sign, hence -0.0
  // in the output.
  EXPECT_EQ(outcome<RemoteEvent>(remote_event_from_json, event("-1e-400")),
            R"(ok {"event_id":"e","event_type":"t","timestamp":0,"payload":-0.0})");
  // A field given twice deep inside nested records.
  EXPECT_EQ(
      outcome<RemoteSyncDiffResponse>(
          sync_diff_response_from_json,
          R"({"root_hash":"r","changes":{"files_added":[],"files_modified":[{"path":"/a",)"
          R"("hash":"h","size":1,"content_type":null,"content_type":"x","chunk_hashes":[]}]}})"),
      "err changes.files_modified[0]: duplicate field `content_type` at line 1 column 130");
  // Text that is not UTF-8, cut short, or not JSON: faults of the text.
  for (std::string_view bad :
       {"{\"name\":\"\xff\",\"entry_type\":3}", "{\"name\":\"a\",\"entry_type\":3", "{\"items\":[",
        "", "nul", "{\"name\":'a'}"}) {
    // The text cut off after "entry_type":3 already holds both required fields, yet it is refused
    // because the object never closes. In the text with "items" the key is unknown to this record,
    // and skipping its value runs into the end of the input.
    auto r = from_json<RemoteEntry>(bad);
    ASSERT_FALSE(r) << bad;
    // is_data separates a well-formed value that does not fit the record from text that is broken,
    // and these inputs must be on the broken side.
    EXPECT_FALSE(r.error().is_data()) << bad << ": " << r.error().to_string();
    // The wrapper reader has to refuse the same inputs, so the result does not depend on which
    // record was asked for.
    EXPECT_FALSE(items_wrapper_from_json(bad)) << bad;
  }
}

TEST(ServerRecords, WrittenAndReadBackEqualsItself) {
  // Sets fields by position, with target left empty among filled neighbours, so that a mix of null
  // and text has to survive.
  RemoteEntry full{"f", 2, 5, -1, 9, "text/plain", "/d/f", "ab", std::nullopt, "rw"};
  // Sets just the two required fields. The others keep their defaults and have to come back as
  // those defaults.
  RemoteEntry dir;
  dir.name = "docs";
  dir.entry_type = kRemoteEntryDirectory;
  // The limit is absent while the offset is 0. The two must stay distinct: one is written as null,
  // the other as a number.
  const DirectoryListingResponse listing{{full, dir}, 2, std::nullopt, 0};
  const BlobConfig config{"blake3", 262144, "chunk:"};
  const BlobCheckResponse check{{"ab"}, {"cd", "ef"}};
  const ChunksResponse chunks{{{"ab", "aGk="}, {"cd", ""}}};
  RemoteSyncDiffResponse diff;
  diff.root_hash = "9f3c";
  // In the second entry the first {} is an absent content_type and the last an empty list of
  // hashes, so both empty forms are covered.
  diff.changes.files_added = {{"/a", "h", 1, "text/plain", {"c1"}}, {"/b", "h", 0, {}, {}}};
  // The lists not assigned here stay empty. They must still be written, because the reader refuses
  // changes with a list missing.
  diff.changes.files_deleted = {{"/gone"}};
  diff.changes.symlinks_modified = {{"/l", "s", "../t"}};
  // The null payload is a placeholder that the next statement replaces.
  RemoteEvent event{"e", "entries_deleted", -3, nullptr};
  // The numbers are the largest u64, the smallest i64, a fraction and a large double. No single
  // numeric type holds them all exactly, so an equal result shows that each kind is kept through
  // writing and reading.
  event.payload = JsonValue::parse(
      R"({"entries":[{"path":"/a"}],"n":[18446744073709551615,-9223372036854775808,0.1,1e300]})");

  // Compares records rather than text, which catches a field that is written but not read back.
  EXPECT_EQ(*directory_listing_from_json(to_json(listing)), listing);
  EXPECT_EQ(items_wrapper_from_json(to_json(ItemsWrapper{listing.items}))->items, listing.items);
  EXPECT_EQ(*blob_config_from_json(to_json(config)), config);
  EXPECT_EQ(*blob_check_response_from_json(to_json(check)), check);
  EXPECT_EQ(*chunks_response_from_json(to_json(chunks)), chunks);
  EXPECT_EQ(*sync_diff_response_from_json(to_json(diff)), diff);
  // The pretty style must not change the meaning: its output reads back to the same record as the
  // compact one.
  EXPECT_EQ(*sync_diff_response_from_json(to_json(diff, JsonStyle::kPretty)), diff);
  EXPECT_EQ(*remote_event_from_json(to_json(event)), event);
}

}  // namespace
}  // namespace fenndb::records
