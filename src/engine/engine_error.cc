/*
 * Builds the error values that take more than filling a single field, and renders every kind as
 * text. A value is a kind plus four payload slots (I/O error, code, offset, text), and a factory
 * fills just the slots its kind uses, so both renderers choose what to print by kind. to_string
 * gives the readable sentence, while debug_string gives the variant name, taken from kind_name,
 * with the raw payload. A new kind needs a case in to_string and kind_name, and one in
 * debug_string if it carries a payload.
 */
#include "engine/engine_error.h"

#include <fmt/format.h>

namespace fenndb::engine {

EngineError EngineError::from_io(IoError e) {
  // Folding this case in means is(Kind::UnexpectedEof) holds for a short read whether it was
  // reported as an I/O error or made by unexpected_eof().
  if (e.kind == IoErrorKind::UnexpectedEof) return unexpected_eof();
  EngineError r(Kind::IoError);
  r.io_ = std::move(e);
  return r;
}

EngineError EngineError::poisoned_lock() {
  // Kind Other passes through from_io unconverted, so the message survives.
  return from_io(IoError{IoErrorKind::Other, "poisoned lock: another task failed inside", 0});
}

EngineError EngineError::corrupt_entry(uint64_t offset, std::string reason) {
  // This kind fills two slots, offset and text, which neither with_code nor with_text can do.
  EngineError e(Kind::CorruptEntry);
  e.offset_ = offset;
  e.text_ = std::move(reason);
  return e;
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::IoError:
    case Kind::DatabaseLocked: return fmt::format("IO error: {}", io_.to_string());
    case Kind::InvalidMagic: return "Invalid magic bytes";
    case Kind::InvalidEntryVersion: return fmt::format("Invalid entry version: {}", code_);
    // Code 10 prints as 0x0A: two digits suffice because the factory takes a uint8_t. Hash
    // algorithms are 16 bits wide and get four digits.
    case Kind::InvalidEntryType: return fmt::format("Invalid entry type: 0x{:02X}", code_);
    case Kind::InvalidHashAlgorithm: return fmt::format("Invalid hash algorithm: 0x{:04X}", code_);
    case Kind::CorruptEntry: return fmt::format("Corrupt entry at offset {}: {}", offset_, text_);
    case Kind::UnexpectedEof: return "Unexpected end of file";
    case Kind::NotFound: return fmt::format("Not found: {}", text_);
    case Kind::AlreadyExists: return fmt::format("Already exists: {}", text_);
    case Kind::RangeQueryNotSupported:
      return fmt::format("Range query not supported: converter '{}' is not order-preserving", text_);
    case Kind::JsonParseError: return fmt::format("JSON parse error: {}", text_);
    case Kind::ReservedUserId:
      return "Cannot use the nil UUID (root user ID) for regular users or API keys";
    case Kind::UnsafeQueryField:
      return fmt::format("Unsafe query field: '{}' is not allowed in group queries", text_);
    case Kind::PatchDatabase: return fmt::format("Patch database: {}", text_);
    case Kind::InvalidInput: return fmt::format("Invalid input: {}", text_);
    case Kind::SnapshotWritesDisabled: return "Snapshot writes are disabled by lifecycle configuration";
    case Kind::DurabilityFailure: return fmt::format("Durability failure: {}", text_);
    case Kind::ShuttingDown: return "Storage engine is shutting down";
    case Kind::CyclicSymlink: return fmt::format("Cyclic symlink: {}", text_);
    case Kind::SymlinkDepthExceeded: return fmt::format("Symlink depth exceeded: {}", text_);
  }
  // Reached only when kind_ holds a value outside the enum. The switch has no default label, so
  // compilers can warn about a kind left out.
  return "unknown engine error";
}

// Returns string literals, so the pointer stays valid for the whole run and needs no freeing.
const char* EngineError::kind_name(Kind k) {
  switch (k) {
    case Kind::IoError: return "IoError";
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::InvalidEntryVersion: return "InvalidEntryVersion";
    case Kind::InvalidEntryType: return "InvalidEntryType";
    case Kind::InvalidHashAlgorithm: return "InvalidHashAlgorithm";
    case Kind::CorruptEntry: return "CorruptEntry";
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::NotFound: return "NotFound";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::RangeQueryNotSupported: return "RangeQueryNotSupported";
    case Kind::JsonParseError: return "JsonParseError";
    case Kind::ReservedUserId: return "ReservedUserId";
    case Kind::UnsafeQueryField: return "UnsafeQueryField";
    case Kind::PatchDatabase: return "PatchDatabase";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::SnapshotWritesDisabled: return "SnapshotWritesDisabled";
    case Kind::DurabilityFailure: return "DurabilityFailure";
    case Kind::ShuttingDown: return "ShuttingDown";
    case Kind::CyclicSymlink: return "CyclicSymlink";
    case Kind::SymlinkDepthExceeded: return "SymlinkDepthExceeded";
    case Kind::DatabaseLocked: return "DatabaseLocked";
  }
  return "Unknown";
}

std::string EngineError::debug_string() const {
  const char* name = kind_name(kind_);
  switch (kind_) {
    case Kind::IoError:
    case Kind::DatabaseLocked:
      // Doubled braces are fmt's escape for literal ones. The kind and message are printed
      // separately here, where to_string relies on the I/O error's own text.
      return fmt::format("{}(Custom {{ kind: {}, error: \"{}\" }})", name,
                         io_error_kind_name(io_.kind), io_.message);
    case Kind::InvalidEntryVersion:
    case Kind::InvalidEntryType:
    // Codes are decimal here, so entry type 10 gives InvalidEntryType(10) where to_string shows
    // 0x0A.
    case Kind::InvalidHashAlgorithm: return fmt::format("{}({})", name, code_);
    case Kind::CorruptEntry:
      return fmt::format("CorruptEntry {{ offset: {}, reason: \"{}\" }}", offset_, text_);
    case Kind::NotFound:
    case Kind::AlreadyExists:
    case Kind::RangeQueryNotSupported:
    case Kind::JsonParseError:
    case Kind::UnsafeQueryField:
    case Kind::PatchDatabase:
    case Kind::InvalidInput:
    case Kind::DurabilityFailure:
    case Kind::CyclicSymlink:
    case Kind::SymlinkDepthExceeded: return fmt::format("{}(\"{}\")", name, text_);
    // Kinds without a payload print as the bare name. A new kind with a payload would also land
    // here and silently lose it.
    default: return name;
  }
}

}  // namespace fenndb::engine
