#include "platform/base64.h"

#include <gtest/gtest.h>

namespace fenndb {
namespace {

TEST(Base64, EncodesPaddedTexts) {
  struct Case { std::string in, out; } cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(as_bytes(c.in)), c.out) << c.in;
  }
}

TEST(Base64Strict, Table) {
  struct Case { std::string in; std::optional<std::string> out; } cases[] = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"", ""},
      {"+/+/", std::string("\xFB\xFF\xBF", 3)},
      {"QQ", std::nullopt},      // padding missing
      {"QR==", std::nullopt},    // low bits set
      {"QUJ=", std::nullopt},
      {"-_==", std::nullopt},    // URL-safe alphabet
      {"Q===", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"QQ=A", std::nullopt},
      {"QUJD\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_strict(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
    }
  }
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
  Bytes data;
  for (int n = 0; n < 300; ++n) {
    const std::string text = encode_base64(data);
    auto back = decode_base64_strict(text);
    ASSERT_TRUE(back) << n << ": " << text;
    EXPECT_EQ(*back, data) << n;
    data.push_back(static_cast<uint8_t>(n * 151 + 7));
  }
}

}  // namespace
}  // namespace fenndb
