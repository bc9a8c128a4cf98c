// The computer's host name as the client shows it: the name gethostname
// reports, cut at its first "." (the short name, as a desktop shows it).
// Bytes that are not UTF-8 are kept as they are; callers that need text
// convert.
//
// Thread safety: any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb {

// Fails with the OS error when the name cannot be read, and with
// InvalidData "host name is empty" for an empty name.
Result<std::string, IoError> host_name();

// The short form of a full name: up to the first ".".
std::string short_host_name(std::string_view full);

}  // namespace fenndb
