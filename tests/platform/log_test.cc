#include "platform/log.h"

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
  std::vector<std::string> seen;
  for (auto& r : cap.records()) seen.push_back(r.target + ": " + r.message);
  EXPECT_EQ(seen, (std::vector<std::string>{"fenndb::engine::storage_engine: engine debug",
                                            "fenndb_client: client warn"}));
  EXPECT_FALSE(set_filter("loud"));
  EXPECT_FALSE(set_filter("x=loud"));
  ASSERT_TRUE(set_filter("info"));
}

}  // namespace
}  // namespace fenndb::log
