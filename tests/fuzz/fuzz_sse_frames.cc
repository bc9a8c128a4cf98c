// The event-stream frame splitter: the same bytes give the same frames
// however the reads cut them (the cuts are taken from the input), and a
// frame that never ends is refused at the bound instead of growing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sync/runner/event_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  if (size == 0) return 0;
  const size_t bound = 1 + data[0] % 128;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  sync::SseFrameSplitter whole(bound);
  std::vector<std::string> at_once;
  const bool whole_ok = whole.push(text, at_once);

  sync::SseFrameSplitter cut(bound);
  std::vector<std::string> in_pieces;
  bool cut_ok = true;
  size_t pos = 0;
  for (size_t i = 0; pos < text.size() && cut_ok; ++i) {
    const size_t n = 1 + static_cast<unsigned char>(text[i % text.size()]) % 7;
    cut_ok = cut.push(text.substr(pos, n), in_pieces);
    pos += n;
    if (cut.pending() > bound + 8) std::abort();
  }
  // A frame longer than the bound may be refused on the way; when neither
  // refused, both saw the same frames.
  if (whole_ok && cut_ok && at_once != in_pieces) std::abort();
  return 0;
}
