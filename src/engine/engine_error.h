// EngineError: the engine's one error type. Variants keep their frozen order
// (callers and logs rely on the texts); Display is to_string(), the debugging
// form is debug_string().
#pragma once

#include <cstdint>
#include <string>

#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb::engine {

class EngineError {
 public:
  // Frozen: the order of the variants is part of the interface.
  enum class Kind : uint8_t {
    IoError = 0,
    InvalidMagic = 1,
    InvalidEntryVersion = 2,
    InvalidEntryType = 3,
    InvalidHashAlgorithm = 4,
    CorruptEntry = 5,
    UnexpectedEof = 6,
    NotFound = 7,
    AlreadyExists = 8,
    RangeQueryNotSupported = 9,
    JsonParseError = 10,
    ReservedUserId = 11,
    UnsafeQueryField = 12,
    PatchDatabase = 13,
    InvalidInput = 14,
    SnapshotWritesDisabled = 15,
    DurabilityFailure = 16,
    ShuttingDown = 17,
    CyclicSymlink = 18,
    SymlinkDepthExceeded = 19,
    // Another engine holds the database's lock file. Carries the IoError
    // and shows as one ("IO error: Database '...' is locked ..."), so that
    // texts stay as they were; its own kind lets a caller tell a database
    // in use from a damaged one.
    DatabaseLocked = 20,
  };

  EngineError() = default;  // IoError with an empty message; only for Result<void>

  // An I/O error of kind UnexpectedEof becomes UnexpectedEof (its message is
  // dropped); every other I/O error becomes IoError unchanged.
  static EngineError from_io(IoError e);
  static EngineError io(IoError e) { return from_io(std::move(e)); }
  // IoError of kind Other: "poisoned lock: another task failed inside".
  static EngineError poisoned_lock();
  static EngineError database_locked(IoError e) {
    EngineError out(Kind::DatabaseLocked);
    out.io_ = std::move(e);
    return out;
  }

  static EngineError invalid_magic() { return EngineError(Kind::InvalidMagic); }
  static EngineError invalid_entry_version(uint8_t v) { return with_code(Kind::InvalidEntryVersion, v); }
  static EngineError invalid_entry_type(uint8_t t) { return with_code(Kind::InvalidEntryType, t); }
  static EngineError invalid_hash_algorithm(uint16_t a) { return with_code(Kind::InvalidHashAlgorithm, a); }
  static EngineError corrupt_entry(uint64_t offset, std::string reason);
  static EngineError unexpected_eof() { return EngineError(Kind::UnexpectedEof); }
  static EngineError not_found(std::string s) { return with_text(Kind::NotFound, std::move(s)); }
  static EngineError already_exists(std::string s) { return with_text(Kind::AlreadyExists, std::move(s)); }
  static EngineError range_query_not_supported(std::string converter) {
    return with_text(Kind::RangeQueryNotSupported, std::move(converter));
  }
  static EngineError json_parse(std::string s) { return with_text(Kind::JsonParseError, std::move(s)); }
  static EngineError reserved_user_id() { return EngineError(Kind::ReservedUserId); }
  static EngineError unsafe_query_field(std::string f) { return with_text(Kind::UnsafeQueryField, std::move(f)); }
  static EngineError patch_database(std::string s) { return with_text(Kind::PatchDatabase, std::move(s)); }
  static EngineError invalid_input(std::string s) { return with_text(Kind::InvalidInput, std::move(s)); }
  static EngineError snapshot_writes_disabled() { return EngineError(Kind::SnapshotWritesDisabled); }
  static EngineError durability_failure(std::string s) { return with_text(Kind::DurabilityFailure, std::move(s)); }
  static EngineError shutting_down() { return EngineError(Kind::ShuttingDown); }
  static EngineError cyclic_symlink(std::string s) { return with_text(Kind::CyclicSymlink, std::move(s)); }
  static EngineError symlink_depth_exceeded(std::string s) {
    return with_text(Kind::SymlinkDepthExceeded, std::move(s));
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Payloads; meaningful only for the variants that carry them.
  const IoError& io_error() const { return io_; }  // IoError, DatabaseLocked
  uint16_t code() const { return code_; }        // InvalidEntryVersion/Type/HashAlgorithm
  uint64_t offset() const { return offset_; }    // CorruptEntry
  const std::string& text() const { return text_; }  // text variants; CorruptEntry's reason

  // Display, for example "Corrupt entry at offset 12: bad crc".
  std::string to_string() const;
  // Variant name and payload, for example `CorruptEntry { offset: 12, reason: "bad crc" }`.
  std::string debug_string() const;
  static const char* kind_name(Kind k);

  bool operator==(const EngineError&) const = default;

 private:
  explicit EngineError(Kind k) : kind_(k) {}
  static EngineError with_code(Kind k, uint16_t c) {
    EngineError e(k);
    e.code_ = c;
    return e;
  }
  static EngineError with_text(Kind k, std::string s) {
    EngineError e(k);
    e.text_ = std::move(s);
    return e;
  }

  Kind kind_ = Kind::IoError;
  IoError io_;
  uint16_t code_ = 0;
  uint64_t offset_ = 0;
  std::string text_;
};

template <class T>
using EngineResult = Result<T, EngineError>;

// Converts an IoError-returning call's error inside FENNDB_TRY_MAP.
inline EngineError engine_error_from_io(IoError e) { return EngineError::from_io(std::move(e)); }

}  // namespace fenndb::engine

// FENNDB_TRY for calls that fail with IoError inside engine code.
#define FENNDB_TRY_IO(expr) FENNDB_TRY_MAP(expr, ::fenndb::engine::engine_error_from_io)
