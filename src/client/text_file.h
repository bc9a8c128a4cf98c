// Reading a small text file whole (config.yaml, preferences.yaml): the bytes
// must be well-formed UTF-8. Errors: the OS error (a folder gives "Is a
// directory (os error 21)"); InvalidData "stream did not contain valid
// UTF-8" for other bytes.
//
// Thread safety: any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb::client {

Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Whether `text` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view text);

}  // namespace fenndb::client
