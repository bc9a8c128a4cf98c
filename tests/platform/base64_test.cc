#include "platform/base64.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/base64_reference.h"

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

// Every way a text can fail: length, alphabet, padding place, the bits past
// the data, and each of those in a long text past the unrolled groups.
TEST(Base64Strict, Table) {
  const std::string long_ok = std::string(40, 'A');
  struct Case { std::string in; std::optional<std::string> out; } cases[] = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"", ""},
      {"+/+/", std::string("\xFB\xFF\xBF", 3)},
      {long_ok, std::string(30, '\0')},
      {long_ok + "QQ==", std::string(30, '\0') + "A"},
      {"QQ", std::nullopt},      // padding missing
      {"QUJ", std::nullopt},
      {"Q", std::nullopt},
      {"QR==", std::nullopt},    // low bits set
      {"QUJ=", std::nullopt},
      {"-_==", std::nullopt},    // URL-safe alphabet
      {"QUJ-", std::nullopt},
      {"Q===", std::nullopt},    // padding too early
      {"====", std::nullopt},
      {"=QQQ", std::nullopt},
      {"QQ=A", std::nullopt},    // data after padding
      {"QQ==QQ==", std::nullopt},
      {"QUI=QUJD", std::nullopt},
      {"QUJD\n", std::nullopt},  // whitespace
      {"QU D", std::nullopt},
      {std::string("QU\0D", 4), std::nullopt},
      {"QUJ\xC3", std::nullopt},  // a byte above 0x7F
      {long_ok + "QUJ-", std::nullopt},
      {"A-" + long_ok + "AA", std::nullopt},
      {long_ok.substr(0, 36) + "=" + "AAA" + "QQ==", std::nullopt},
      {long_ok + "QR==", std::nullopt},
      {long_ok + "QUJ=", std::nullopt},
      {long_ok + "QQ=A", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_strict(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    ASSERT_EQ(testing::reference_decode_base64_strict(c.in).has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
      EXPECT_EQ(base64_decoded_size(c.in), got->size()) << c.in;
    }
  }
}

// Each byte value at every place of texts of every length up to a few
// unrolled groups, and of texts long enough for the vector runs: the
// decoder and the reference agree on each.
TEST(Base64Strict, AgreesWithTheReferenceOnEveryOneByteChange) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 20; ++n) lengths.push_back(n);
  for (size_t n : {33, 34, 35, 36, 70, 71, 72}) lengths.push_back(n);
  for (size_t n : lengths) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = encode_base64(data);
    for (size_t at = 0; at < text.size(); ++at) {
      for (int probe = 0; probe < 256; ++probe) {
        std::string t = text;
        t[at] = static_cast<char>(probe);
        auto want = testing::reference_decode_base64_strict(t);
        auto got = decode_base64_strict(t);
        ASSERT_EQ(got.has_value(), want.has_value()) << n << " " << at << " " << probe;
        if (got) ASSERT_EQ(*got, *want) << t;
      }
    }
  }
}

std::string openssl_base64(const Bytes& data) {
  std::string out(base64_encoded_size(data.size()) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Every length through the vector runs, the six-byte steps and each tail,
// and long random texts, with every byte value at every place of those up
// to 40 bytes (past the first vector run): the text is OpenSSL's,
// encode_base64_to writes no more than its size, and the strict decoder
// gives the bytes back.
TEST(Base64, EncoderAgreesWithOpenSsl) {
  std::mt19937 rng(11);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65536 + 1, 262144}) lengths.push_back(n);
  for (size_t n : lengths) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t at = 0; at < (n <= 40 ? n : 1); ++at) {
      for (int v = 0; v < 256; ++v) {
        data[at] = static_cast<uint8_t>(v);
        const std::string want = openssl_base64(data);
        std::string got(want.size() + 8, '#');
        encode_base64_to(data, got.data());
        ASSERT_EQ(got.substr(want.size()), std::string(8, '#')) << n;
        got.resize(want.size());
        ASSERT_EQ(got, want) << n << " " << at << " " << v;
      }
    }
    const std::string text = encode_base64(data);
    ASSERT_EQ(text, openssl_base64(data)) << n;
    ASSERT_EQ(text.size(), base64_encoded_size(n));
    ASSERT_EQ(decode_base64_strict(text), data) << n;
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
