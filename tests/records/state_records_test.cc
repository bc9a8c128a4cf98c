/*
 * Pins down how the sync state documents are read from JSON and written back, mostly as tables of
 * input text and expected outcome. A row compares either the accepted record, written out again,
 * or the refusal with its path, line and column. The bucket tests also hold the fast reader of
 * plain texts against the general reader. Writing is checked in two forms: to_json keeps the
 * declared field order, while the value form sorts the keys. The last tests cover nesting depth,
 * damaged text and random records.
 */
#include "records/state_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

// Folds success and failure into one comparable string, so a table row needs no branch. An
// accepted record is written again with to_json, so the expected text shows its normal form:
// unknown keys are gone and array input has become an object.
template <class T, class Reader>
std::string state_outcome(Reader read, std::string_view text) {
  auto r = read(text);
  return r ? "ok " + to_json(*r) : "err " + r.error().to_string();
}

using Cases = std::pair<std::string, std::string>[];

// Compact and in the writer's field order, so an accepted read gives back exactly this text.
// Expected error columns depend on it: the status value starts at column 99 and the whole text has
// 138 characters.
constexpr std::string_view kMeta =
    R"({"path":"docs/readme.md","content_hash":"77aa","size":5,"modified_at":1784021400000,)"
    R"("sync_status":"synced","last_synced_at":1784021405123})";

// kMeta with its status text replaced.
std::string meta_with_status(std::string_view status_json) {
  std::string m(kMeta);
  // The search includes both quotes, so it finds the status value and passes over last_synced_at.
  // The replacement goes in as raw JSON: it may be a map, a number or null, and a text has to
  // bring its own quotes.
  m.replace(m.find("\"synced\""), 8, status_json);
  return m;
}

