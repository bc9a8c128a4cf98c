/*
 * Runs check_for_update() in this process against a local test server and compares the status
 * record it leaves in an UpdateState. A test shapes the server's answer with a version.json file
 * in the served folder, a fault rule, or neither, which gives a 404. The fixture trusts the
 * signing key and points the endpoint variable at the server before each test, since the check
 * depends on both. The cases cover verified and rejected answers, server errors, a timeout and an
 * abandoned state.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_util/scoped_env.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"
#include "test_util/update_signer.h"
#include "update_fixtures.h"
#include "update/trusted_keys.h"
#include "update/update_origin.h"

namespace fenndb::update {
namespace {

using nlohmann::json;

// The test server as the update service, its answers signed with a key
// this test made and trusts.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_.trust();
    env_.set(kUpdateEndpointEnv, server_.base_url());
  }

  void answer(const json& body) { testing::write_file(dir_.path() / "version.json", body.dump()); }
  json signed_answer(std::string_view version) {
    return signer_.version_answer(version, testing::UpdateSigner::manifest(version, "fenndb-client-x", "bytes"));
  }
  records::UpdateStatus check() {
    check_for_update(state_);
    return state_.copy();
  }

  // Declaration order matters here: service_ is built from dir_'s path and server_ refers into
  // service_. Destruction runs the other way, so the server goes before the folder it serves.
  fenndb::test::TempDir dir_;
  std::unique_ptr<fenndb::testing::TestServer> service_ = testing::update_service(dir_.path());
  fenndb::testing::TestServer& server_ = *service_;
  fenndb::test::ScopedEnv env_;
  testing::UpdateSigner signer_;
  UpdateState state_;
};

TEST_F(UpdateCheck, AsksTheOriginWithoutItsTrailingSlashesAndA404IsNoUpdate) {
  env_.set(kUpdateEndpointEnv, server_.base_url() + "//");
  // Taken before the check, so a last_checked at or after it must come from this run.
  const auto before = records::Timestamp::now();
  const records::UpdateStatus s = check();
  const json log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/api/version?os=linux&arch=" + std::string(records::kUpdateArch));
  EXPECT_EQ(log[0]["status"], 404);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.error, std::nullopt);
  ASSERT_TRUE(s.last_checked);
  EXPECT_GE(*s.last_checked, before);
  EXPECT_EQ(s.current_version, "0.1.3");
  EXPECT_EQ(s.platform, records::kPlatformKey);
}

TEST_F(UpdateCheck, EachOutcomeReplacesTheWholeRecord) {
  // The signature is genuine but covers another manifest, so the answer parses and only
  // verification fails.
  json unsigned_answer = signed_answer("0.2.0");
  unsigned_answer["signature"] = signer_.sign_manifest(json{{"version", "other"}});
  json no_version = signed_answer("0.2.0");
  no_version.erase("version");
  json empty_platform = signed_answer("0.1.10");
  empty_platform["platform"] = "";
  struct Case {
    const char* name;
    std::optional<json> body;    // none: no version.json
    std::optional<int> status;   // a fault rule's status
    bool available;
    std::string error;           // "" none; a text ending in ": " is a prefix
    bool checked;
    std::optional<std::string> latest;
  };
  // All rows share one state_, and their order makes leftovers show: the 500 that follows
  // "verified newer" must clear 0.1.10 again. That version is also chosen for the comparison,
  // because as plain text "0.1.10" sorts before "0.1.3", while by number 10 is above 3.
  const Case cases[] = {
      {"verified newer", signed_answer("0.1.10"), {}, true, "", true, "0.1.10"},
      {"500", std::nullopt, 500, false, "server returned 500", false, std::nullopt},
      {"verified same", signed_answer("0.1.3"), {}, false, "", true, "0.1.3"},
      {"503", std::nullopt, 503, false, "", true, std::nullopt},
      {"no version", no_version, {}, false, "parse: ", false, std::nullopt},
      {"bad signature", unsigned_answer, {}, false, "signature: ed25519 verification failed", true, "0.2.0"},
      {"empty platform", empty_platform, {}, true, "", true, "0.1.10"},
      {"not JSON", json("{"), {}, false, "parse: ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a row that has no body would be served the previous row's file.
    std::filesystem::remove(dir_.path() / "version.json");
    if (c.body) {
      // A string body is written raw. Dumping it would add quotes around the brace and turn the
      // broken text into a valid JSON string.
      if (c.body->is_string()) {
        testing::write_file(dir_.path() / "version.json", c.body->get<std::string>());
      } else {
        answer(*c.body);
      }
    }
    // One use only, so the rule is spent by this row's check and does not reach the next row.
    if (c.status) server_.add_fault({{"path", "/api/version"}, {"status", *c.status}, {"times", 1}});
    const records::UpdateStatus s = check();
    EXPECT_EQ(s.available, c.available);
    if (c.error.empty()) {
      EXPECT_EQ(s.error, std::nullopt);
    } else {
      ASSERT_TRUE(s.error);
      // The parser's own wording after "parse: " is left open; other errors must match in full.
      EXPECT_TRUE(c.error.ends_with(": ") ? s.error->starts_with(c.error) : *s.error == c.error) << *s.error;
    }
    EXPECT_EQ(s.last_checked.has_value(), c.checked);
    EXPECT_EQ(s.latest_version, c.latest);
    EXPECT_EQ(s.platform, records::kPlatformKey);
    EXPECT_EQ(s.current_version, "0.1.3");
    if (c.latest) {
      // Copied whether or not the answer verified.
      EXPECT_EQ(s.download_url, "https://example.invalid/ignored");
      EXPECT_EQ(s.release_notes_url, "https://example.invalid/notes");
      EXPECT_EQ(s.key_id, signer_.key_id());
      EXPECT_EQ(s.signed_manifest, c.body->at("signed_manifest"));
      EXPECT_EQ(s.signature, c.body->at("signature"));
    } else {
      EXPECT_EQ(s.signed_manifest, std::nullopt);
      EXPECT_EQ(s.download_url, std::nullopt);
    }
  }
}

TEST_F(UpdateCheck, ASlowServiceIsANetworkErrorAtTheTenSecondLimit) {
  answer(signed_answer("0.1.10"));
  // The delay lies beyond the limit, so a check that waited for the answer would take at least 12
  // s and report 0.1.10. The accepted span of 9.5 to 12 s leaves half a second of slack below ten
  // seconds.
  server_.add_fault({{"path", "/api/version"}, {"delay_ms", 12000}, {"times", 1}});
  const auto start = std::chrono::steady_clock::now();
  const records::UpdateStatus s = check();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("network: ")) << *s.error;
  EXPECT_EQ(s.last_checked, std::nullopt);
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::milliseconds(12000));
}

TEST_F(UpdateCheck, AnAbandonedCheckStoresNothing) {
  answer(signed_answer("0.1.10"));
  // The answer on offer is newer and properly signed, so only the abandoned state can explain a
  // record still equal to the initial one.
  state_.abandon();
  EXPECT_EQ(check(), records::initial_update_status());
}

}  // namespace
}  // namespace fenndb::update
