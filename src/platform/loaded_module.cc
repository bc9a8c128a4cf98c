#include "platform/loaded_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fenndb {
namespace {

// Newer kernels may refuse to run code from an in-memory file unless it
// asks to be executable; older ones do not know the flag.
#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

Result<int, std::string> memory_file(const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return std::string("memfd_create: ") + std::strerror(errno);
  return fd;
}

Result<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("write: ") + std::strerror(errno);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void*, std::string> load(std::span<const uint8_t> image, const std::string& name, const char* symbol) {
  if (image.empty()) return std::string("the executable carries no image of it");
  const int fd = FENNDB_TRY(memory_file(name));
  if (auto written = write_all(fd, image); !written) {
    ::close(fd);
    return written.error();
  }
  // Every symbol is resolved now: a missing one is an error here, not a
  // crash later. The loader knows a module by its path: the descriptor
  // stays open, as the module stays loaded, so that no later module gets
  // the same path and with it this one.
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ::close(fd);
    return std::string(::dlerror());
  }
  void* fn = ::dlsym(handle, symbol);
  if (fn == nullptr) return std::string("no ") + symbol;
  return fn;
}

}  // namespace

Result<void*, std::string> load_module_symbol(std::span<const uint8_t> image, const std::string& name,
                                              const char* symbol) {
  auto fn = load(image, name, symbol);
  if (!fn) return "cannot load " + name + ": " + fn.error();
  return fn;
}

}  // namespace fenndb
