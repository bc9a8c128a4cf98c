// IoError: an operating-system style error with a kind and a message. This is
// where errno becomes a value; every other layer converts IoError once into
// its own error type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fenndb {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno, 0 when the error did not come from the OS

  // "No such file or directory (os error 2)", prefixed by `context: ` when given.
  static IoError from_errno(int err, std::string_view context = {});
  static IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer", 0}; }
  static IoError other(std::string msg) { return {IoErrorKind::Other, std::move(msg), 0}; }

  // The error's own text: its message.
  const std::string& to_string() const { return message; }
  bool operator==(const IoError&) const = default;
};

IoErrorKind io_error_kind_from_errno(int err);

}  // namespace fenndb