// A record reads from an object with its keys in any order, or from an array of its values in
// field order. The status may be a plain text or a map with that one key and null; both are
// written as the plain text.
TEST(FileSyncMeta, Reading) {
  const std::string synced = "ok " + std::string(kMeta);
  const std::string expected_statuses =
      "expected one of `synced`, `pending_push`, `pending_pull`, `error`";
  // The status value starts at column 99, so the eight characters of "Synced" end at 106, and a
  // space inside the quotes makes that 107. With two keys in the status map, the fault is placed
  // at the end of the second key, 120. A missing field is noticed at the closing brace, a
  // duplicate one at the end of its second name. If several are missing, the first in field order
  // is named: the row without path and size reports path.
  const Cases cases = {
      {std::string(kMeta), synced},
      {R"(["docs/readme.md","77aa",5,1784021400000,"synced",1784021405123])", synced},
      {R"({"last_synced_at":1784021405123,"sync_status":"synced","modified_at":1784021400000,)"
       R"("size":5,"content_hash":"77aa","path":"docs/readme.md","legacy":{"a":[1]}})",
       synced},
      {meta_with_status(R"("pending_push")"), "ok " + meta_with_status(R"("pending_push")")},
      {meta_with_status(R"({"pending_pull":null})"), "ok " + meta_with_status(R"("pending_pull")")},
      {meta_with_status(R"("error")"), "ok " + meta_with_status(R"("error")")},
      {R"({"path":"p","content_hash":"h","size":0,"modified_at":-1,"sync_status":"synced",)"
       R"("last_synced_at":-9223372036854775808})",
       R"(ok {"path":"p","content_hash":"h","size":0,"modified_at":-1,"sync_status":"synced",)"
       R"("last_synced_at":-9223372036854775808})"},
      // Refused.
      {meta_with_status(R"("Synced")"),
       "err sync_status: unknown variant `Synced`, " + expected_statuses + " at line 1 column 106"},
      {meta_with_status(R"(" synced")"), "err sync_status: unknown variant ` synced`, " +
                                             expected_statuses + " at line 1 column 107"},
      {meta_with_status(R"({"pending_pull":true})"),
       "err sync_status: invalid type: boolean `true`, expected unit variant at line 1 column 118"},
      {meta_with_status(R"({"synced":null,"error":null})"),
       "err sync_status: invalid value: map, expected map with a single key at line 1 column 120"},
      {R"({"path":"p","content_hash":"h","size":0,"modified_at":0,"sync_status":"synced"})",
       "err missing field `last_synced_at` at line 1 column 79"},
      {R"({"content_hash":"h","modified_at":0,"sync_status":"synced","last_synced_at":0})",
       "err missing field `path` at line 1 column 78"},
      {R"({"path":"p","content_hash":null,"size":0,"modified_at":0,"sync_status":"synced",)"
       R"("last_synced_at":0})",
       "err content_hash: invalid type: null, expected a string at line 1 column 31"},
      {R"({"path":"p","content_hash":"h","size":-1,"modified_at":0,"sync_status":"synced",)"
       R"("last_synced_at":0})",
       "err size: invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {R"({"path":"p","content_hash":"h","size":0,"modified_at":1.5,"sync_status":"synced",)"
       R"("last_synced_at":0})",
       "err modified_at: invalid type: floating point `1.5`, expected i64 at line 1 column 57"},
      {R"({"path":"p","content_hash":"h","size":0,"modified_at":1e3,"sync_status":"synced",)"
       R"("last_synced_at":0})",
       "err modified_at: invalid type: floating point `1e3`, expected i64 at line 1 column 57"},
      {R"({"path":"p","path":"p"})", "err duplicate field `path` at line 1 column 18"},
      {R"(["p","h",0,0,"synced"])",
       "err invalid length 5, expected struct FileSyncMeta with 6 elements at line 1 column 21"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(state_outcome<FileSyncMeta>(file_sync_meta_from_json, text), want) << text;
  }
  // A status that is no text nor map is a fault of the text itself.
  for (std::string_view status : {"1", "null", "true", R"(["synced"])"}) {
    auto r = file_sync_meta_from_json(meta_with_status(status));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message, "expected value") << status;
  }
}

// The version is required and must fit in eight bits, so 255 is read and 256 refused. Items may be
// left out, which gives an empty map, but null or an array in their place is an error.
TEST(FileMetaBucket, Reading) {
  const std::string item = std::string(kMeta);
  // Inside items the keys are data and a repeated one takes the later record, while a second $v,
  // or a second path inside a record, is refused. The column of the row with the bad second item
  // adds up as 21 characters before the first record, 138 for that record, 5 for the second key
  // with its comma and colon, and 106 up to the end of the bad status: 270.
  const Cases cases = {
      {R"({"$v":1})", R"(ok {"$v":1,"items":{}})"},
      {R"({"$v":0,"items":{}})", R"(ok {"$v":0,"items":{}})"},
      {R"({"$v":255,"items":{},"note":"x"})", R"(ok {"$v":255,"items":{}})"},
      {R"([1])", R"(ok {"$v":1,"items":{}})"},
      {"[1,{\"h\":" + item + "}]", "ok {\"$v\":1,\"items\":{\"h\":" + item + "}}"},
      // A key given twice inside items: the later record.
      {R"({"$v":1,"items":{"h":)" + meta_with_status(R"("error")") + ",\"h\":" + item + "}}",
       "ok {\"$v\":1,\"items\":{\"h\":" + item + "}}"},
      // Refused.
      {R"({"items":{}})", "err missing field `$v` at line 1 column 12"},
      {R"({"$v":256})", "err $v: invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"$v":-1})", "err $v: invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"$v":"1"})", "err $v: invalid type: string \"1\", expected u8 at line 1 column 9"},
      {R"({"$v":1,"$v":1})", "err duplicate field `$v` at line 1 column 12"},
      {R"({"$v":1,"items":null})",
       "err items: invalid type: null, expected a map at line 1 column 20"},
      {R"({"$v":1,"items":[]})",
       "err items: invalid type: sequence, expected a map at line 1 column 17"},
      {R"([])",
       "err invalid length 0, expected struct FileMetaBucket with 2 elements at line 1 column 1"},
      {R"([1,{},2])", "err trailing characters at line 1 column 5"},
      // One bad item makes the whole bucket unreadable.
      {R"({"$v":1,"items":{"a":)" + item + R"(,"b":)" + meta_with_status(R"("Synced")") + "}}",
       "err items.b.sync_status: unknown variant `Synced`, expected one of `synced`, "
       "`pending_push`, `pending_pull`, `error` at line 1 column 270"},
      {R"({"$v":1,"items":{"a":{"path":"p","path":"p"}}})",
       "err items.a: duplicate field `path` at line 1 column 39"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(state_outcome<FileMetaBucket>(file_meta_bucket_from_json, text), want) << text;
  }
}

// The value form sorts the keys at each level, so content_hash comes first in a record and path
// stands in the middle, unlike in to_json. Item keys go by byte value, which puts A before a,
// whatever the order of insertion.
TEST(FileMetaBucket, WrittenAsAValueInSortedKeyOrder) {
  FileMetaBucket bucket;
  for (std::string_view key : {"b", "a", "A"}) {
    bucket.items[std::string(key)] = {std::string(key), "77aa", 5, -2, SyncStatus::kPendingPush, 9};
  }
  const std::string item = R"({"content_hash":"77aa","last_synced_at":9,"modified_at":-2,"path":")";
  const std::string tail = R"(","size":5,"sync_status":"pending_push"})";
  EXPECT_EQ(write_json_value(file_meta_bucket_to_value(bucket)),
            R"({"$v":1,"items":{"A":)" + item + "A" + tail + R"(,"a":)" + item + "a" + tail +
                R"(,"b":)" + item + "b" + tail + "}}");
  EXPECT_EQ(write_json_value(file_meta_bucket_to_value(FileMetaBucket{})),
            R"({"$v":1,"items":{}})");
  EXPECT_EQ(write_json_value(file_sync_meta_to_value(bucket.items.at("a"))), item + "a" + tail);
  EXPECT_EQ(write_json_value(file_meta_manifest_to_value(FileMetaManifest{})),
            R"({"$v":1,"bucket_prefix_hex_chars":3})");
  // The stored document (a value written pretty) reads back as the bucket.
  auto back = file_meta_bucket_from_json(
      write_json_value(file_meta_bucket_to_value(bucket), JsonStyle::kPretty));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bucket);
}

