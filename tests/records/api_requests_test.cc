/*
 * Pins how request bodies are read into their records, and the exact status and text a client gets
 * when a body is refused. Each table pairs a body with one outcome string; expect_cases runs it
 * through request_outcome, which reads the body and writes the accepted record back as JSON.
 * Refusals split in two, built by unfit and not_json: 422 for a body that does not fit the record
 * and 400 for one that fails as JSON. The last test goes the other way, from a record to JSON and
 * back.
 */
#include "records/api_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "records/json_form.h"
#include "records/request_input.h"

namespace fenndb::records {
namespace {

// The body is only a view, so the text behind it must outlive the table. Literals do; composed
// bodies need a named string.
struct Case {
  std::string_view body;
  std::string outcome;  // "ok {record as JSON}" or "{status} {refusal text}"
};

// The content type is fixed, so the outcome depends on the body alone. Defaults show up in the
// written record: an optional key that was left out appears as null.
template <class T>
std::string request_outcome(std::string_view body) {
  auto r = read_request_body<T>("application/json", body);
  if (!r) return std::to_string(r.error().status) + " " + r.error().text;
  return "ok " + to_json(*r);
}

// T appears in no argument, so the caller has to name it. The span takes tables of any length, and
// a failure prints the body that caused it.
template <class T>
void expect_cases(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(request_outcome<T>(c.body), c.outcome) << c.body;
}

// The wording for well-formed JSON that does not fit the record: a missing or duplicate field, a
// wrong type, an unknown variant.
std::string unfit(std::string_view why) {
  return "422 Failed to deserialize the JSON body into the target type: " + std::string(why);
}
// The wording for syntax errors. A few values that are valid JSON also land here, such as a number
// or null where an enum is expected.
std::string not_json(std::string_view why) {
  return "400 Failed to parse the request body as JSON: " + std::string(why);
}

TEST(ConnectionRequests, Create) {
  // Expected for both the object and the array form. share_base_url is left out of the object and
  // null in the array, and ends as null either way.
  const std::string full = R"(ok {"name":"Office","url":"fenn.example.com/","auth_type":"api_key",)"
                           R"("api_key":"k1","share_base_url":null})";
  // The object form may leave out the optional keys, but the array form needs all five elements,
  // so three are refused. An enum is also accepted as a map with one key and a null value:
  // {"none":null} reads as "none". Given as 0 or null it is a 400, not a 422. Unknown keys such as
  // colour are skipped with all they contain.
  const Case cases[] = {
      {R"({"name":"Office","url":"fenn.example.com/","auth_type":"api_key","api_key":"k1"})", full},
      {R"(["Office","fenn.example.com/","api_key","k1",null])", full},
      {R"({"name":"n","url":"u","auth_type":"none","colour":{"a":[1,[2]]}})",
       R"(ok {"name":"n","url":"u","auth_type":"none","api_key":null,"share_base_url":null})"},
      // The mask is no special text: no answer carries it.
      {R"({"name":"n","url":"u","auth_type":"api_key","api_key":"********"})",
       R"(ok {"name":"n","url":"u","auth_type":"api_key","api_key":"********","share_base_url":null})"},
      {R"({"name":"n","url":"u"})", unfit("missing field `auth_type` at line 1 column 22")},
      {R"({"name":"n","url":"u","auth_type":"API_KEY"})",
       unfit("auth_type: unknown variant `API_KEY`, expected `api_key` or `none` at line 1 "
             "column 43")},
      {R"({"name":"n","url":"u","auth_type":{"none":null}})",
       R"(ok {"name":"n","url":"u","auth_type":"none","api_key":null,"share_base_url":null})"},
      {R"({"name":"n","url":"u","auth_type":0})",
       not_json("auth_type: expected value at line 1 column 35")},
      {R"({"name":"n","url":"u","auth_type":null})",
       not_json("auth_type: expected value at line 1 column 38")},
      {R"(["n","u","none"])",
       unfit("invalid length 3, expected struct CreateConnectionRequest with 5 elements at line 1 "
             "column 15")},
      {R"({"name":"n","url":7,"auth_type":"none"})",
       unfit("url: invalid type: integer `7`, expected a string at line 1 column 19")},
  };
  expect_cases<CreateConnectionRequest>(cases);
}

TEST(ConnectionRequests, UpdateTellsMissingFromNull) {
  // Written back, a tri-state key that was not given is left out; null stays.
  const Case cases[] = {
      {R"({})", R"(ok {"name":null,"url":null,"auth_type":null})"},
      {R"({"name":null,"url":null,"auth_type":null})",
       R"(ok {"name":null,"url":null,"auth_type":null})"},
      {R"({"api_key":null})", R"(ok {"name":null,"url":null,"auth_type":null,"api_key":null})"},
      {R"({"api_key":""})", R"(ok {"name":null,"url":null,"auth_type":null,"api_key":""})"},
      {R"({"auth_type":"api_key","api_key":"********"})",
       R"(ok {"name":null,"url":null,"auth_type":"api_key","api_key":"********"})"},
      {R"({"share_base_url":null,"name":""})",
       R"(ok {"name":"","url":null,"auth_type":null,"share_base_url":null})"},
      // The array form may end before the two tri-state keys only.
      {R"(["n",null,"none"])", R"(ok {"name":"n","url":null,"auth_type":"none"})"},
      {R"([null,null,null,null])",
       R"(ok {"name":null,"url":null,"auth_type":null,"api_key":null})"},
      {R"([null,null,null,"k","s"])",
       R"(ok {"name":null,"url":null,"auth_type":null,"api_key":"k","share_base_url":"s"})"},
      {R"(["n","u"])",
       unfit("invalid length 2, expected struct UpdateConnectionRequest with 5 elements at line 1 "
             "column 8")},
      {R"([null,null,null,null,null,null])", not_json("trailing characters at line 1 column 25")},
      {R"({"api_key":5})",
       unfit("api_key: invalid type: integer `5`, expected a string at line 1 column 12")},
      {R"({"share_base_url":"x","share_base_url":"x"})",
       unfit("duplicate field `share_base_url` at line 1 column 38")},
      {R"({"auth_type":"None"})",
       unfit(
           "auth_type: unknown variant `None`, expected `api_key` or `none` at line 1 column 19")},
  };
  // An array that is too long is refused where its last wanted element ends: with six nulls for
  // five fields that is column 25, the end of the fifth null. One that is too short is refused
  // just before its closing bracket, at column 8 for ["n","u"].
  expect_cases<UpdateConnectionRequest>(cases);

  // The table sees the two states only through the written JSON; here the record itself is
  // compared. A null key gives null(), and a key that is absent gives not_given().
  auto r = read_request_body<UpdateConnectionRequest>("application/json", R"({"api_key":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->api_key, TriState<std::string>::null());
  EXPECT_EQ(r->share_base_url, TriState<std::string>::not_given());
}

TEST(SyncRequests, Create) {
  // These members take 92 bytes. With the opening brace and ,"direction": in front, the value of
  // direction starts at column 107, so "both" with its quotes ends at 112.
  constexpr std::string_view kHead =
      R"("name":"Docs","remote_connection_id":"c1","remote_path":"/docs","local_path":"/home/me/docs")";
  // The rest must bring its own leading comma. With nothing added, the body ends at column 94,
  // where the missing direction is reported.
  auto body = [&](std::string_view rest) {
    return "{" + std::string(kHead) + std::string(rest) + "}";
  };
  // The outcome shared by b1 and b10: leaving delete_propagation out and giving it as null make
  // the same record.
  const std::string ok_plain =
      "ok {" + std::string(kHead) +
      R"(,"direction":"pull_only","filter":null,"delete_propagation":null})";
  // The bodies are named strings because a Case only views its body; a temporary would be gone
  // before expect_cases reads the table.
  const std::string b1 = body(R"(,"direction":"pull_only")");
  const std::string b2 = body("");
  const std::string b3 = body(R"(,"direction":"PullOnly")");
  const std::string b4 = body(R"(,"direction":"both")");
  const std::string b5 = body(R"(,"direction":1)");
  const std::string b6 = body(R"(,"direction":null)");
  // A nested record needs both of its keys. The path in the error names the record and not the
  // absent key: "delete_propagation: missing field", at the inner closing brace.
  const std::string b7 =
      body(R"(,"direction":"pull_only","delete_propagation":{"local_to_remote":true}})");
  // The nested record has an array form too, in field order: [true,false] sets local_to_remote and
  // clears remote_to_local.
  const std::string b8 =
      body(R"(,"direction":"push_only","filter":"*.md","delete_propagation":[true,false])");
  // The duplicate is refused at the end of the second key, before its value or the key after it is
  // read.
  const std::string b9 = body(
      R"(,"direction":"pull_only","delete_propagation":{"local_to_remote":true,"local_to_remote":false,"remote_to_local":true})");
  const std::string b10 = body(R"(,"direction":"pull_only","delete_propagation":null)");
  // A wrong value, unlike a missing key, is reported with its full path:
  // delete_propagation.local_to_remote.
  const std::string b11 =
      body(R"(,"direction":"pull_only","delete_propagation":{"local_to_remote":1})");
  const Case cases[] = {
      {b1, ok_plain},
      {b10, ok_plain},
      {b2, unfit("missing field `direction` at line 1 column 94")},
      {R"({"remote_connection_id":"c1","remote_path":"/","local_path":"/l"})",
       unfit("missing field `name` at line 1 column 65")},
      {b3, unfit("direction: unknown variant `PullOnly`, expected one of `bidirectional`, "
                 "`pull_only`, `push_only` at line 1 column 116")},
      {b4, unfit("direction: unknown variant `both`, expected one of `bidirectional`, `pull_only`, "
                 "`push_only` at line 1 column 112")},
      {b5, not_json("direction: expected value at line 1 column 107")},
      {b6, not_json("direction: expected value at line 1 column 110")},
      {b7, unfit("delete_propagation: missing field `remote_to_local` at line 1 column 163")},
      {b8, "ok {" + std::string(kHead) +
               R"(,"direction":"push_only","filter":"*.md",)"
               R"("delete_propagation":{"local_to_remote":true,"remote_to_local":false}})"},
      {b9, unfit("delete_propagation: duplicate field `local_to_remote` at line 1 column 180")},
      {b11,
       unfit("delete_propagation.local_to_remote: invalid type: integer `1`, expected a boolean "
             "at line 1 column 159")},
  };
  expect_cases<CreateSyncRelationshipRequest>(cases);
}

TEST(SyncRequests, UpdateAndSettings) {
  // These optional fields have no third state: a key left out and a key given as null both come
  // back as null. An empty filter stays an empty text and does not turn into null. Booleans are
  // strict, so neither "true" nor 1 is taken.
  const Case relationship[] = {
      {R"({})",
       R"(ok {"name":null,"remote_path":null,"local_path":null,"direction":null,"filter":null,)"
       R"("delete_propagation":null,"enabled":null})"},
      {R"({"filter":"","direction":null,"enabled":false})",
       R"(ok {"name":null,"remote_path":null,"local_path":null,"direction":null,"filter":"",)"
       R"("delete_propagation":null,"enabled":false})"},
      {R"({"enabled":"true"})",
       unfit("enabled: invalid type: string \"true\", expected a boolean at line 1 column 17")},
      {R"({"enabled":1})",
       unfit("enabled: invalid type: integer `1`, expected a boolean at line 1 column 12")},
      {R"({"delete_propagation":{"remote_to_local":true}})",
       unfit("delete_propagation: missing field `local_to_remote` at line 1 column 46")},
  };
  expect_cases<UpdateSyncRelationshipRequest>(relationship);

  // The largest u64, 18446744073709551615, is accepted, and one more is refused as an invalid
  // value. A number with a fraction or an exponent counts as floating point, so 1e2 is refused
  // although it equals 100. The reader does no rounding and takes no number in quotes.
  const Case settings[] = {
      {R"({"sync_interval_seconds":5,"client_name":null})",
       R"(ok {"sync_interval_seconds":5,"auto_start_sync":null,"auto_start_system":null,"client_name":null})"},
      {R"({"sync_interval_seconds":18446744073709551615,"auto_start_system":true,"client_name":""})",
       R"(ok {"sync_interval_seconds":18446744073709551615,"auto_start_sync":null,"auto_start_system":true,"client_name":""})"},
      {R"({"sync_interval_seconds":-5})",
       unfit("sync_interval_seconds: invalid value: integer `-5`, expected u64 at line 1 column "
             "27")},
      {R"({"sync_interval_seconds":2.5})",
       unfit("sync_interval_seconds: invalid type: floating point `2.5`, expected u64 at line 1 "
             "column 28")},
      {R"({"sync_interval_seconds":1e2})",
       unfit("sync_interval_seconds: invalid type: floating point `1e2`, expected u64 at line 1 "
             "column 28")},
      {R"({"sync_interval_seconds":"60"})",
       unfit("sync_interval_seconds: invalid type: string \"60\", expected u64 at line 1 column "
             "29")},
      {R"({"sync_interval_seconds":18446744073709551616})",
       unfit("sync_interval_seconds: invalid value: integer `18446744073709551616`, "
             "expected u64 at line 1 column 45")},
  };
  expect_cases<UpdateSettingsRequest>(settings);
}

TEST(FileRequests, ListsNumbersAndArrays) {
  // An empty list is accepted, but a single text is not turned into a list of one. A wrong element
  // is named by its index, as in paths[1].
  const Case copy[] = {
      {R"({"paths":[],"destination":"/d"})", R"(ok {"paths":[],"destination":"/d"})"},
      {R"([["/a","/b"],"/d"])", R"(ok {"paths":["/a","/b"],"destination":"/d"})"},
      {R"({"paths":"/a","destination":"/d"})",
       unfit("paths: invalid type: string \"/a\", expected a sequence at line 1 column 13")},
      {R"({"paths":null,"destination":"/d"})",
       unfit("paths: invalid type: null, expected a sequence at line 1 column 13")},
      {R"({"paths":["/a",1],"destination":"/d"})",
       unfit("paths[1]: invalid type: integer `1`, expected a string at line 1 column 16")},
  };
  expect_cases<CopyRequest>(copy);

  // In array form the order of the fields decides: the first element is from, the second is to.
  const Case rename[] = {
      {R"(["/a","/b"])", R"(ok {"from":"/a","to":"/b"})"},
      {R"(["/a","/b","/c"])", not_json("trailing characters at line 1 column 10")},
      {R"(["/a"])", unfit("invalid length 1, expected struct RenameRequest with 2 elements at line "
                          "1 column 5")},
      {R"("/a")",
       unfit("invalid type: string \"/a\", expected struct RenameRequest at line 1 column 4")},
  };
  expect_cases<RenameRequest>(rename);

  // The reader checks the type but sets no upper bound, so a limit of 5000 passes through as
  // given. A limit of null equals one left out, while an offset of 0 stays 0.
  const Case search[] = {
      {R"({"query":"q"})", R"(ok {"query":"q","limit":null,"offset":null})"},
      {R"({"query":"q","limit":null,"offset":0})", R"(ok {"query":"q","limit":null,"offset":0})"},
      {R"({"query":"q","limit":5000})", R"(ok {"query":"q","limit":5000,"offset":null})"},
      {R"({"query":"q","limit":-1})",
       unfit("limit: invalid value: integer `-1`, expected u64 at line 1 column 23")},
      {R"({"query":"q","limit":2.5})",
       unfit("limit: invalid type: floating point `2.5`, expected u64 at line 1 column 24")},
      {R"({"limit":1})", unfit("missing field `query` at line 1 column 11")},
  };
  expect_cases<SearchRequest>(search);

  // Only path is required; without version_id the record carries null.
  const Case restore[] = {
      {R"({"path":"/a"})", R"(ok {"path":"/a","version_id":null})"},
      {R"({"path":"/a","version_id":"v1"})", R"(ok {"path":"/a","version_id":"v1"})"},
      {R"({"version_id":"v1"})", unfit("missing field `path` at line 1 column 19")},
  };
  expect_cases<RestoreRequest>(restore);

  // The route refuses a pick other than "winner" or "loser"; the reader does not.
  const Case resolve[] = {
      {R"({"path":"/a","pick":"Winner"})", R"(ok {"path":"/a","pick":"Winner"})"},
      {R"({"path":"/a"})", unfit("missing field `pick` at line 1 column 13")},
  };
  expect_cases<ResolveRequest>(resolve);
}

TEST(FileRequests, DismissKeysAndHostileInput) {
  // Far deeper than the limit, and never closed: refused, not a crash.
  const std::string deep = R"({"x":)" + std::string(100000, '[');
  // The names count the outer object too: 125 brackets inside it reach level 126, which is
  // accepted and skipped as an unknown key.
  const std::string nested_126 =
      R"({"x":)" + std::string(125, '[') + std::string(125, ']') + R"(,"path":"/a"})";
  // 127 brackets and the object make level 128. The five bytes of {"x": come first, so the bracket
  // that goes too far is at column 132, the same place as for the unclosed input.
  const std::string nested_128 =
      R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"path":"/a"})";
  const Case cases[] = {
      {R"({"path":"/a","path":"/a"})", unfit("duplicate field `path` at line 1 column 19")},
      {R"({"Path":"/a"})", unfit("missing field `path` at line 1 column 13")},
      {R"({"x":[{"a":[{"b":{}}]},[[{"c":null}]]],"path":"/a"})", R"(ok {"path":"/a"})"},
      {nested_126, R"(ok {"path":"/a"})"},
      {nested_128, not_json("recursion limit exceeded at line 1 column 132")},
      {deep, not_json("recursion limit exceeded at line 1 column 132")},
      {"{\"path\":\"/a\xff\"}", not_json("path: invalid unicode code point at line 1 column 12")},
      {R"({"path":"\u00e9\ud83d\ude00"})", "ok {\"path\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {R"({"path":"/a",})", not_json("trailing comma at line 1 column 14")},
      {R"({"path":1e999})", not_json("path: number out of range at line 1 column 13")},
      {R"([])",
       unfit("invalid length 0, expected struct DismissRequest with 1 element at line 1 column 1")},
      {R"({"path":"/a"} x)", not_json("trailing characters at line 1 column 15")},
      {"  {\"path\":\"/a\"}\r\n\t", R"(ok {"path":"/a"})"},
  };
  expect_cases<DismissRequest>(cases);
}

// The records of one required text: each names itself and its key.
TEST(FileRequests, OneTextRecords) {
  // The type arrives as an empty tag value, because a lambda taking auto is called without naming
  // a type; T is then read from the tag. The name must match the one in the refusal text, and the
  // key the one in the JSON.
  auto check = [](auto tag, std::string_view name, std::string_view key) {
    using T = typename decltype(tag)::type;
    const std::string k(key);
    EXPECT_EQ(request_outcome<T>("{}"), unfit("missing field `" + k + "` at line 1 column 2"));
    EXPECT_EQ(request_outcome<T>("[]"), unfit("invalid length 0, expected struct " + std::string(name) +
                                      " with 1 element at line 1 column 1"));
    // A record with one field still has the array form, and a bare list of one text fills it.
    EXPECT_EQ(request_outcome<T>(R"(["x"])"), "ok {\"" + k + "\":\"x\"}");
    // An empty text counts as given; the reader does not refuse it.
    EXPECT_EQ(request_outcome<T>("{\"" + k + "\":\"\"}"), "ok {\"" + k + "\":\"\"}");
  };
  check(std::type_identity<DismissRequest>{}, "DismissRequest", "path");
  check(std::type_identity<OpenFolderRequest>{}, "OpenFolderRequest", "path");
  check(std::type_identity<OpenLocallyRequest>{}, "OpenLocallyRequest", "path");
  check(std::type_identity<CreateSnapshotRequest>{}, "CreateSnapshotRequest", "name");
  check(std::type_identity<RestoreFromSnapshotRequest>{}, "RestoreFromSnapshotRequest", "path");

  // Keys may come in either order, and the record is always written with path first.
  EXPECT_EQ(request_outcome<SymlinkRequest>(R"({"target":"../t","path":"/l"})"),
            R"(ok {"path":"/l","target":"../t"})");
  EXPECT_EQ(request_outcome<SymlinkRequest>(R"({"path":"/l"})"),
            unfit("missing field `target` at line 1 column 13"));
}

// Uses the compact writer and the same reader as the tables, then compares whole records. The
// ASSERT leaves only this helper, so the remaining records of the calling test are still checked.
template <class T>
void expect_round_trip(const T& request) {
  const std::string json = to_json(request);
  auto back = read_request_body<T>("application/json", json);
  ASSERT_TRUE(back) << json << "\n" << back.error().text;
  EXPECT_EQ(*back, request) << json;
}

TEST(RequestRecords, WrittenAndReadBackEqualsItself) {
  expect_round_trip(CreateConnectionRequest{"n", "u", AuthType::kApiKey, "k", std::nullopt});
  expect_round_trip(CreateConnectionRequest{"", "", AuthType::kNone, std::nullopt, "s"});
  // Runs each of the three states through api_key in the first record and through share_base_url
  // in the second. Not given is written by leaving the key out and null by writing it, so mixing
  // up the two would break the equality.
  for (auto api_key : {TriState<std::string>::not_given(), TriState<std::string>::null(),
                       TriState<std::string>::of("")}) {
    expect_round_trip(UpdateConnectionRequest{"n", std::nullopt, AuthType::kNone, api_key,
                                              TriState<std::string>::of("s")});
    expect_round_trip(UpdateConnectionRequest{std::nullopt, "u", std::nullopt,
                                              TriState<std::string>::not_given(), api_key});
  }
  // The backslash and the quotes have to be escaped when written and restored when read.
  expect_round_trip(CreateSyncRelationshipRequest{"n", "c", "/r", "C:\\l \"q\"",
                                                  SyncDirection::kPushOnly, "*.md",
                                                  DeletePropagation{true, false}});
  // The empty filter next to fields with no value shows that the two stay apart.
  expect_round_trip(UpdateSyncRelationshipRequest{std::nullopt, "/r", std::nullopt,
                                                  SyncDirection::kBidirectional, "",
                                                  DeletePropagation{false, true}, true});
  // The largest u64 would lose digits if it passed through a double on the way, and the line break
  // must travel as an escape.
  expect_round_trip(UpdateSettingsRequest{18446744073709551615u, false, std::nullopt, "\n"});
  // A limit of 0 must not come back as no limit, and the text holds a character outside ASCII.
  expect_round_trip(SearchRequest{"q \u00e9", 0, std::nullopt});
  // The list keeps its order and its empty entry, and the tab needs an escape.
  expect_round_trip(CopyRequest{{"/a", "", "/b\tc"}, "/d"});
  expect_round_trip(ResolveRequest{"/a", "loser"});
  expect_round_trip(RenameRequest{"/a", "/b"});
  expect_round_trip(SymlinkRequest{"/l", "t"});
}

}  // namespace
}  // namespace fenndb::records
