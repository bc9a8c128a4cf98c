// Hot tail blocks: any bytes give the lists or none, never a crash or a
// buffer larger than the input. Each input is tried as is and with its head
// CRC re-signed, so that mutations reach the counts and records.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/hot_tail.h"
#include "test_util/mem_file.h"

namespace {

void check_tail(fenndb::ByteView in) {
  using namespace fenndb;
  for (size_t h : {32, 64}) {
    auto t = engine::decode_hot_tail(in, h);
    if (t && engine::encode_hot_tail(*t, h).size() > in.size()) __builtin_trap();
    auto f = test::MemFile::of(Bytes(in.begin(), in.end()));
    auto r = engine::read_hot_tail(*f, 0, h);
    if (r.has_value() != t.has_value()) __builtin_trap();
    // The 18-byte head is read into a fixed buffer; beyond it, only what exists.
    if (f->state()->largest_read > std::max(in.size(), engine::kHotTailHeadSize)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenndb::Bytes in(data, data + size);
  check_tail(in);
  if (size >= fenndb::engine::kHotTailHeadSize) {
    fenndb::store_le<uint32_t>(in.data() + 14, static_cast<uint32_t>(crc32(0, in.data(), 14)));
    check_tail(in);
  }
  return 0;
}
