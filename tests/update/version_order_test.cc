/*
 * Checks with two tables which texts parse as a version and which of two versions counts as newer.
 * The tables belong together: a text that the first one refuses is ordered by its bytes in the
 * second.
 */
#include "update/version_order.h"

#include <gtest/gtest.h>

namespace fenndb::update {
namespace {

using V = std::array<uint32_t, 3>;

TEST(VersionOrder, ParseVersion) {
  // A piece may carry one plus sign and must fit in 32 bits, so 4294967295 parses and 4294967296
  // does not.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"0.1.3", V{0, 1, 3}},
      {"1.2.3.4", V{1, 2, 3}},
      {"+1.+2.+3", V{1, 2, 3}},
      {"4294967295.0.0", V{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(VersionOrder, VersionIsNewer) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // "0.9" beats "0.10" since neither has three pieces: the texts decide, and '9' sorts above '1'.
  const Case cases[] = {
      {"0.1.10", "0.1.3", true},   // numbers, not text
      {"0.1.3", "0.1.10", false},
      {"0.1.3", "0.1.3", false},
      {"1.0.0", "0.99.99", true},
      {"0.1.3.9", "0.1.3", false},  // the fourth piece is ignored
      // Texts that do not parse compare byte by byte.
      {"0.2", "0.1.3", true},
      {"0.1.3-beta", "0.1.3", true},
      {"0.9", "0.10", true},
      {"0.1.3", "0.1.3-beta", false},
  };
  for (const Case& c : cases) EXPECT_EQ(version_is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

}  // namespace
}  // namespace fenndb::update