// The fast reader of the writers' plain form gives what the general reader
// gives, and leaves every other form to it.
TEST(FileMetaBucket, ThePlainFormReadsAsTheGeneralReaderReadsIt) {
  FileMetaBucket bucket{1, {}};
  const FileSyncMeta limits{"dir/ü n.txt", "77aa", UINT64_MAX, INT64_MIN, SyncStatus::kPendingPull, INT64_MAX};
  bucket.items["k1"] = limits;
  bucket.items["k2"] = {"p", "h", 0, -1, SyncStatus::kError, 0};
  bucket.items["k3"] = {"", "", 7, 0, SyncStatus::kSynced, 9};
  bucket.items["k4"] = {"a b/€", "00", 1, 1, SyncStatus::kPendingPush, -5};
  const std::string item = std::string(kMeta);
  struct Case {
    std::string text;
    // Says whether the fast reader must take the text. False means that it declines, not that the
    // text is bad: {"$v":1} is a valid bucket left to the general reader, while a $v of 256 is
    // refused by both. The plain rows cover compact and pretty layout, sorted and declared field
    // order, and items standing before $v.
    bool plain;
  } cases[] = {
      {write_json_value(file_meta_bucket_to_value(bucket)), true},
      {write_json_value(file_meta_bucket_to_value(bucket), JsonStyle::kPretty), true},
      {to_json(bucket), true},
      {to_json(bucket, JsonStyle::kPretty), true},
      {" {\"items\" : {} ,\"$v\":0}\n", true},
      // Left to the general reader.
      {R"({"$v":1})", false},
      {R"([1])", false},
      {R"({"$v":1,"items":{},"note":"x"})", false},
      {R"({"$v":1,"items":{"h":)" + meta_with_status(R"("error")") + ",\"h\":" + item + "}}", false},
      {R"({"$v":1,"items":{"h":)" + meta_with_status(R"({"pending_pull":null})") + "}}", false},
      {R"({"$v":1,"items":{"h":)" + meta_with_status(R"("Synced")") + "}}", false},
      {R"({"$v":1,"items":{"h\u0041":)" + item + "}}", false},
      {R"({"$v":1,"items":{"h":{"path":"a\"b","content_hash":"","size":1,"modified_at":0,"sync_status":"synced","last_synced_at":0}}})", false},
      {R"({"$v":1,"items":{"h":{"path":"p","content_hash":"","size":1.0,"modified_at":0,"sync_status":"synced","last_synced_at":0}}})", false},
      {R"({"$v":1,"items":{"h":{"path":"p","content_hash":"","size":1,"modified_at":-0,"sync_status":"synced","last_synced_at":0}}})", false},
      {R"({"$v":1,"items":{"h":{"path":"p","content_hash":"","size":18446744073709551616,"modified_at":0,"sync_status":"synced","last_synced_at":0}}})", false},
      {R"({"$v":1,"items":{"h":{"path":"p","content_hash":"","size":1,"modified_at":9223372036854775808,"sync_status":"synced","last_synced_at":0}}})", false},
      {R"({"$v":1,"items":{"h":{"path":"p","content_hash":"","size":1,"modified_at":0,"sync_status":"synced"}}})", false},
      {R"({"$v":1,"items":{"h":{"path":"p","path":"p","content_hash":"","size":1,"modified_at":0,"sync_status":"synced","last_synced_at":0}}})", false},
      {"{\"$v\":1,\"items\":{\"h\":{\"path\":\"\xff\",\"content_hash\":\"\",\"size\":1,\"modified_at\":0,\"sync_status\":\"synced\",\"last_synced_at\":0}}}", false},
      {R"({"$v":256,"items":{}})", false},
      {R"({"$v":1,"items":{}} x)", false},
      {R"({"$v":1,"items":{})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = plain_file_meta_bucket_from_json(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    // The general reader, called directly, is the reference. A text that the fast reader takes
    // must be accepted here too and give the same bucket.
    auto general = from_json<FileMetaBucket>(c.text);
    if (plain) {
      ASSERT_TRUE(general);
      EXPECT_EQ(*plain, *general);
    }
    // file_meta_bucket_from_json must match the reference in every row, down to the path and
    // column of an error, whether or not the fast reader could take the text.
    EXPECT_EQ(state_outcome<FileMetaBucket>(file_meta_bucket_from_json, c.text),
              general ? "ok " + to_json(*general) : "err " + general.error().to_string());
    // The records alone, appended after what the list held; nothing of a
    // text left to the general reader.
    std::vector<FileSyncMeta> appended{limits};
    // The list starts with one record, to show that appending keeps what is there. A declined text
    // must leave it unchanged even when a record was complete before the obstacle: in the row with
    // h given twice, the first record stands whole before the second key is reached.
    EXPECT_EQ(append_plain_bucket_records(c.text, appended), c.plain);
    std::vector<FileSyncMeta> expected{limits};
    if (plain) {
      for (const auto& [unused_key, m] : plain->items) expected.push_back(m);
    }
    EXPECT_EQ(appended, expected);
  }
  EXPECT_EQ(*plain_file_meta_bucket_from_json(to_json(bucket)), bucket);
}

