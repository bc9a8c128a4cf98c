/*
 * Feeds a file to OpenSSL's SHA-256 in 64 KiB blocks, so memory use does not grow with the file,
 * and returns the digest as hex text or a message. The comparison with an expected digest is built
 * on that and turns every failure into false.
 */
#include "update/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/bytes.h"
#include "platform/io_error.h"

namespace fenndb::update {
namespace {

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::from_errno(errno, path.string()).message);
  // A null context makes ok false on the next line, which skips the loop but still closes the
  // descriptor.
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<uint8_t> buf(1 << 16);
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return unexpected(IoError::from_errno(err, path.string()).message);
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  uint8_t digest[32];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32) {
    return unexpected(std::string("sha256 failed"));
  }
  return to_hex(ByteView(digest, 32));
}

bool verify_file_sha256(const std::filesystem::path& path, std::string_view expected) {
  auto actual = file_sha256_hex(path);
  // Equal lengths let the loop index both texts; an empty expected digest never matches.
  if (!actual || actual->size() != expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    if ((*actual)[i] != ascii_lower(expected[i])) return false;
  }
  return true;
}

}  // namespace fenndb::update
