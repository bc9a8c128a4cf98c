// Status, settings and preferences over a real state database, config.yaml
// and preferences.yaml in a temporary folder.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes/status.h"
#include "api_fixture.h"
#include "client/identity.h"
#include "platform/host_name.h"
#include "test_util/temp_dir.h"

namespace fenndb::api::test {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// care about the difference ask std::filesystem::exists instead.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// SetUp opens the state over paths in a fresh temporary folder; the listener follows only when a
// test first sends a request through server() or patch(). Tests reach below the routes through
// state_ and the two files, so they can change or break the stored data between requests and see
// what the next answer makes of it.
class StateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    config_path_ = dir_.path() / "cfg" / "config.yaml";
    db_path_ = dir_.path() / "data" / "state.fenndb";
    auto s = start_api_server(config_path_, db_path_);
    ASSERT_TRUE(s) << s.error().display();
    state_ = std::move(*s);
  }
  void TearDown() override {
    // The server goes first: its router was built from state_ and may still use the database that
    // the next line closes.
    server_.reset();
    // TearDown also runs after a failed SetUp, when no database was opened, hence the check. The
    // result is dropped because one test has already shut the database down itself.
    if (state_.state_db) (void)client::shutdown_state_db(*state_.state_db);
  }
  TestServer& server() {
    // Built on the first request rather than in SetUp, so a test can still alter state_ before the
    // router is made from it, as the uptime test does with started_at.
    if (!server_) server_ = std::make_unique<TestServer>(build_api_router(state_));
    return *server_;
  }
  Reply patch(std::string_view target, std::string_view body, std::string content_type = "application/json") {
    std::vector<std::string> headers;
    // An empty type sends no Content-Type header at all, which is not the same request as one with
    // a blank value.
    if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
    return server().call("PATCH", target, body, headers);
  }
  std::filesystem::path prefs_path() const { return dir_.path() / "cfg" / "preferences.yaml"; }

  // Members are destroyed in reverse order, so the folder declared first outlives the state and
  // the server that work on its files.
  fenndb::test::TempDir dir_;
  std::filesystem::path config_path_, db_path_;
  AppState state_;
  std::unique_ptr<TestServer> server_;
};

// Takes ordered_json because it keeps the keys as they stood in the answer; plain nlohmann::json
// sorts them, and a check of their order would then prove nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(StateRoutes, StateIsBuiltFromTheTwoPaths) {
  EXPECT_EQ(state_.config_dir, dir_.path() / "cfg");
  EXPECT_EQ(state_.data_dir, dir_.path() / "data");
  EXPECT_TRUE(std::filesystem::exists(config_path_));
  EXPECT_FALSE(state_.api_shutdown);
  EXPECT_FALSE(state_.autostart_enabled->load());
  // A bare file name has an empty parent, while the empty path and the root both give ".".
  // std::filesystem's parent_path would answer "" and "/" for those two.
  EXPECT_EQ(parent_folder("config.yaml"), "");
  EXPECT_EQ(parent_folder(""), ".");
  EXPECT_EQ(parent_folder("/"), ".");
}

TEST_F(StateRoutes, TheRunnerStartsEmptyAndReadsTheSharedConfiguration) {
  ASSERT_TRUE(state_.sync_runner);
  EXPECT_FALSE(state_.sync_runner->is_running("r1"));
  // The fresh configuration holds no relationships, so the lookup of "r1" fails, and the error
  // text shows that the runner got as far as that lookup.
  auto started = state_.sync_runner->start_sync("r1");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().display(), "configuration error: sync relationship not found: r1");
  auto copy = clone_app_state(state_);
  // A clone shares the runner instead of getting its own, so a sync started through one copy of
  // the state is known to the other.
  EXPECT_EQ(copy.sync_runner, state_.sync_runner);
}

TEST_F(StateRoutes, AFailingPreferencesFileFailsTheWholeStart) {
  std::filesystem::create_directories(dir_.path() / "other");
  // The bracket is never closed, so this is a YAML syntax error and not merely an unknown value.
  std::ofstream(dir_.path() / "other" / "preferences.yaml") << "file_browser: [unclosed";
  auto s = start_api_server(dir_.path() / "other" / "config.yaml", dir_.path() / "other" / "state.fenndb");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "configuration");
  // The database it opened was closed again: it opens anew.
  auto again = client::open_state_db(dir_.path() / "other" / "state.fenndb");
  ASSERT_TRUE(again) << again.error().display();
  (void)client::shutdown_state_db(*again);
}

