// Reading one /sync/chunks answer of 64 chunks of 256 KiB (16 MiB; 4 chunks
// with FENNDB_BENCH_SMALL=1): the one-pass reader beside the generic reader
// with the first, one character at a time decoder, and the Base64 decoders
// alone. Counter: bytes of chunk data per second.
#include <benchmark/benchmark.h>

#include <string>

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

BENCHMARK(BM_ReadChunkAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChunkAnswerReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBase64Reference)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fenndb::bench