// This form is a bare map from path to record, without a version. An empty object is a valid
// index, a repeated path takes the later record, and an array is refused by type, although single
// records may be arrays. Error paths begin with the map key, as in the row for x.
TEST(FilesIndex, TheOlderOneDocumentIndex) {
  const std::string item = std::string(kMeta);
  const Cases cases = {
      {"{}", "ok {}"},
      {R"({"docs/readme.md":)" + meta_with_status(R"("error")") + R"(,"docs/readme.md":)" + item +
           "}",
       R"(ok {"docs/readme.md":)" + item + "}"},
      {"[]", "err invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"x":{"path":"x"}})", "err x: missing field `content_hash` at line 1 column 17"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(state_outcome<FileMetaMap>(files_index_from_json, text), want) << text;
  }
  // Inserted with b first, to show that paths are written in ascending order. The fields inside a
  // record keep their declared order, unlike in the value form.
  FileMetaMap index;
  index["b"] = {"b", "h", 1, 2, SyncStatus::kSynced, 3};
  index["a"] = {"a", "h", 0, 0, SyncStatus::kError, 0};
  const std::string text = files_index_to_json(index);
  EXPECT_EQ(text,
            "{\n"
            "  \"a\": {\n"
            "    \"path\": \"a\",\n"
            "    \"content_hash\": \"h\",\n"
            "    \"size\": 0,\n"
            "    \"modified_at\": 0,\n"
            "    \"sync_status\": \"error\",\n"
            "    \"last_synced_at\": 0\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"path\": \"b\",\n"
            "    \"content_hash\": \"h\",\n"
            "    \"size\": 1,\n"
            "    \"modified_at\": 2,\n"
            "    \"sync_status\": \"synced\",\n"
            "    \"last_synced_at\": 3\n"
            "  }\n"
            "}");
  EXPECT_EQ(*files_index_from_json(text), index);
  EXPECT_EQ(files_index_to_json({}), "{}");
}

// Both records read from an object or an array and are written in the pretty layout. Times may be
// negative, but a document without its time is refused.
TEST(SyncCheckpointAndMigration, ReadingAndPrettyDocuments) {
  const Cases checkpoints = {
      {R"({"relationship_id":"r1","remote_root_hash":"9f3c","last_sync_at":0})",
       R"(ok {"relationship_id":"r1","remote_root_hash":"9f3c","last_sync_at":0})"},
      {R"(["r1","9f3c",-7])",
       R"(ok {"relationship_id":"r1","remote_root_hash":"9f3c","last_sync_at":-7})"},
      {R"({"relationship_id":"r1","remote_root_hash":"9f3c"})",
       "err missing field `last_sync_at` at line 1 column 50"},
      {R"(["r1","9f3c"])",
       "err invalid length 2, expected struct SyncCheckpoint with 3 elements at line 1 column 12"},
  };
  for (const auto& [text, want] : checkpoints) {
    EXPECT_EQ(state_outcome<SyncCheckpoint>(sync_checkpoint_from_json, text), want) << text;
  }
  // In a raw literal the two backslashes are two characters, the JSON escape for one. The reader
  // turns them into a single backslash and the writer escapes it again, so the text comes back
  // unchanged.
  const std::string migration_json =
      R"({"relationship_id":"r1","old_remote_path":"/a","new_remote_path":"/b",)"
      R"("old_local_path":"C:\\a","new_local_path":"C:\\b","created_at":0})";
  const Cases migrations = {
      {migration_json, "ok " + migration_json},
      {R"(["r1","/a","/b","C:\\a","C:\\b",0])", "ok " + migration_json},
      {R"({"relationship_id":"r1","old_remote_path":"/a","new_remote_path":"/b",)"
       R"("old_local_path":"C:\\a","new_local_path":"C:\\b"})",
       "err missing field `created_at` at line 1 column 120"},
      {R"({"created_at":0})", "err missing field `relationship_id` at line 1 column 16"},
  };
  for (const auto& [text, want] : migrations) {
    EXPECT_EQ(state_outcome<SyncPathMigration>(sync_path_migration_from_json, text), want) << text;
  }

  const SyncCheckpoint cp{"r1", "9f3c", 1784021405123};
  EXPECT_EQ(sync_checkpoint_to_json(cp),
            "{\n  \"relationship_id\": \"r1\",\n  \"remote_root_hash\": \"9f3c\",\n"
            "  \"last_sync_at\": 1784021405123\n}");
  // This literal isn't raw: the old local path holds one backslash in memory, two in the JSON
  // text, and the expected literal needs four to spell those.
  const SyncPathMigration m{"r1", "/a", "/b", "C:\\a", "/home/b", -1};
  EXPECT_EQ(sync_path_migration_to_json(m),
            "{\n  \"relationship_id\": \"r1\",\n  \"old_remote_path\": \"/a\",\n"
            "  \"new_remote_path\": \"/b\",\n  \"old_local_path\": \"C:\\\\a\",\n"
            "  \"new_local_path\": \"/home/b\",\n  \"created_at\": -1\n}");
  EXPECT_EQ(*sync_checkpoint_from_json(sync_checkpoint_to_json(cp)), cp);
  EXPECT_EQ(*sync_path_migration_from_json(sync_path_migration_to_json(m)), m);
}

// The id is kept as any text, with no check that it looks like a UUID. The output puts id before
// name whatever the input order, and a document that is neither object nor array is refused by
// type.
TEST(ClientIdentity, ReadingAndTheFourLineDocument) {
  const Cases cases = {
      {R"({"id":"6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f","name":"laptop"})",
       R"(ok {"id":"6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f","name":"laptop"})"},
      {R"({"name":"laptop","id":"not a uuid","installed":"2024"})",
       R"(ok {"id":"not a uuid","name":"laptop"})"},
      {R"(["i","n"])", R"(ok {"id":"i","name":"n"})"},
      {R"({"id":"i"})", "err missing field `name` at line 1 column 10"},
      {R"({"id":"i","name":7})",
       "err name: invalid type: integer `7`, expected a string at line 1 column 18"},
      {R"({"id":"i","id":"j","name":"n"})", "err duplicate field `id` at line 1 column 14"},
      {R"(["i"])",
       "err invalid length 1, expected struct ClientIdentity with 2 elements at line 1 column 4"},
      {R"("i")",
       "err invalid type: string \"i\", expected struct ClientIdentity at line 1 column 3"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(state_outcome<ClientIdentity>(client_identity_from_json, text), want) << text;
  }
  const ClientIdentity id{"6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f", "laptop \"one\""};
  EXPECT_EQ(client_identity_to_json(id),
            "{\n  \"id\": \"6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f\",\n"
            "  \"name\": \"laptop \\\"one\\\"\"\n}");
  EXPECT_EQ(*client_identity_from_json(client_identity_to_json(id)), id);
}

TEST(StateRecords, HostileInput) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Depth counts from the document's own braces: a skipped key inside an
  // item sits at level 4.
  const std::string deep_item = R"({"$v":1,"items":{"h":{"x":)";
  // The bucket, items and the record take three levels, so 124 nested arrays reach level 127 and
  // are read, while 125 reach 128 and are refused, even though the value of x is skipped. Leaving
  // off the first character of kMeta removes its opening brace: its fields continue the record
  // already open, and its closing brace ends that record.
  EXPECT_TRUE(file_meta_bucket_from_json(deep_item + nested(124) + "," +
                                         std::string(kMeta).substr(1) + "}}"));
  auto too_deep = file_meta_bucket_from_json(deep_item + nested(125) + "}}}");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().category, ReadError::Category::kSyntax);
  // Huge numbers.
  EXPECT_EQ(file_meta_bucket_from_json(R"({"$v":1)" + std::string(500, '0') + "}").error().message,
            "number out of range");
  // The number above, a 1 with 500 zeros, is beyond the range of a double and fails before its
  // field matters. Twenty nines exceed even an unsigned 64-bit integer, yet are reported as an
  // integer that doesn't fit the field. The column is 9 characters before the number plus its 20
  // digits: 29.
  EXPECT_EQ(state_outcome<SyncCheckpoint>(sync_checkpoint_from_json, R"(["r","h",99999999999999999999])"),
            "err [2]: invalid value: integer `99999999999999999999`, expected i64 at line 1 "
            "column 29");
  // A field given twice in a record nested two levels down.
  EXPECT_EQ(state_outcome<FileMetaBucket>(file_meta_bucket_from_json,
                                    R"({"$v":1,"items":{"a":{"size":1,"size":1}}})"),
            "err items.a: duplicate field `size` at line 1 column 37");
  // Not UTF-8, cut short: faults of the text.
  for (std::string_view bad : {"{\"id\":\"\xc3\x28\",\"name\":\"n\"}",
                               "{\"id\":\"i\",\"name\":\"n\"", "{\"id\":\"i\",\"name\":\"n\"}}"}) {
    // In the first text 0xC3 opens a two-byte character that the next byte can't continue; the
    // second lacks its closing brace, and the third has one too many.
    auto r = client_identity_from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().is_data()) << bad << ": " << r.error().to_string();
  }
}

