// The chunk answer reader and the table-driven Base64 decoder against their
// references: the generic ChunksResponse reader with the first, one
// character at a time decoder. Both must give the same chunks or the same
// fault for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/base64.h"
#include "platform/base64_reference.h"
#include "remote/chunk_answer.h"
#include "remote/chunk_answer_reference.h"

namespace {

bool same_chunk_answers(const fenndb::Result<std::vector<fenndb::remote::FetchedChunk>, std::string>& a,
                        const fenndb::Result<std::vector<fenndb::remote::FetchedChunk>, std::string>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i)
    if ((*a)[i].hash != (*b)[i].hash || (*a)[i].data != (*b)[i].data) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus covers both.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto got = decode_base64_strict(text);
    const auto want = testing::reference_decode_base64_strict(text);
    fuzz_check(got.has_value() == want.has_value());
    if (got) fuzz_check(*got == *want && got->size() == base64_decoded_size(text));
  } else {
    fuzz_check(same_chunk_answers(remote::read_chunk_answer(text), testing::reference_read_chunk_answer(text)));
  }
  return 0;
}
