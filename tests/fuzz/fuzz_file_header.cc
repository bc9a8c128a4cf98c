// Header slots: any bytes decode to a header or an error, never a crash. Each
// input is tried as is and with its CRC re-signed, so that mutations reach
// the checks after the CRC.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "engine/file_header.h"
#include "test_util/mem_file.h"

namespace {

void check(fenndb::ByteView in) {
  using namespace fenndb;
  auto h = engine::decode_file_header(in);
  if (h.ok()) {
    // Whatever decodes survives an encode and decode unchanged.
    auto again = engine::decode_file_header(engine::encode_file_header(*h));
    if (!again.ok() || !(*again == *h)) __builtin_trap();
  }
  auto f = test::MemFile::of(Bytes(in.begin(), in.end()));
  (void)engine::read_file_header(*f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  Bytes in(data, data + size);
  check(in);
  if (size >= engine::kHeaderSlotSize) {
    store_le<uint32_t>(in.data() + engine::kHeaderCrcOffset,
                       static_cast<uint32_t>(crc32(0, in.data(), engine::kHeaderCrcOffset)));
    check(in);
  }
  return 0;
}
