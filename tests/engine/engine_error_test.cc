/*
 * Pins the exact text EngineError gives for display and for debugging, and how an I/O error
 * becomes an engine error. A table pairs errors built by the factory functions with their display
 * text; separate tests cover the conversion and the debug form.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

namespace fenndb::engine {
namespace {

TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError error;
    const char* display;
  };
  // Type and algorithm codes are padded upper-case hexadecimal, two digits for an entry type (7
  // gives 0x07) and four for a hash algorithm (6 gives 0x0006), while the entry version and the
  // offset stay decimal. A poisoned lock has its own factory but reads as an IO error.
  const Case cases[] = {
      {EngineError::io(IoError::other("disk on fire")), "IO error: disk on fire"},
      {EngineError::invalid_magic(), "Invalid magic bytes"},
      {EngineError::invalid_entry_version(4), "Invalid entry version: 4"},
      {EngineError::invalid_entry_type(7), "Invalid entry type: 0x07"},
      {EngineError::invalid_entry_type(0xab), "Invalid entry type: 0xAB"},
      {EngineError::invalid_hash_algorithm(6), "Invalid hash algorithm: 0x0006"},
      {EngineError::corrupt_entry(12, "bad crc"), "Corrupt entry at offset 12: bad crc"},
      {EngineError::unexpected_eof(), "Unexpected end of file"},
      {EngineError::not_found("x"), "Not found: x"},
      {EngineError::already_exists("x"), "Already exists: x"},
      {EngineError::range_query_not_supported("soundex"),
       "Range query not supported: converter 'soundex' is not order-preserving"},
      {EngineError::json_parse("x"), "JSON parse error: x"},
      {EngineError::reserved_user_id(),
       "Cannot use the nil UUID (root user ID) for regular users or API keys"},
      {EngineError::unsafe_query_field("f"), "Unsafe query field: 'f' is not allowed in group queries"},
      {EngineError::patch_database("x"), "Patch database: x"},
      {EngineError::invalid_input("x"), "Invalid input: x"},
      {EngineError::snapshot_writes_disabled(), "Snapshot writes are disabled by lifecycle configuration"},
      {EngineError::durability_failure("x"), "Durability failure: x"},
      {EngineError::shutting_down(), "Storage engine is shutting down"},
      {EngineError::cyclic_symlink("/a"), "Cyclic symlink: /a"},
      {EngineError::symlink_depth_exceeded("/a"), "Symlink depth exceeded: /a"},
      {EngineError::poisoned_lock(), "IO error: poisoned lock: another task failed inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
}

TEST(EngineError, UnexpectedEofIoErrorDropsItsMessage) {
  // End of file gets its own kind, so callers can tell it from the errno failure below, which
  // keeps the IoError kind.
  auto e = EngineError::from_io(IoError::unexpected_eof());
  EXPECT_TRUE(e.is(EngineError::Kind::UnexpectedEof));
  EXPECT_EQ(e.to_string(), "Unexpected end of file");
  EXPECT_TRUE(EngineError::from_io(IoError::from_errno(28)).is(EngineError::Kind::IoError));
}

TEST(EngineError, DebugForm) {
  // The form follows the data an error carries: named fields in braces, a single string in
  // parentheses, or the bare name.
  EXPECT_EQ(EngineError::corrupt_entry(3, "r").debug_string(),
            "CorruptEntry { offset: 3, reason: \"r\" }");
  EXPECT_EQ(EngineError::not_found("x").debug_string(), "NotFound(\"x\")");
  EXPECT_EQ(EngineError::invalid_magic().debug_string(), "InvalidMagic");
}

}  // namespace
}  // namespace fenndb::engine
