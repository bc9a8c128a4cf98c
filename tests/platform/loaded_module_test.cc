/*
 * Checks that load_module_symbol turns the bytes of a shared object into a callable function, and
 * that its errors name the module and the cause. The image is a real library, located through this
 * process's memory map and read whole from disk. Without a mapped libm the success test is skipped
 * and the unknown-symbol case is left out.
 */
#include "platform/loaded_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fenndb {
namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A shared object the system surely has, standing in for a module: the
// maths library, found where this test's own process mapped it.
std::string libm_path() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The fields before the path, such as addresses, permissions and inode, contain no slash, so
    // the first one begins the path.
    const auto at = line.find('/');
    if (at != std::string::npos && line.find("/libm.so") != std::string::npos) return line.substr(at);
  }
  return {};
}

TEST(LoadedModule, AnImageIsLoadedFromMemoryAndItsFunctionCalled) {
  const std::string path = libm_path();
  if (path.empty()) GTEST_SKIP() << "this test process maps no libm";
  auto fn = load_module_symbol(file_bytes(path), "maths", "cos");
  ASSERT_TRUE(fn) << fn.error();
  // The cast must match the C signature of cos, since nothing checks it. The cosine of 0 is
  // exactly 1.
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*fn)(0.0), 1.0);
}

TEST(LoadedModule, WhatCannotBeLoadedIsNamedInTheError) {
  const std::string path = libm_path();
  const std::vector<uint8_t> garbage(4096, 0x5A);
  struct Case {
    std::vector<uint8_t> image;
    const char* symbol;
    std::string error_start;
  };
  std::vector<Case> cases = {
      {{}, "cos", "cannot load part: the executable carries no image of it"},
      {garbage, "cos", "cannot load part: "},
  };
  // Only a loadable image gets as far as the symbol lookup, so this case needs the real library.
  if (!path.empty()) cases.push_back({file_bytes(path), "no_such_function", "cannot load part: no no_such_function"});
  for (const Case& c : cases) {
    auto fn = load_module_symbol(c.image, "part", c.symbol);
    ASSERT_FALSE(fn) << c.error_start;
    EXPECT_EQ(fn.error().rfind(c.error_start, 0), 0u) << fn.error();
  }
}

}  // namespace
}  // namespace fenndb
