// Merge patches. The input is a stored document and a patch separated by a
// NUL byte. Every mode at a few depths must give a document that reads back
// (through its own stored form) unchanged, and Full must agree with
// LimitedReplace at a depth deeper than the patch.
#include <algorithm>
#include <cstdlib>

#include "engine/json_merge_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  fenndb::ByteView input(data, size);
  auto nul = std::find(input.begin(), input.end(), 0);
  if (nul == input.end()) return 0;
  fenndb::ByteView stored(input.begin(), nul);
  auto patch = parse_json_text(fenndb::ByteView(nul + 1, input.end()));
  if (!patch.ok()) return 0;
  for (auto mode : {MergePatchMode::Full, MergePatchMode::Replace, MergePatchMode::LimitedReplace,
                    MergePatchMode::LimitedKeep}) {
    for (uint32_t depth : {0u, 1u, 2u, 1000000u}) {
      auto merged = merge_json_document(stored, "/fuzz", *patch, mode, depth);
      if (!merged.ok()) continue;
      auto reread = parse_json_document(*merged, "/fuzz");
      if (!reread.ok()) std::abort();
      auto again = serialize_json_document(*reread);
      if (!again.ok() || *again != *merged) std::abort();
    }
  }
  auto full = merge_json_document(stored, "/fuzz", *patch, MergePatchMode::Full, 0);
  auto deep = merge_json_document(stored, "/fuzz", *patch, MergePatchMode::LimitedReplace, 1000000);
  if (full.ok() != deep.ok() || (full.ok() && *full != *deep)) std::abort();
  return 0;
}
