// Replacing a whole file so that a crash at any moment leaves either the old
// content or the new one, never a mix or an empty file:
//
//   1. write the new content to a fresh temporary file in the same folder
//      (".{name}.tmp-{pid}-{n}", created exclusively, never through a link);
//   2. fsync it, so its bytes are on disk before its name is;
//   3. rename it over the target (atomic within one file system);
//   4. fsync the folder, so the rename itself survives a power cut.
//
// A failure removes the temporary file and leaves the target as it was. A
// process killed between steps 1 and 3 leaves its temporary file behind
// (with the mode below); the target is untouched.
//
// Thread safety: any thread; concurrent replaces of one target each leave a
// whole file (the last rename wins), callers that care serialise them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb {

struct AtomicWriteOptions {
  // The exact mode of the new file (0600 for files that hold secrets). None:
  // 0666 less the umask.
  std::optional<mode_t> mode;
};

// Errors carry the OS error with the failing step's path:
// "{path}: No space left on device (os error 28)".
Result<void, IoError> replace_file_atomically(const std::filesystem::path& path,
                                              std::string_view content,
                                              AtomicWriteOptions options = {});

}  // namespace fenndb
