// Glob patterns. The input is a pattern and a text separated by a NUL byte.
// Matching must end (the sanitizers and the fuzzer's time-out catch the
// rest), and one more leading "!!" must not change the answer while one "!"
// inverts it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/index_glob.h"
#include "platform/glob_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string pattern(input.substr(0, nul));
  const std::string_view text = input.substr(nul + 1);
  const bool m = fenndb::glob_match(pattern, text);
  if (fenndb::glob_match("!!" + pattern, text) != m) std::abort();
  if (fenndb::glob_match("!" + pattern, text) == m) std::abort();
  (void)fenndb::engine::index_config_matches(pattern, text);
  return 0;
}
