/*
 * Turns an errno value into an IoError: the kind comes from a fixed table, the message from the
 * system's text for the code, and the raw number is kept beside them.
 */
#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fenndb {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators; with no default in the switch, a compiler
  // can warn about an enumerator left without a name.
  return "Other";
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so a label of its own would be a duplicate case.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    // The exact code is not lost here: from_errno keeps it in os_code and in the message.
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* text = strerror_r(err, buf, sizeof buf);
  // `text` may point into `buf`, so it must be copied into the message before returning.
  // from_errno(2, "open") gives "open: No such file or directory (os error 2)" with kind NotFound.
  std::string msg = context.empty() ? fmt::format("{} (os error {})", text, err)
                                    : fmt::format("{}: {} (os error {})", context, text, err);
  return IoError{io_error_kind_from_errno(err), std::move(msg), err};
}

}  // namespace fenndb
