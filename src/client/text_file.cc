/*
 * Reads a file to its end through a POSIX descriptor and hands the bytes back only if they are
 * UTF-8 throughout.
 */
#include "client/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "records/utf8.h"

namespace fenndb::client {

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = records::utf8_sequence_length(text, i);
    // Zero marks a malformed sequence; going on with it would leave the loop standing still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a sequence may straddle two reads.
  if (!is_utf8(out)) return IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8", 0};
  return out;
}

}  // namespace fenndb::client
