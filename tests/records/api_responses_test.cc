/*
 * Checks response records against exact JSON text, so key order, escaping, and null as opposed to
 * a left-out key all count. Tests fill a record by hand or through its builder, pass it to the
 * matching JSON function and compare the result with a literal. The browse and portal tests also
 * check the path helpers whose results feed the builders. The last test sends records through
 * to_json and from_json and expects an equal value and the same text.
 */
#include "records/api_responses.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

TEST(ConnectionTestResult, LatencyIsAlwaysWritten) {
  EXPECT_EQ(connection_test_result_to_json(ConnectionTestResult{true, "connected (HTTP 204)", 12}),
            R"j({"success":true,"message":"connected (HTTP 204)","latency_ms":12})j");
  // A missing latency is written as null and its key stays, unlike ConnectionHealth below, where
  // the key is dropped.
  EXPECT_EQ(connection_test_result_to_json(
                ConnectionTestResult{false, "connection timed out (10s)", std::nullopt}),
            R"j({"success":false,"message":"connection timed out (10s)","latency_ms":null})j");
}

TEST(ConnectionHealth, AbsentLatencyAndMessageAreLeftOut) {
  const ConnectionHealth up{"c1", HealthStatus::kUp, 5, std::nullopt, 1784021405123};
  const ConnectionHealth down{"c2", HealthStatus::kDown, std::nullopt,
                              "connection failed: \"refused\"", -1};
  const ConnectionHealth unknown{"c3", HealthStatus::kUnknown, std::nullopt, std::nullopt, 0};
  const std::pair<ConnectionHealth, std::string_view> cases[] = {
      {up, R"({"connection_id":"c1","status":"up","latency_ms":5,"checked_at":1784021405123})"},
      {down,
       R"({"connection_id":"c2","status":"down","message":"connection failed: \"refused\"","checked_at":-1})"},
      {unknown, R"({"connection_id":"c3","status":"unknown","checked_at":0})"},
  };
  for (const auto& [health, json] : cases) EXPECT_EQ(connection_health_to_json(health), json);

  EXPECT_EQ(health_list_to_json({}), "[]");
  EXPECT_EQ(health_list_to_json(std::vector<ConnectionHealth>{up, unknown}),
            R"([{"connection_id":"c1","status":"up","latency_ms":5,"checked_at":1784021405123},)"
            R"({"connection_id":"c3","status":"unknown","checked_at":0}])");
}

TEST(SettingsResponse, NameFallsBackToTheHostName) {
  ClientSettings settings;  // 60, true, false, no name
  EXPECT_EQ(
      settings_response_to_json(
          settings_response(settings, "DESKTOP-1", "C:\\Users\\me\\fenndb-client", "")),
      R"({"sync_interval_seconds":60,"auto_start_sync":true,"auto_start_system":false,)"
      R"("client_name":"DESKTOP-1","config_dir":"C:\\Users\\me\\fenndb-client","data_dir":""})");
  // Without a host name either, the name is null.
  EXPECT_EQ(settings_response(settings, std::nullopt, "a", "b").client_name, std::nullopt);

  // A stored name wins over the host name. The byte 0xFF is not valid UTF-8, so settings_response
  // itself puts U+FFFD (EF BF BD) in its place, before any JSON is written.
  settings = {3600, false, true, "Laptop"};
  const SettingsResponse r = settings_response(settings, "DESKTOP-1", "/cfg\xff", "/data");
  EXPECT_EQ(r, (SettingsResponse{3600, false, true, "Laptop", "/cfg\xEF\xBF\xBD", "/data"}));
  settings.client_name = "";  // a stored empty name is a name
  EXPECT_EQ(settings_response(settings, "DESKTOP-1", "", "").client_name, "");
}

// browse_folder turns the optional query into a folder with a leading slash and no trailing one,
// except that the root stays "/". From that folder browse_request_path makes a path with one
// closing slash, and browse_response joins the names on. So "/docs///" gives the folder "/docs",
// the request path "/docs/" and the entry "/docs/photos"; the root gives "/photos", not
// "//photos".
TEST(ConnectionBrowse, FolderPathsAndEntries) {
  struct Case {
    std::optional<std::string_view> query;
    std::string_view request_path;
    std::string_view json;
  };
  const std::vector<std::string> names = {"photos", "a b"};
  const Case cases[] = {
      {std::nullopt, "/",
       R"({"path":"/","entries":[{"name":"photos","full_path":"/photos"},{"name":"a b","full_path":"/a b"}]})"},
      {"", "/",
       R"({"path":"/","entries":[{"name":"photos","full_path":"/photos"},)"
       R"({"name":"a b","full_path":"/a b"}]})"},
      {"/", "/",
       R"({"path":"/","entries":[{"name":"photos","full_path":"/photos"},)"
       R"({"name":"a b","full_path":"/a b"}]})"},
      {"///", "/",
       R"({"path":"/","entries":[{"name":"photos","full_path":"/photos"},)"
       R"({"name":"a b","full_path":"/a b"}]})"},
      {"docs/", "/docs/",
       R"({"path":"/docs","entries":[{"name":"photos","full_path":"/docs/photos"},)"
       R"({"name":"a b","full_path":"/docs/a b"}]})"},
      {"/docs///", "/docs/",
       R"({"path":"/docs","entries":[{"name":"photos","full_path":"/docs/photos"},)"
       R"({"name":"a b","full_path":"/docs/a b"}]})"},
      {"docs/x", "/docs/x/",
       R"({"path":"/docs/x","entries":[{"name":"photos","full_path":"/docs/x/photos"},)"
       R"({"name":"a b","full_path":"/docs/x/a b"}]})"},
  };
  for (const Case& c : cases) {
    const std::string folder = browse_folder(c.query);
    EXPECT_EQ(browse_request_path(folder), c.request_path) << c.query.value_or("(none)");
    EXPECT_EQ(browse_response_to_json(browse_response(folder, names)), c.json)
        << c.query.value_or("(none)");
  }
  EXPECT_EQ(browse_response_to_json(browse_response(browse_folder("docs"), {})),
            R"({"path":"/docs","entries":[]})");
}