TEST_F(StateRoutes, StatusKeysInOrderAndOneIdentity) {
  const Reply first = server().call("GET", "/api/v1/status");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "application/json");
  const auto j = nlohmann::ordered_json::parse(first.body);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"status", "version", "uptime", "client_id", "client_name",
                                                  "config_dir", "data_dir"}));
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["version"], "0.1.3");
  // Seconds round down, so any age below one full second since SetUp reads as 0.
  EXPECT_EQ(j["uptime"], 0);
  EXPECT_EQ(j["config_dir"], (dir_.path() / "cfg").string());
  EXPECT_EQ(j["data_dir"], (dir_.path() / "data").string());
  // Read straight from the database after the request: an id the route had made up without storing
  // it would differ from this one.
  const auto stored = client::load_or_create_identity(*state_.state_db);
  EXPECT_EQ(j["client_id"], stored.identity.id);
  EXPECT_EQ(j["client_name"], stored.identity.name);
  const auto second = nlohmann::json::parse(server().call("GET", "/api/v1/status").body);
  EXPECT_EQ(second["client_id"], j["client_id"]);
}

// The route reads the identity anew only after a document write; what a
// write changed shows in the next answer.
TEST_F(StateRoutes, StatusFollowsAChangedIdentity) {
  // The lambda returns a copy of the value, so the result outlives the parsed document it was
  // taken from.
  auto id_of = [&] { return nlohmann::json::parse(server().call("GET", "/api/v1/status").body)["client_id"]; };
  const auto first = id_of();
  EXPECT_EQ(id_of(), first);
  // Written past the routes, directly into the database, so only a fresh read of the document can
  // make the next answer show it.
  ASSERT_TRUE(client::store_doc(*state_.state_db, client::kIdentityKey, R"({"id":"other","name":"n"})"));
  EXPECT_EQ(id_of(), "other");
  ASSERT_TRUE(client::delete_doc(*state_.state_db, client::kIdentityKey));
  // With the document gone the request makes a new identity. It must be neither the deleted one
  // nor the very first, and the repeat below shows that it was kept.
  const auto made = id_of();
  EXPECT_NE(made, "other");
  EXPECT_NE(made, first);
  EXPECT_EQ(id_of(), made);
}

