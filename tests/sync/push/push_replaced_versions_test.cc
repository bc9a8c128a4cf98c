/*
 * Checks the search for a version that a commit overwrote without the push having seen it. The
 * search finds the sent hash in the history and looks at the version directly before it. That
 * version is reported when its hash is none of the recorded, seen and sent ones. An empty hash or
 * a missing commit gives no result.
 */
#include "sync/push/push_replaced_versions.h"

#include <gtest/gtest.h>

namespace fenndb::sync {
namespace {

// Hashes of the versions in play: the recorded one, one the push saw on the
// server, the one it sent, and one it never saw.
const std::string kRecorded(64, 'a'), kSeen(64, 'b'), kSent(64, 'c'), kUnseen(64, 'd'), kLater(64, 'e');

// The id comes from the first hash character, so kUnseen becomes "id-d". Rows without times list
// the oldest version first; with times, the times decide the order.
ServerFileVersion v(const std::string& hash, int64_t at = 0) { return {"id-" + hash.substr(0, 1), hash, at}; }

TEST(PushReplacedVersionsTest, FindsTheVersionRightBeforeTheCommitWhenThePushNeverSawIt) {
  const CommittedFile file{"/docs/a.txt", kSent, kRecorded, kSeen};
  struct Case {
    const char* what;
    std::vector<ServerFileVersion> history;
    std::optional<std::string> replaced;
    bool newest;
  };
  const Case cases[] = {
      {"the commit replaced the recorded version", {v(kRecorded), v(kSent)}, std::nullopt, false},
      {"it replaced the version the push saw", {v(kRecorded), v(kSeen), v(kSent)}, std::nullopt, false},
      {"a write landed inside the window", {v(kRecorded), v(kUnseen), v(kSent)}, "id-d", true},
      {"and another after the commit", {v(kRecorded), v(kUnseen), v(kSent), v(kLater)}, "id-d", false},
      {"the path was new", {v(kSent)}, std::nullopt, false},
      {"the history does not show the commit", {v(kRecorded), v(kUnseen)}, std::nullopt, false},
      {"the same bytes written on both sides", {v(kRecorded), v(kSent), v(kSent)}, std::nullopt, false},
      {"a version without hash", {v(kRecorded), v(""), v(kSent)}, std::nullopt, false},
      {"newest first, with times", {v(kSent, 30), v(kUnseen, 20), v(kRecorded, 10)}, "id-d", true},
      {"hex case differs", {v(kRecorded), v(kUnseen), v(std::string(64, 'C'))}, "id-d", true},
  };
  for (const Case& c : cases) {
    auto got = replaced_unseen(c.history, file);
    ASSERT_EQ(got.has_value(), c.replaced.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->version.version_id, *c.replaced) << c.what;
    EXPECT_EQ(got->version.hash, kUnseen) << c.what;
    // False means a later write already sits on top of the commit.
    EXPECT_EQ(got->commit_is_newest, c.newest) << c.what;
  }
}

}  // namespace
}  // namespace fenndb::sync
