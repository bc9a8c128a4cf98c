#include "platform/blake3.h"

#include <gtest/gtest.h>

namespace fenndb {
namespace {

TEST(Blake3, KnownVectors) {
  EXPECT_EQ(to_hex(blake3(ByteView{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3({as_bytes("ab"), as_bytes("c")})), to_hex(blake3(as_bytes("abc"))));
  EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace fenndb
