// The chunk answer reader and the table-driven Base64 decoder against their
// references: the generic ChunksResponse reader with the first, one
// character at a time decoder. Both must give the same chunks or the same
// fault for any bytes. The decoder's input is also encoded, to OpenSSL's
// text and back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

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
    const ByteView bytes(data + 1, size - 1);
    std::string encoded(base64_encoded_size(bytes.size()) + 1, '#');
    encode_base64_to(bytes, encoded.data());
    fuzz_check(encoded.back() == '#');
    encoded.pop_back();
    std::string openssl(encoded.size() + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(openssl.data()), bytes.data(), static_cast<int>(bytes.size()));
    openssl.pop_back();
    fuzz_check(encoded == openssl && encode_base64(bytes) == encoded);
    const auto back = decode_base64_strict(encoded);
    fuzz_check(back && *back == Bytes(bytes.begin(), bytes.end()));
  } else {
    fuzz_check(same_chunk_answers(remote::read_chunk_answer(text), testing::reference_read_chunk_answer(text)));
  }
  return 0;
}
