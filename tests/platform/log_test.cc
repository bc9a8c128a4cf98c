/*
 * Checks which records pass the log filter, judged by what a capture collected, and when output is
 * coloured. The filter is set by a free function and not on the capture, so the first test ends by
 * setting a plain level in place of its own rules.
 */
#include "platform/log.h"
#include "platform/log_colour.h"

#include <gtest/gtest.h>

namespace fenndb::log {
namespace {

TEST(Log, FilterPicksLongestMatchingTarget) {
  TEST_Capture cap;
  ASSERT_TRUE(set_filter("warn,fenndb::engine=debug,fenndb::engine::kv_expand=error"));
  get("fenndb::engine::storage_engine")->debug("engine debug");
  get("fenndb::engine::kv_expand")->warn("expand warn");
  get("fenndb::engineering")->info("not under the engine target");
  get("fenndb_client")->warn("client warn");
  // Two of the four records get through. The longer kv_expand rule asks for error and drops the
  // warn, and fenndb::engineering falls back to the plain warn because a rule matches whole ::
  // parts only.
  std::vector<std::string> seen;
  for (auto& r : cap.records()) seen.push_back(r.target + ": " + r.message);
  EXPECT_EQ(seen, (std::vector<std::string>{"fenndb::engine::storage_engine: engine debug",
                                            "fenndb_client: client warn"}));
  EXPECT_FALSE(set_filter("loud"));
  EXPECT_FALSE(set_filter("x=loud"));
  ASSERT_TRUE(set_filter("info"));
}

TEST(Log, ColourOnlyOnATerminalAndNeverWithNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool colour;
  };
  // An empty no_color counts as unset.
  for (const Case& c : std::vector<Case>{{true, nullptr, true},
                                         {true, "", true},
                                         {true, "1", false},
                                         {false, nullptr, false},
                                         {false, "", false},
                                         {false, "1", false}}) {
    EXPECT_EQ(colour_wanted(c.terminal, c.no_color), c.colour)
        << c.terminal << " " << (c.no_color ? c.no_color : "(unset)");
  }
}

}  // namespace
}  // namespace fenndb::log
