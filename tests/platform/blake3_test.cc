#include "platform/blake3.h"

#include <gtest/gtest.h>

#include <vector>

namespace fenndb {
namespace {

TEST(Blake3, KnownVectors) {
  EXPECT_EQ(to_hex(blake3(ByteView{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3({as_bytes("ab"), as_bytes("c")})), to_hex(blake3(as_bytes("abc"))));
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Every length around a block and the chunk boundary, cut into parts at
// varying places, in one call with more messages than one batch takes and
// block counts mixed: each digest is the one-by-one digest of its message.
TEST(Blake3, EachMatchesOneByOne) {
  std::vector<size_t> lengths;
  for (size_t len : {0, 1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 192, 193, 247, 248,
                     249, 255, 256, 257, 511, 512, 513, 959, 960, 961, 1023, 1024, 1025, 1088,
                     2048, 5000}) {
    lengths.push_back(len);
  }
  for (size_t len = 200; len < 330; len += 7) lengths.push_back(len);  // a log's small records
  Bytes data(6000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  std::vector<Blake3Message> messages;
  std::vector<Hash32> expected;
  for (size_t round = 0; round < 3; ++round) {
    for (size_t n = 0; n < lengths.size(); ++n) {
      const size_t len = lengths[n];
      const size_t from = (n * 17 + round * 5) % 400;
      const ByteView whole = ByteView(data).subspan(from, len);
      const size_t cut1 = len == 0 ? 0 : (n * 7 + round) % (len + 1);
      const size_t cut2 = cut1 + (len - cut1) / (round + 2);
      messages.push_back({{whole.subspan(0, cut1), whole.subspan(cut1, cut2 - cut1),
                           whole.subspan(cut2)}});
      expected.push_back(blake3(whole));
    }
  }
  std::vector<Hash32> got(messages.size());
  blake3_each(messages, got);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(to_hex(got[i]), to_hex(expected[i])) << "message " << i << " of "
                                                   << messages[i].parts[0].size() +
                                                          messages[i].parts[1].size() +
                                                          messages[i].parts[2].size()
                                                   << " bytes";
  }
  // A changed byte changes only its own message's digest.
  Bytes changed = data;
  changed[300] ^= 1;
  const ByteView one = ByteView(changed).subspan(100, 248);
  const ByteView other = ByteView(changed).subspan(400, 248);
  std::vector<Blake3Message> pair = {{{one, {}, {}}}, {{other, {}, {}}}};
  std::vector<Hash32> two(2);
  blake3_each(pair, two);
  EXPECT_NE(to_hex(two[0]), to_hex(blake3(ByteView(data).subspan(100, 248))));
  EXPECT_EQ(to_hex(two[1]), to_hex(blake3(ByteView(data).subspan(400, 248))));
}

}  // namespace
}  // namespace fenndb