TEST_F(StateRoutes, UptimeCountsWholeSecondsRoundedDown) {
  using std::chrono::milliseconds;
  const auto t = std::chrono::steady_clock::now();
  // 59.9 s gives 59 and 60.0 s gives 60: the fraction is cut off, never rounded up.
  EXPECT_EQ(routes::uptime_seconds(t, t + milliseconds(59'900)), 59u);
  EXPECT_EQ(routes::uptime_seconds(t, t + milliseconds(60'000)), 60u);
  EXPECT_EQ(routes::uptime_seconds(t, t + milliseconds(999)), 0u);
  // A current time before the start gives 0, neither a negative count nor a huge wrapped unsigned
  // one.
  EXPECT_EQ(routes::uptime_seconds(t, t - milliseconds(5'000)), 0u);
  // The route counts from the state's start.
  state_.started_at = t - std::chrono::minutes(10);
  const auto j = nlohmann::json::parse(server().call("GET", "/api/v1/status").body);
  // The start was moved back ten minutes, so 600 is the least possible; the upper bound leaves a
  // minute for a slow machine.
  EXPECT_GE(j["uptime"].get<uint64_t>(), 600u);
  EXPECT_LT(j["uptime"].get<uint64_t>(), 660u);
}

TEST_F(StateRoutes, StatusShowsNullIdentityWhenNoneCanBeStored) {
  // Both steps are needed: without the document there is no identity to read, and with the
  // database closed a new one cannot be stored.
  ASSERT_TRUE(client::delete_doc(*state_.state_db, client::kIdentityKey));
  ASSERT_TRUE(client::shutdown_state_db(*state_.state_db));
  // Asked twice, so that a failed first attempt cannot leave behind an identity that the second
  // answer would show.
  for (int i = 0; i < 2; ++i) {
    const Reply r = server().call("GET", "/api/v1/status");
    EXPECT_EQ(r.status, 200u);
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j["client_id"].is_null()) << r.body;
    EXPECT_TRUE(j["client_name"].is_null());
  }
}

TEST_F(StateRoutes, SettingsShowTheHostNameWhenNoNameIsSet) {
  const Reply r = server().call("GET", "/api/v1/settings");
  ASSERT_EQ(r.status, 200u);
  const auto j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"sync_interval_seconds", "auto_start_sync", "auto_start_system",
                                                  "client_name", "config_dir", "data_dir"}));
  EXPECT_EQ(j["sync_interval_seconds"], 60);
  auto host = host_name();
  ASSERT_TRUE(host);
  EXPECT_EQ(j["client_name"], *host);
}

TEST_F(StateRoutes, IntervalOutsideTheRangeIsRefusedAndChangesNothing) {
  // Taken before the refused patches. The first case pairs a bad interval with a valid
  // client_name, so an equal file afterwards also proves that a patch is not applied in part.
  const std::string before = slurp(config_path_);
  struct Case {
    std::string body;
    // 400 is for a whole number outside 10 to 3600, 422 for a value that does not fit the field's
    // type. So 0 reaches the range check, while -1 is turned away earlier, like 1.5.
    unsigned status;
  } cases[] = {
      {R"({"sync_interval_seconds":9,"client_name":"x"})", 400},
      {R"({"sync_interval_seconds":3601})", 400},
      {R"({"sync_interval_seconds":0})", 400},
      {R"({"sync_interval_seconds":1.5})", 422},
      {R"({"sync_interval_seconds":-1})", 422},
  };
  // The body is acceptable here, so the refusal can only come from the content type.
  EXPECT_EQ(patch("/api/v1/settings", R"({"client_name":"x"})", "text/plain").status, 415u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = patch("/api/v1/settings", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body,
                R"({"category":"bad_request","error":"bad request: sync_interval_seconds must be between 10 and 3600"})");
    }
  }
  EXPECT_EQ(slurp(config_path_), before);
  // Both ends of the range belong to it.
  for (int v : {10, 3600}) {
    const Reply r = patch("/api/v1/settings", fmt::format(R"({{"sync_interval_seconds":{}}})", v));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(r.body)["sync_interval_seconds"], v);
  }
}

TEST_F(StateRoutes, EmptyPatchRewritesTheFileAndNamesAreSetRemovedOrKept) {
  // With the file gone, its return proves that even a patch without keys writes the configuration
  // out.
  std::filesystem::remove(config_path_);
  EXPECT_EQ(patch("/api/v1/settings", "{}").status, 200u);
  EXPECT_TRUE(std::filesystem::exists(config_path_));

  EXPECT_EQ(nlohmann::json::parse(patch("/api/v1/settings", R"({"client_name":"desk"})").body)["client_name"], "desk");
  // null counts as a key that was not sent and keeps the name; only the empty string below removes
  // it, after which the host name shows again.
  EXPECT_EQ(nlohmann::json::parse(patch("/api/v1/settings", R"({"client_name":null})").body)["client_name"], "desk");
  EXPECT_NE(slurp(config_path_).find("desk"), std::string::npos);
  const auto removed = nlohmann::json::parse(patch("/api/v1/settings", R"({"client_name":""})").body);
  EXPECT_EQ(removed["client_name"], *host_name());
  EXPECT_EQ(nlohmann::json::parse(server().call("GET", "/api/v1/settings").body)["client_name"], *host_name());
}

TEST_F(StateRoutes, StartAtLoginWakesTheShellEvenWithTheSameValue) {
  // The second true changes nothing in the setting, yet must signal the shell again.
  for (bool value : {true, true, false}) {
    const Reply r = patch("/api/v1/settings", fmt::format(R"({{"auto_start_system":{}}})", value));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(state_.autostart_enabled->load(), value);
    // A successful wait uses up the signal, so each round needs a new one; otherwise the last
    // check of this test would find one left over.
    EXPECT_TRUE(state_.autostart_changed->wait_for(std::chrono::seconds(5)));
  }
  // A change without the key tells the shell nothing.
  EXPECT_EQ(patch("/api/v1/settings", R"({"auto_start_sync":false})").status, 200u);
  EXPECT_FALSE(state_.autostart_changed->wait_for(std::chrono::milliseconds(50)));
}

TEST_F(StateRoutes, AFailedWriteIsAnsweredButTheChangeStaysInMemory) {
  // A folder in the file's place: the atomic replace cannot rename over it.
  std::filesystem::remove(config_path_);
  // The entry inside keeps the folder from being empty, so a rename of a file onto it fails.
  std::filesystem::create_directories(config_path_ / "blocker");
  const Reply r = patch("/api/v1/settings", R"({"sync_interval_seconds":42,"auto_start_system":true})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["category"], "configuration");
  // auto_start_system was in the patch, but the shell is signalled only once the write has
  // succeeded.
  EXPECT_FALSE(state_.autostart_changed->wait_for(std::chrono::milliseconds(50)));
  EXPECT_EQ(nlohmann::json::parse(server().call("GET", "/api/v1/settings").body)["sync_interval_seconds"], 42);
}

// The route takes merge patches only, so plain application/json is refused although the body would
// do. The last case differs from the right type in letter case alone and is refused too: the
// comparison is exact.
TEST_F(StateRoutes, PreferencesContentTypeIsCheckedAndQuoted) {
  struct Case {
    std::string content_type;  // "" sends none
    std::string got;
  } cases[] = {
      {"application/json", R"(\"application/json\")"},
      {"", R"(\"\")"},
      {"Application/Merge-Patch+Json", R"(\"Application/Merge-Patch+Json\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const Reply r = patch("/api/v1/preferences", R"({"file_browser":{"show_hidden":true}})", c.content_type);
    EXPECT_EQ(r.status, 400u);
    // The type is quoted inside a JSON string, so the expected text carries backslashes before
    // those quotes. The x delimiter is needed because the text itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(r.body, R"x({"category":"bad_request","error":"bad request: PATCH /preferences requires Content-Type: )x"
                      R"x(application/merge-patch+json (got )x" +
                          c.got + R"x()"})x");
  }
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));
}

TEST_F(StateRoutes, PreferencesMergePatch) {
  // The charset parameter is there on purpose: parameters after the media type must not get a
  // patch refused.
  const std::string mp = "application/merge-patch+json; charset=utf-8";
  // An empty body answers the current preferences and writes nothing.
  const Reply empty = patch("/api/v1/preferences", "", mp);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, server().call("GET", "/api/v1/preferences").body);
  EXPECT_FALSE(std::filesystem::exists(prefs_path()));

  const Reply tabs = patch("/api/v1/preferences",
                           R"({"file_browser":{"tabs":[{"id":"t1","name":"Docs"}],"tab_counter":1}})", mp);
  ASSERT_EQ(tabs.status, 200u);
  // Names only show_hidden. Objects merge key by key, so the tabs and the counter from the patch
  // before must survive.
  const Reply hidden = patch("/api/v1/preferences", R"({"file_browser":{"show_hidden":true}})", mp);
  ASSERT_EQ(hidden.status, 200u);
  const auto j = nlohmann::json::parse(hidden.body);
  EXPECT_EQ(j["file_browser"]["show_hidden"], true);
  EXPECT_EQ(j["file_browser"]["tabs"][0]["name"], "Docs");
  EXPECT_EQ(j["file_browser"]["tab_counter"], 1);
  EXPECT_NE(slurp(prefs_path()).find("Docs"), std::string::npos);
  EXPECT_EQ(server().call("GET", "/api/v1/preferences").body, hidden.body);

  const std::string saved = slurp(prefs_path());
  // null and 5 are valid JSON, but as merge patches they replace the whole document with something
  // that is no preferences object. The tab without an id fails at the same stage, while the
  // cut-off body fails earlier, in the parser.
  struct Case {
    std::string body;
    std::string prefix;
  } refused[] = {
      {"null", "bad request: preferences patch produced invalid state: "},
      {"5", "bad request: preferences patch produced invalid state: "},
      {R"({"file_browser":{"tabs":[{"name":"no id"}]}})", "bad request: preferences patch produced invalid state: "},
      {"{\"file_browser\":\n  {", "bad request: preferences patch is not valid JSON: "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const Reply r = patch("/api/v1/preferences", c.body, mp);
    EXPECT_EQ(r.status, 400u);
    const auto e = nlohmann::json::parse(r.body);
    EXPECT_EQ(e["category"], "bad_request");
    // rfind from position 0 matches only at the start, so this is a prefix test; the parser's own
    // wording after it is left open.
    EXPECT_EQ(e["error"].get<std::string>().rfind(c.prefix, 0), 0u) << r.body;
  }
  const auto syntax = nlohmann::json::parse(patch("/api/v1/preferences", "{\"file_browser\":\n  {", mp).body);
  EXPECT_NE(syntax["error"].get<std::string>().find("at line 2 column"), std::string::npos) << syntax.dump();
  // Neither the file nor the preferences held in memory may have moved after all the refusals.
  EXPECT_EQ(slurp(prefs_path()), saved);
  EXPECT_EQ(server().call("GET", "/api/v1/preferences").body, hidden.body);
}

}  // namespace
}  // namespace fenndb::api::test
