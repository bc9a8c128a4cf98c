// SHA-256 of a file, read as a stream, and the check of a download against
// the digest its manifest names.
//
// Thread safety: pure functions over the file system; they block.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace fenndb::update {

// 64 lower-case hex digits, or why the file could not be read.
Result<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// True when the file's digest equals `expected` ignoring ASCII case (so an
// upper-case digest matches); a file that cannot be read does not match.
bool verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace fenndb::update
