// Damaged input to every index-side decoder: each truncation, each byte set
// to a few telling values, and seeded random bytes behind a valid prefix.
// Every outcome must be a value or one of the decoder's own errors, with no
// allocation out of proportion to the input (the sanitizers catch the rest).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "alloc_probe.h"
#include "engine/btree_node.h"
#include "engine/child_entry.h"
#include "engine/file_record.h"
#include "engine/index_store.h"
#include "engine/nvt.h"
#include "engine/kv_pages.h"

namespace fenndb::engine {
namespace {

using Kind = EngineError::Kind;

// One row of the table that the tests below walk: a well-formed encoding, the error kinds the
// decoder may answer damage with, and a wrapper that runs it. run gives nullopt when the input
// decodes, so the decoded value itself is not looked at.
struct Decoder {
  const char* name;
  Bytes valid;
  std::set<Kind> errors;
  std::function<std::optional<EngineError>(ByteView)> run;
  // What a decoder may allocate whatever its input: a field index always
  // gets a table of 1024 buckets.
  size_t fixed = 1024;
};

// Drops the decoded value and keeps the error, which lets decoders with different result types
// share the one signature of Decoder::run.
template <class T>
std::optional<EngineError> error_or_none(const EngineResult<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

ChildEntry child(std::string name, std::optional<std::string> type) {
  ChildEntry e;
  e.entry_type = 2;
  e.hash = Bytes(32, 0x3C);
  e.name = std::move(name);
  e.content_type = std::move(type);
  e.size = 1234;
  e.created_at = 1;
  e.updated_at = 2;
  e.virtual_time = 3;
  return e;
}

// Builds the table anew for each caller, with hashes of 32 bytes throughout. The lambdas capture
// nothing, so the rows stay usable once the locals here are gone. Names with two-byte characters
// let a cut or a replaced byte leave half a UTF-8 sequence behind.
std::vector<Decoder> decoders() {
  const std::vector<ChildEntry> children = {child("alpha", "text/plain"),
                                            child("b\xC3\xA9ta", std::nullopt),
                                            child("gamma", "image/png")};
  FileRecord record;
  record.path = "/docs/r\xC3\xA9sum\xC3\xA9.txt";
  record.content_type = "text/plain";
  record.size = 99;
  record.content_hash = Bytes(32, 0x77);
  record.metadata = to_bytes("meta");
  record.chunk_hashes = {Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
  FileRecord v0_record = record;
  v0_record.content_hash.clear();
  Bytes v0 = *encode_file_record(record, 32);
  // The version 0 sample is a version 1 encoding without its content hash. The hash starts after
  // both length-prefixed texts and 24 further bytes: 2 + 18 + 2 + 10 + 24 = 56, so bytes 56 to 87
  // are cut out and everything behind them moves up.
  const size_t hash_at = 2 + record.path.size() + 2 + record.content_type->size() + 24;
  v0.erase(v0.begin() + static_cast<ptrdiff_t>(hash_at),
           v0.begin() + static_cast<ptrdiff_t>(hash_at + 32));

  BTreeInternal inner;
  inner.keys = {"delta", "\xC3\xA9t\xC3\xA9"};
  inner.children = {Bytes(32, 4), Bytes(32, 5), Bytes(32, 6)};

  std::vector<KvEntry> slots;
  for (uint8_t i = 0; i < 5; ++i) slots.push_back(KvEntry{Bytes(32, i), 100u * i, 40u + i, 0x02});

  const std::set<Kind> record_errors = {Kind::InvalidEntryVersion, Kind::UnexpectedEof,
                                        Kind::CorruptEntry, Kind::InvalidInput};
  const std::set<Kind> tree_errors = {Kind::UnexpectedEof, Kind::CorruptEntry};

  FieldIndex index = *new_field_index("@path", Converter::trigram());
  replace_file_values(index, Bytes(32, 0xA1), {to_bytes("Hello world")});
  replace_file_values(index, Bytes(32, 0xB2), {to_bytes("r\xC3\xA9sum\xC3\xA9")});
  rebuild_buckets(index);
  const std::set<Kind> index_errors = {Kind::InvalidEntryVersion, Kind::CorruptEntry};
  // A small table keeps the per-byte rounds short; its converter has bounds.
  const Nvt table = new_empty_buckets(Converter::unsigned_int(ConverterKind::U16, 3, 900), 6);
  return {
      {"decode_field_index", encode_field_index(index, 32), index_errors,
       [](ByteView b) { return error_or_none(decode_field_index(b, 32)); },
       1024 + 2 * kFieldIndexBuckets * sizeof(NvtBucket)},
      {"decode_nvt", encode_nvt(table), index_errors,
       [](ByteView b) { return error_or_none(decode_nvt(b)); }},
      {"decode_converter", Converter::timestamp(-5, 1700000000000).to_bytes(), {Kind::CorruptEntry},
       [](ByteView b) { return error_or_none(decode_converter(b)); }},
      {"decode_page",
       encode_page(slots, 32),
       {Kind::CorruptEntry},
       [](ByteView b) { return error_or_none(decode_page(b, 32)); }},
      {"find_in_page",
       encode_page(slots, 32),
       {Kind::CorruptEntry},
       [](ByteView b) { return error_or_none(find_in_page(b, 32, Bytes(32, 4), true)); }},
      {"decode_file_record v1", *encode_file_record(record, 32), record_errors,
       [](ByteView b) { return error_or_none(decode_file_record(b, 32, 1)); }},
      {"decode_file_record v0", v0, record_errors,
       [](ByteView b) { return error_or_none(decode_file_record(b, 32, 0)); }},
      {"decode_dir_entries", *encode_dir_entries(children, 32), tree_errors,
       [](ByteView b) { return error_or_none(decode_dir_entries(b, 32, 0)); }},
      {"decode_btree_node leaf", *encode_btree_node(BTreeLeaf{children}, 32), tree_errors,
       [](ByteView b) { return error_or_none(decode_btree_node(b, 32, 0)); }},
      {"decode_btree_node internal", *encode_btree_node(inner, 32), tree_errors,
       [](ByteView b) { return error_or_none(decode_btree_node(b, 32, 0)); }},
  };
}

// Runs one decoder on one input. Success passes as well as a listed error, because damage can
// leave an encoding that is still well formed. The bound is on the largest single allocation and
// grows with the input: 100 bytes allow 1024 + 400 = 1424 by default, an empty input just the
// fixed part.
void expect_sound(const Decoder& d, ByteView input, const std::string& how) {
  test::LargestAllocation probe;
  std::optional<EngineError> err = d.run(input);
  // Read straight after the run, before a failure message below builds strings of its own.
  const size_t largest = probe.bytes();
  if (err) {
    EXPECT_TRUE(d.errors.count(err->kind())) << d.name << " " << how << ": " << err->debug_string();
  }
  EXPECT_LE(largest, d.fixed + 4 * input.size()) << d.name << " " << how;
}

// Guards the other tests: a sample that did not decode would leave them damaging input that was
// already refused.
TEST(DecoderRobustness, ValidSamplesDecode) {
  for (const Decoder& d : decoders()) EXPECT_FALSE(d.run(d.valid).has_value()) << d.name;
}

TEST(DecoderRobustness, TruncatedInput) {
  for (const Decoder& d : decoders()) {
    // Starts with the empty input and stops one short of the full length, which ValidSamplesDecode
    // covers.
    for (size_t len = 0; len < d.valid.size(); ++len) {
      expect_sound(d, ByteView(d.valid).first(len), "cut at " + std::to_string(len));
    }
  }
}

TEST(DecoderRobustness, EveryByteReplaced) {
  for (const Decoder& d : decoders()) {
    for (size_t i = 0; i < d.valid.size(); ++i) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0xFF}}) {
        // A fresh copy each time keeps the damage to a single byte. Where the byte already had the
        // value, the input is the valid sample again.
        Bytes b = d.valid;
        b[i] = v;
        expect_sound(d, b, "byte " + std::to_string(i) + " = " + std::to_string(v));
      }
    }
  }
}

TEST(DecoderRobustness, RandomTails) {
  // The fixed seed makes a failing round repeatable. The decoders draw from one generator in turn,
  // so a new row shifts the input of the rows after it.
  std::mt19937 rng(20240611);
  for (const Decoder& d : decoders()) {
    for (int round = 0; round < 300; ++round) {
      // The + 1 lets the prefix be anything from empty to the whole sample; up to 199 random bytes
      // follow.
      Bytes b(d.valid.begin(),
              d.valid.begin() + static_cast<ptrdiff_t>(rng() % (d.valid.size() + 1)));
      const size_t extra = rng() % 200;
      for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(rng()));
      expect_sound(d, b, "round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace fenndb::engine