TEST(PortalUrl, PathEncodingAndLink) {
  // Letters, digits, - . _ ~ and the slash pass through; the other bytes here become % and
  // upper-case hex. The two-byte character C3 A9 therefore gives two escapes, and % itself becomes
  // %25, so encoding a text twice changes it again.
  const std::pair<std::string_view, std::string_view> encodings[] = {
      {"/My Files/a", "/My%20Files/a"},
      {"AZaz09-._~/", "AZaz09-._~/"},
      {"?&=#+%", "%3F%26%3D%23%2B%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [text, encoded] : encodings) EXPECT_EQ(encode_query_path(text), encoded);

  EXPECT_EQ(portal_path(std::nullopt), "/");
  EXPECT_EQ(portal_path("docs/"), "/docs/");  // trailing slashes stay
  EXPECT_EQ(portal_path(""), "/");
  // The two trailing slashes of the base are cut and one is put before the query. The path goes in
  // plain and is encoded on its way into the link; a caller that encoded it first would get %2520
  // for a space.
  EXPECT_EQ(portal_url_response_to_json(
                portal_url_response("https://fenn.example.com//", "eyJ.a-b", "/My Files/a")),
            R"({"url":"https://fenn.example.com/?token=eyJ.a-b&page=files&path=/My%20Files/a"})");
  EXPECT_EQ(portal_url_response("http://h:8080", "t", portal_path(std::nullopt)).url,
            "http://h:8080/?token=t&page=files&path=/");
}

TEST(ConnectionList, PublicFormsWithoutTheKey) {
  RemoteConnection c;
  c.id = "c1";
  c.name = "Office";
  c.url = "https://fenn.example.com";
  c.auth_type = AuthType::kApiKey;
  c.api_key = "fk_live_secret";
  c.created_at = Timestamp{1704103200, 0};
  c.updated_at = Timestamp{1704103200, 500'000'000};
  RemoteConnection none = c;
  none.id = "c2";
  none.auth_type = AuthType::kNone;
  none.api_key.reset();
  none.share_base_url = "https://share.example.com";
  EXPECT_EQ(connection_list_to_json({}), "[]");
  const std::string json = connection_list_to_json(std::vector<RemoteConnection>{c, none});
  EXPECT_EQ(json,
            R"([{"id":"c1","name":"Office","url":"https://fenn.example.com","auth_type":"api_key",)"
            R"("has_api_key":true,"share_base_url":null,"created_at":"2024-01-01T10:00:00Z",)"
            R"("updated_at":"2024-01-01T10:00:00.500Z"},)"
            R"({"id":"c2","name":"Office","url":"https://fenn.example.com","auth_type":"none",)"
            R"("has_api_key":false,"share_base_url":"https://share.example.com",)"
            R"("created_at":"2024-01-01T10:00:00Z","updated_at":"2024-01-01T10:00:00.500Z"}])");
  EXPECT_EQ(json.find("fk_live_secret"), std::string::npos);
  // The opening quote keeps this from matching "has_api_key": and the colon keeps it from matching
  // the auth_type value "api_key", so only a real api_key field would fail it.
  EXPECT_EQ(json.find("\"api_key\":"), std::string::npos);
}

// Comparing the records catches a lost or changed field; comparing the texts catches a form that
// shifts on the second write. If reading fails, ASSERT_TRUE returns from this helper alone, before
// *back is used, and the calling test goes on to its next record.
template <class T>
void expect_response_round_trip(const T& value) {
  const std::string json = to_json(value);
  auto back = from_json<T>(json);
  ASSERT_TRUE(back) << json << "\n" << back.error().to_string();
  EXPECT_EQ(*back, value) << json;
  EXPECT_EQ(to_json(*back), json);
}

TEST(ResponseBodies, WrittenAndReadBackEqualsItself) {
  expect_response_round_trip(ConnectionTestResult{true, "connected (HTTP 200)", 0});
  expect_response_round_trip(ConnectionTestResult{false, "", std::nullopt});
  // 18446744073709551615 is the largest uint64, and passing it through a double would round it to
  // 2^64. INT64_MIN tries the low end of the signed checked_at.
  expect_response_round_trip(
      ConnectionHealth{"c", HealthStatus::kDown, 18446744073709551615u, "m", INT64_MIN});
  // Both optional keys are left out of this text, so the reader has to take a missing key as no
  // value.
  expect_response_round_trip(ConnectionHealth{"c", HealthStatus::kUp, std::nullopt, std::nullopt, 1});
  expect_response_round_trip(SettingsResponse{10, false, true, std::nullopt, "\t\"", "\xC3\xA9"});
  expect_response_round_trip(browse_response("/d", std::vector<std::string>{"x", ""}));
  expect_response_round_trip(PortalUrlResponse{"http://h/?token=t&page=files&path=/"});
}

}  // namespace
}  // namespace fenndb::records
