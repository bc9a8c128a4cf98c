// Reading what a stub process writes to a FIFO.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace fenndb::test {

// The bytes written to `fifo` up to the writer's hang-up; none when nothing
// came within 20 seconds.
inline std::optional<std::string> read_fifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  bool hung_up = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hung_up && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) bytes.append(buf, n);
    else if (n == 0 && !bytes.empty()) hung_up = true;
  }
  ::close(fd);
  if (!hung_up) return std::nullopt;
  return bytes;
}

}  // namespace fenndb::test
