/*
 * Checks loading and saving the lifecycle settings as a file inside the database itself, at a
 * fixed path in the system tree. Saving encodes the settings and stores the text as a file;
 * loading reads that file and parses it, and returns plain settings instead of an error. What
 * differs is the log: an absent or unreadable file gives the defaults silently, while text that
 * was read but can't be parsed also leaves a warning.
 */
#include "engine/lifecycle_ops.h"

#include <gtest/gtest.h>

#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using LifecycleOpsTest = FileTreeTest;

TEST_F(LifecycleOpsTest, NoFileGivesTheDefaultsSilently) {
  log::TEST_Capture capture;
  EXPECT_EQ(load_lifecycle_config(e()), LifecycleConfig{});
  EXPECT_TRUE(load_lifecycle_config(e()).snapshot_writes_enabled);
  EXPECT_TRUE(capture.matching("lifecycle").empty());
}

TEST_F(LifecycleOpsTest, SaveStoresExactlyTheTextAsASystemFile) {
  // Taken before the save so the test can show that writing a system file doesn't move the head.
  const Bytes head_before = head();
  const LifecycleConfig config{false, SnapshotRetention{6, 12}};
  ASSERT_TRUE(save_lifecycle_config(e(), config).ok());
  EXPECT_EQ(read("/.fenndb-config/lifecycle.json"),
            "{\n"
            "  \"snapshot_writes_enabled\": false,\n"
            "  \"snapshot_retention\": {\n"
            "    \"auto_months\": 6,\n"
            "    \"manual_months\": 12\n"
            "  }\n"
            "}");
  // The record is fetched by its path key, below the file layer, because the content type isn't
  // part of the text that read returns.
  auto entry = e().get_entry(key_bytes(*file_key("/.fenndb-config/lifecycle.json", 1)));
  ASSERT_TRUE(entry.ok() && entry->has_value());
  auto record = decode_file_record((*entry)->value, 32, (*entry)->header.entry_version);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->content_type, "application/json");
  EXPECT_EQ(head(), head_before);  // the system tree stays out of the root

  EXPECT_EQ(load_lifecycle_config(e()), config);
  // The second save goes to the same path, so the load must return the newer version and not the
  // first one.
  const LifecycleConfig back_on{true, SnapshotRetention{0, 4294967295u}};
  ASSERT_TRUE(save_lifecycle_config(e(), back_on).ok());
  EXPECT_EQ(load_lifecycle_config(e()), back_on);
}

TEST_F(LifecycleOpsTest, BadFileWarnsAndGivesTheDefaults) {
  store("/.fenndb-config/lifecycle.json", R"({"snapshot_writes_enabled": "no"})");
  // The capture starts after the store, so only what the load logs is counted.
  log::TEST_Capture capture;
  EXPECT_EQ(load_lifecycle_config(e()), LifecycleConfig{});
  auto warnings = capture.matching("Failed to parse /.fenndb-config/lifecycle.json",
                                   "fenndb::engine::lifecycle_config");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
}

// Only auto_months is given: manual_months becomes 0 and writes stay enabled, and the 6 is kept
// rather than the whole document dropped.
TEST_F(LifecycleOpsTest, PartialDocumentKeepsItsMembers) {
  store("/.fenndb-config/lifecycle.json", R"({"snapshot_retention": {"auto_months": 6}})");
  EXPECT_EQ(load_lifecycle_config(e()), (LifecycleConfig{true, SnapshotRetention{6, 0}}));
}

TEST_F(LifecycleOpsTest, UnreadableFileGivesTheDefaultsSilently) {
  ASSERT_TRUE(save_lifecycle_config(e(), LifecycleConfig{false, {}}).ok());
  const std::string text = encode_lifecycle_config(LifecycleConfig{false, {}});
  // Deletes the chunk that holds the text but leaves the file record, so the file is found and its
  // content is not. The chunk's key is the hash of its data, which is why the text must be encoded
  // again exactly as it was saved.
  ASSERT_TRUE(e().mark_entry_deleted(key_bytes(*chunk_hash(as_bytes(text), 1))).ok());
  log::TEST_Capture capture;
  EXPECT_EQ(load_lifecycle_config(e()), LifecycleConfig{});
  EXPECT_TRUE(capture.matching("lifecycle").empty());
}

}  // namespace
}  // namespace fenndb::engine
