// Reading one /sync/chunks answer of 64 chunks of 256 KiB (16 MiB; 4 chunks
// with FENNDB_BENCH_SMALL=1): the one-pass reader beside the generic reader
// with the first, one character at a time decoder, and the Base64 decoders
// alone, and the Base64 encoder of the test server's answer beside OpenSSL's.
// Counter: bytes of chunk data per second.
#include <benchmark/benchmark.h>

#include <string>

#include <openssl/evp.h>

#include "bench_util.h"
#include "platform/base64.h"
#include "platform/base64_reference.h"
#include "remote/chunk_answer.h"
#include "remote/chunk_answer_reference.h"

namespace fenndb::bench {
namespace {

constexpr uint64_t kAnswerChunk = 256 * 1024;

uint64_t answer_chunks() { return static_cast<uint64_t>(size(64, 4)); }

std::string answer_body() {
  std::string body = R"({"chunks":[)";
  for (uint64_t i = 0; i < answer_chunks(); ++i) {
    if (i) body += ',';
    body += R"({"hash":")" + std::string(64, 'a') + R"(","data":")" +
            encode_base64(as_bytes(xorshift_bytes(i, kAnswerChunk))) + R"("})";
  }
  return body + "]}";
}

void report_decoded(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * static_cast<int64_t>(state.iterations()));
}

void BM_ReadChunkAnswer(benchmark::State& state) {
  const std::string body = answer_body();
  for (auto _ : state) {
    auto r = remote::read_chunk_answer(body);
    check(r.ok(), "answer");
    benchmark::DoNotOptimize(r);
  }
  report_decoded(state, answer_chunks() * kAnswerChunk);
}

void BM_ReadChunkAnswerReference(benchmark::State& state) {
  const std::string body = answer_body();
  for (auto _ : state) {
    auto r = testing::reference_read_chunk_answer(body);
    check(r.ok(), "answer");
    benchmark::DoNotOptimize(r);
  }
  report_decoded(state, answer_chunks() * kAnswerChunk);
}

void BM_DecodeBase64(benchmark::State& state) {
  const std::string text = encode_base64(as_bytes(xorshift_bytes(1, kAnswerChunk)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_base64_strict(text));
  report_decoded(state, kAnswerChunk);
}

void BM_DecodeBase64Reference(benchmark::State& state) {
  const std::string text = encode_base64(as_bytes(xorshift_bytes(1, kAnswerChunk)));
  for (auto _ : state) benchmark::DoNotOptimize(testing::reference_decode_base64_strict(text));
  report_decoded(state, kAnswerChunk);
}

void BM_EncodeBase64(benchmark::State& state) {
  const std::string data = xorshift_bytes(1, kAnswerChunk);
  std::string text(base64_encoded_size(data.size()), '\0');
  for (auto _ : state) {
    encode_base64_to(as_bytes(data), text.data());
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  report_decoded(state, kAnswerChunk);
}

// As the test server encoded before: OpenSSL, 12 KiB at a time into a small
// buffer appended to the answer.
void BM_EncodeBase64OpenSsl(benchmark::State& state) {
  const std::string data = xorshift_bytes(1, kAnswerChunk);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::string text;
  text.reserve(base64_encoded_size(data.size()));
  for (auto _ : state) {
    text.clear();
    constexpr size_t kBlock = 3 * 4096;
    unsigned char encoded[4 * (kBlock / 3) + 1];
    for (size_t at = 0; at < data.size(); at += kBlock) {
      const size_t n = std::min(kBlock, data.size() - at);
      const int m = EVP_EncodeBlock(encoded, in + at, static_cast<int>(n));
      text.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(m));
    }
    benchmark::DoNotOptimize(text.data());
  }
  report_decoded(state, kAnswerChunk);
}

BENCHMARK(BM_ReadChunkAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChunkAnswerReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBase64Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeBase64OpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenndb::bench