// The file record and the bucket go through both written forms, so reading must not depend on
// field order. Version 0 shows that the stored number is kept instead of the default 1.
TEST(StateRecords, WrittenAndReadBackEqualsItself) {
  const FileSyncMeta meta{"dir/ü n.txt", "77aa", UINT64_MAX, INT64_MIN, SyncStatus::kPendingPull,
                          INT64_MAX};
  EXPECT_EQ(*file_sync_meta_from_json(to_json(meta)), meta);
  EXPECT_EQ(*file_sync_meta_from_json(write_json_value(file_sync_meta_to_value(meta))), meta);
  FileMetaBucket bucket{0, {{"k", meta}}};
  EXPECT_EQ(*file_meta_bucket_from_json(to_json(bucket)), bucket);
  EXPECT_EQ(*file_meta_bucket_from_json(write_json_value(file_meta_bucket_to_value(bucket))),
            bucket);
  const ClientIdentity id{"", ""};
  EXPECT_EQ(*client_identity_from_json(client_identity_to_json(id)), id);
}

// The record's text written straight from its fields is byte for byte the
// JSON writer's text of its value: random records with texts of every kind
// (quotes, escapes, control bytes, DEL, UTF-8) and integers at their limits.
// A text the writer refuses (not UTF-8) gives none.
TEST(StateRecords, CompactTextOfARecordIsTheWritersText) {
  static const std::string kTexts[] = {"",
                                       "docs/readme.md",
                                       "quote\"back\\slash",
                                       "tab\tline\nfeed\r\b\f\x01\x1f",
                                       "del\x7f",
                                       "ünï € 𝄞",
                                       "/sync/files-v2/x.json",
                                       "77aa0bff"};
  static const uint64_t kSizes[] = {0, 1, 5, 999999999999, UINT64_MAX};
  static const int64_t kTimes[] = {0, -1, 1784021405123, INT64_MIN, INT64_MAX};
  static const SyncStatus kStatuses[] = {SyncStatus::kSynced, SyncStatus::kPendingPush,
                                         SyncStatus::kPendingPull, SyncStatus::kError};
  // The fixed seed and the plain remainder, in place of a library distribution, give the same
  // records on every platform. Braces evaluate their parts from left to right, so the draws for a
  // record also keep their order.
  std::mt19937_64 rng(20261216);
  const auto pick = [&](const auto& table) {
    return table[rng() % std::size(table)];
  };
  const auto text = [&] {
    std::string t = pick(kTexts);
    // The table's texts are complete UTF-8, so an added byte of 128 or more always makes the text
    // invalid, and a lower one keeps it valid. That spoils one text in eight (1/4 times 1/2), and
    // with two texts in a record about 23 percent of the records get refused.
    if (rng() % 4 == 0) t += static_cast<char>(rng() % 256);  // any byte, invalid UTF-8 too
    return t;
  };
  int refused = 0;
  for (int i = 0; i < 5000; ++i) {
    const FileSyncMeta meta{text(), text(), pick(kSizes), pick(kTimes), pick(kStatuses),
                            pick(kTimes)};
    std::optional<std::string> want;
    try {
      // dump() throws on text that isn't UTF-8, which leaves want empty. The comparison below then
      // asks the direct writer for an empty result too, so both must agree on what is refused.
      want = file_sync_meta_to_value(meta).dump();
    } catch (const nlohmann::json::exception&) {
      ++refused;
    }
    EXPECT_EQ(file_sync_meta_compact_text(meta), want) << meta.path << " / " << meta.content_hash;
  }
  EXPECT_GT(refused, 0);  // the table above reaches the refusing case
}

}  // namespace
}  // namespace fenndb::records
