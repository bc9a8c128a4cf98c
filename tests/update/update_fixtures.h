// What the update tests set up: the built client placed at a path of the
// test's choosing, as if installed there, the test server as the update
// service of a folder, and a wait for what another process does.
//
// install_client makes a hard link where the file system allows (the
// sanitizer build is large), else a copy. Nothing writes through the path;
// an update renames over it, which leaves the built file alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/client_process.h"
#include "test_util/test_server.h"

namespace fenndb::testing {

inline void install_client(const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::create_hard_link(app::testing::client_binary(), at, ec);
  if (ec) std::filesystem::copy_file(app::testing::client_binary(), at);
}

// The test server serving `dir` as its update folder; `chunked` sends the
// downloads without a Content-Length.
inline std::unique_ptr<TestServer> update_service(const std::filesystem::path& dir, bool chunked = false) {
  TestServerOptions options;
  options.extra_args = {"--update-dir", dir.string()};
  if (chunked) options.extra_args.push_back("--update-chunked");
  return std::make_unique<TestServer>(options);
}

// Polls (every 20 ms) until `done` holds; false once `limit` passed.
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace fenndb::testing
