// Every fuzz target, run over its corpus and a few hundred inputs from a
// fixed seed, in the regular test build: a target that no longer builds,
// or that crashes or traps on an input the fuzzer found easy, fails here
// before anyone runs the fuzzer again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_registry.h"

namespace fenndb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kSeededInputs = 300;
// Bytes that the readers give meaning to: JSON, YAML, HTTP heads, event
// frames and paths.
constexpr std::string_view kSyntax = "{}[]\":,.-+0123456789eEtrufalsn \t\r\n/\\%?#=&:|'!*abcdxyz\x00\x7f\xff";

std::vector<Bytes> corpus_of(const std::string& target) {
  std::vector<Bytes> out;
  const fs::path dir = fs::path(FENNDB_FUZZ_CORPUS_DIR) / target;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Mostly short inputs, now and then a long one.
size_t random_length(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return rng() % 8;
    case 1:
    case 2: return rng() % 256;
    default: return rng() % 8192;
  }
}

// A few edits of a seed: flipped, set, inserted and removed bytes, a cut, a
// repeated span.
Bytes mutate(Bytes b, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits; ++i) {
    const size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (at < b.size()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (at < b.size()) b[at] = static_cast<uint8_t>(kSyntax[rng() % kSyntax.size()]);
        break;
      case 2:
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (at < b.size()) b.erase(b.begin() + static_cast<ptrdiff_t>(at));
        break;
      case 4:
        b.resize(at);
        break;
      default: {
        if (at >= b.size()) break;
        const size_t n = std::min<size_t>(1 + rng() % 64, b.size() - at);
        const Bytes span(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), span.begin(), span.end());
        break;
      }
    }
  }
  return b;
}

Bytes seeded_input(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  const int kind = static_cast<int>(rng() % 3);
  if (kind == 0 && !corpus.empty()) return mutate(corpus[rng() % corpus.size()], rng);
  Bytes b(random_length(rng));
  for (auto& c : b) c = kind == 1 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(kSyntax[rng() % kSyntax.size()]);
  return b;
}

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, CorpusAndSeededInputsRunClean) {
  const FuzzTarget& t = GetParam();
  const std::vector<Bytes> corpus = corpus_of(t.name);
  // A fixed seed per target: a failure here is the same failure on every run.
  std::mt19937_64 rng(std::hash<std::string_view>{}(t.name));
  std::vector<Bytes> inputs{Bytes{}};
  inputs.insert(inputs.end(), corpus.begin(), corpus.end());
  for (int i = 0; i < kSeededInputs; ++i) inputs.push_back(seeded_input(corpus, rng));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A buffer of exactly the input's size, as libFuzzer passes: a read past
    // its end is caught.
    const auto copy = std::make_unique<uint8_t[]>(inputs[i].size());
    std::copy(inputs[i].begin(), inputs[i].end(), copy.get());
    EXPECT_EQ(t.run(copy.get(), inputs[i].size()), 0) << "input " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz_targets().begin(), fuzz_targets().end()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fenndb::testing
