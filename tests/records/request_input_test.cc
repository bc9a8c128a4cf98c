/*
 * Checks how the parts of a request turn into typed records, and which status and text a refusal
 * carries. read_request_body looks at the content type before it parses, then answers 415 for the
 * type, 400 for text that is not JSON and 422 for JSON that does not fit the record. read_query
 * and read_path_params answer 400 with a prefix of their own. Each test has a lambda that reduces
 * the result to one string for comparison.
 */
#include "records/request_input.h"

#include <gtest/gtest.h>

#include <string>

#include "records/api_requests.h"

namespace fenndb::records {
namespace {

TEST(RequestInput, JsonContentTypes) {
  // Case, outer spaces and parameters after the semicolon do not matter. The subtype must be
  // "json" or end in "+json" with something before the plus, so "application/+json" fails, and the
  // main type must be "application", so "text/json" fails too.
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {" application/json ", true},
      {"application/vnd.api+json", true},
      {"application/merge-patch+JSON", true},
      {"application/jsonp", false},
      {"application/x-json", false},
      {"application/+json", false},
      {"application/json+xml", false},
      {"text/json", false},
      {"text/plain", false},
      {"multipart/form-data; boundary=json", false},
      {"application/", false},
      {"application", false},
      {"json", false},
      {"", false},
      {"application /json", false},
      {"application/js on", false},
      {"application/json/x", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(is_json_content_type(type), json) << type;
}

TEST(RequestInput, BodyRefusals) {
  // A success shows the path that was read, a refusal its status and text, so one comparison
  // covers both.
  auto refusal = [](std::optional<std::string_view> type, std::string_view body) {
    auto r = read_request_body<DismissRequest>(type, body);
    return r ? "ok " + r->path : std::to_string(r.error().status) + " " + r.error().text;
  };
  const std::string k415 = "415 Expected request with `Content-Type: application/json`";
  // The content type is checked first: a valid record without it is refused,
  // and so is a body that is not JSON at all.
  EXPECT_EQ(refusal(std::nullopt, R"({"path":"/a"})"), k415);
  EXPECT_EQ(refusal("text/plain", R"({"path":"/a"})"), k415);
  EXPECT_EQ(refusal("text/plain", "{"), k415);
  EXPECT_EQ(refusal("application/json; charset=utf-8", R"({"path":"/a"})"), "ok /a");
  EXPECT_EQ(refusal("application/json", ""),
            "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
            "column 0");
  // White space is consumed before the end is met, which moves the column from 0 to 3.
  EXPECT_EQ(refusal("application/json", "   "),
            "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
            "column 3");
  // The value is complete and only the closing brace is absent, so the error names no field. In
  // the next check the string itself is cut off, and the message starts with "path:".
  EXPECT_EQ(refusal("application/json", R"({"path":"/a")"),
            "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 "
            "column 12");
  EXPECT_EQ(refusal("application/json", R"({"path":"/a)"),
            "400 Failed to parse the request body as JSON: path: EOF while parsing a string at "
            "line 1 column 11");
  // The text is valid JSON up to the fault, hence 422. Column 9 is the last character of the
  // offending value, the 5.
  EXPECT_EQ(refusal("application/json", R"({"path":5})"),
            "422 Failed to deserialize the JSON body into the target type: path: invalid type: "
            "integer `5`, expected a string at line 1 column 9");
  // A fault of the record earlier in the body wins over a later syntax fault.
  EXPECT_EQ(refusal("application/json", R"({"path":5,)"),
            "422 Failed to deserialize the JSON body into the target type: path: invalid type: "
            "integer `5`, expected a string at line 1 column 9");
}

TEST(RequestInput, PassedOnBodiesAreAnyJsonValue) {
  // JsonValue accepts any shape, so syntax faults are the failures seen here. dump writes object
  // keys in sorted order, which is why "a" comes out before "b".
  auto read = [](std::string_view body) {
    auto r = read_request_body<JsonValue>("application/json", body);
    return r ? "ok " + r->dump() : std::to_string(r.error().status) + " " + r.error().text;
  };
  EXPECT_EQ(read(R"({"b":[1,{"x":null}],"a":"t"})"), R"(ok {"a":"t","b":[1,{"x":null}]})");
  EXPECT_EQ(read(R"("just text")"), R"(ok "just text")");
  EXPECT_EQ(read("null"), "ok null");
  // A repeated key in a free JSON value is no error: the last one wins. Records refuse it as a
  // duplicate field.
  EXPECT_EQ(read(R"({"a":1,"a":2})"), R"(ok {"a":2})");
  EXPECT_EQ(read("[1,2"),
            "400 Failed to parse the request body as JSON: EOF while parsing a list at line 1 "
            "column 4");
  EXPECT_EQ(read("{} {}"),
            "400 Failed to parse the request body as JSON: trailing characters at line 1 column 4");
}

TEST(RequestInput, QueryAndPathRefusals) {
  // An absent number prints as "-", which keeps it apart from a given 0.
  auto query = [](std::optional<std::string_view> q) {
    auto r = read_query<PagingQuery>(q);
    if (!r) return std::to_string(r.error().status) + " " + r.error().text;
    return "ok " + (r->limit ? std::to_string(*r->limit) : "-") + " " +
           (r->offset ? std::to_string(*r->offset) : "-");
  };
  EXPECT_EQ(query("limit=+20"), "ok 20 -");
  EXPECT_EQ(query(std::nullopt), "ok - -");
  EXPECT_EQ(query("limit=1&limit=2"),
            "400 Failed to deserialize query string: duplicate field `limit`");
  EXPECT_EQ(query("offset=-1"),
            "400 Failed to deserialize query string: offset: invalid value: string \"-1\", "
            "expected u64");

  // The parameters arrive as name and value pairs that are already split, so a space or a slash
  // inside a value passes through unchanged.
  auto path = [](std::vector<FormPair> segments) {
    auto r = read_path_params<BrowseParams>(segments);
    if (!r) return std::to_string(r.error().status) + " " + r.error().text;
    return "ok " + r->relationship_id + " " + r->path.value_or("-");
  };
  EXPECT_EQ(path({{"relationship_id", "r 1"}}), "ok r 1 -");
  EXPECT_EQ(path({{"relationship_id", "r"}, {"path", "a/b"}}), "ok r a/b");
  // relationship_id is required, while a missing path is accepted and prints as "-" above.
  EXPECT_EQ(path({{"path", "a"}}), "400 Invalid URL: missing field `relationship_id`");
  EXPECT_EQ(path({{"relationship_id", "r"}, {"relationship_id", "s"}}),
            "400 Invalid URL: duplicate field `relationship_id`");
}

}  // namespace
}  // namespace fenndb::records
