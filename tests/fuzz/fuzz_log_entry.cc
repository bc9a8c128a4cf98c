// Entry headers and entries read back from a file: any bytes give an entry or
// the decoder's error, never a crash or a buffer larger than the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/append_writer.h"
#include "engine/log_entry.h"
#include "test_util/mem_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  ByteView in(data, size);
  size_t pos = 0;
  while (pos < in.size()) {
    if (!engine::decode_entry_header(in, pos).ok()) break;
  }

  // The input as the log of a file with a valid header.
  auto state = std::make_shared<test::MemFileState>();
  {
    test::MemFile f(state);
    engine::FileHeader h = engine::new_file_header(1, 0);
    if (!engine::init_file_header(f, h).ok()) __builtin_trap();
  }
  state->data.insert(state->data.end(), in.begin(), in.end());
  auto w = engine::AppendWriter::open_on("fuzz", std::make_unique<test::MemFile>(state),
                                         std::make_unique<test::MemFile>(state));
  if (!w.ok()) __builtin_trap();
  auto e = w->read_entry_at(512, true);
  // An entry read's first read asks for a fixed 4 KiB even of a shorter
  // file; no read asks for more than that or than the file holds.
  constexpr size_t kEntryFirstRead = 4096;
  if (state->largest_read > std::max(state->data.size(), kEntryFirstRead)) __builtin_trap();
  if (e.ok() && e->header.entry_type == 1 && size < 4096) {
    (void)engine::chunk_data_from_entry(e->header.hash, e->header, e->value);
  }
  return 0;
}
