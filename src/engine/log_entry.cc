// Entry grammar (little-endian; H = hash length of hash_algorithm):
//
//   entry  := header hash:H key:key_length value:value_length [ignored]
//   header := magic:u32(=0x2B6D9C14) entry_version:u8 entry_type:u8 flags:u8
//             hash_algorithm:u16 compression:u8 reserved:u8 key_length:u32
//             value_length:u32 timestamp:i64 total_length:u32
//
// total_length covers everything up to the end of the value (31 + H +
// key_length + value_length as written); bytes beyond that are ignored.
// hash := BLAKE3(entry_type:u8 key value), over the value as stored.
#include "engine/log_entry.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "platform/blake3.h"

namespace fenndb::engine {
namespace {

// Parses and checks the fixed part (REQUIRES: 31 readable bytes at p). The
// hash is left empty.
EngineResult<EntryHeader> parse_fixed(const uint8_t* p) {
  if (load_le<uint32_t>(p) != kEntryMagic) return EngineError::invalid_magic();
  // The result is kept while the fields are filled, since the error returns below need them to
  // name the check that failed.
  const bool valid = fixed_part_is_valid(p);
  EntryHeader h;
  h.entry_version = p[4];
  h.entry_type = p[5];
  h.flags = p[6];
  h.hash_algorithm = load_le<uint16_t>(p + 7);
  h.compression = p[9];
  h.reserved = p[10];
  h.key_length = load_le<uint32_t>(p + 11);
  h.value_length = load_le<uint32_t>(p + 15);
  h.timestamp = load_le<int64_t>(p + 19);
  h.total_length = load_le<uint32_t>(p + 27);
  if (valid) return h;
  // Which check failed, for the error.
  if (!is_valid_entry_type(h.entry_type)) return EngineError::invalid_entry_type(h.entry_type);
  if (!is_valid_hash_algorithm(h.hash_algorithm)) {
    return EngineError::invalid_hash_algorithm(h.hash_algorithm);
  }
  // Reached by elimination: magic, type and hash algorithm have passed, so only the compression
  // byte can be wrong.
  return EngineError::corrupt_entry(
      0, fmt::format("Invalid compression algorithm: 0x{:02X}", h.compression));
}

// Takes a return code for which ZSTD_isError was true and carries zstd's own name for it.
IoError zstd_error(size_t code) { return {IoErrorKind::InvalidData, ZSTD_getErrorName(code), 0}; }

// Lets unique_ptr free the context on each return path, the error returns inside the loops
// included.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Bytes encode_entry_header(const EntryHeader& h) {
  // An unknown algorithm has no length to look up, so the hash is then written at the size it has.
  const size_t hl =
      is_valid_hash_algorithm(h.hash_algorithm) ? hash_length(h.hash_algorithm) : h.hash.size();
  Bytes out(kEntryFixedSize + hl, 0);
  uint8_t* p = out.data();
  store_le<uint32_t>(p, kEntryMagic);
  p[4] = h.entry_version;
  p[5] = h.entry_type;
  p[6] = h.flags;
  store_le<uint16_t>(p + 7, h.hash_algorithm);
  p[9] = h.compression;
  // A header decoded with a nonzero reserved byte therefore does not compare equal after another
  // encode and decode.
  p[10] = 0;
  store_le<uint32_t>(p + 11, h.key_length);
  store_le<uint32_t>(p + 15, h.value_length);
  store_le<int64_t>(p + 19, h.timestamp);
  store_le<uint32_t>(p + 27, h.total_length);
  // The buffer starts zeroed, which gives the padding: with hl 32 and a 20-byte hash, 20 bytes are
  // copied and the last 12 stay 0.
  std::copy_n(h.hash.begin(), std::min(hl, h.hash.size()), p + kEntryFixedSize);
  return out;
}

EngineResult<EntryHeader> decode_entry_header(ByteView data, size_t& pos) {
  // The first test guards the unsigned subtraction, which would wrap if pos were past the end.
  // With 100 bytes and pos 80, 20 are left, fewer than 31, so this is an EOF.
  if (pos > data.size() || data.size() - pos < kEntryFixedSize) {
    pos = data.size();
    return EngineError::unexpected_eof();
  }
  const uint8_t* p = data.data() + pos;
  // Advanced before parsing, so that a failed check leaves pos just after the fixed part.
  pos += kEntryFixedSize;
  EntryHeader h = FENNDB_TRY(parse_fixed(p));
  const size_t hl = hash_length(h.hash_algorithm);
  if (data.size() - pos < hl) {
    pos = data.size();
    return EngineError::unexpected_eof();
  }
  h.hash.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + hl));
  pos += hl;
  return h;
}

EngineResult<EntryHeader> decode_entry_fixed_part(ByteView data) {
  if (data.size() < kEntryFixedSize) return EngineError::unexpected_eof();
  return parse_fixed(data.data());
}

bool hash_matches(uint8_t entry_type, uint16_t hash_algorithm, ByteView hash, ByteView key,
                  ByteView value) {
  // Other algorithms can pass the header checks, yet their entries never match here, because only
  // this digest is computed.
  if (hash_algorithm != static_cast<uint16_t>(HashAlgorithm::Blake3_256)) return false;
  // The pieces and their order must stay the same as in compute_entry_hash, or newly written
  // entries would fail verification.
  const Hash32 d = blake3({ByteView(&entry_type, 1), key, value});
  // The four-iterator form also compares lengths, so a hash that is not 32 bytes long gives false.
  return std::equal(d.begin(), d.end(), hash.begin(), hash.end());
}

namespace {

EngineError lengths_error(uint64_t offset, const EntryHeader& h) {
  return EngineError::corrupt_entry(
      offset, fmt::format("key_length ({}) + value_length ({}) exceeds total_length ({}) minus "
                          "header ({})",
                          h.key_length, h.value_length, h.total_length,
                          entry_header_length(h.hash_algorithm)));
}

}  // namespace

EngineResult<void> check_entry_total_length(const EntryHeader& fixed, uint64_t offset) {
  // Must pass before decode_entry_in runs: there the header length is subtracted from the entry
  // size, which would wrap for a shorter entry.
  if (fixed.total_length < entry_header_length(fixed.hash_algorithm)) {
    return lengths_error(offset, fixed);
  }
  return {};
}

EngineResult<EntryView> decode_entry_in(ByteView bytes, EntryHeader fixed, uint64_t offset,
                                        bool verify) {
  // The sum below is taken in 64 bits, as two 32-bit lengths could wrap. With 100 bytes and L 63,
  // 37 remain: key 10 and value 27 fit, value 28 does not. A smaller sum is accepted and the bytes
  // after the value are ignored.
  const size_t l = entry_header_length(fixed.hash_algorithm);
  // bytes.size() - l is total_length - L.
  if (uint64_t{fixed.key_length} + fixed.value_length > bytes.size() - l) {
    return lengths_error(offset, fixed);
  }
  EntryView e;
  // `fixed` is moved from here on, so the lines below read the lengths from e.header.
  e.header = std::move(fixed);
  e.hash = bytes.subspan(kEntryFixedSize, l - kEntryFixedSize);
  e.key = bytes.subspan(l, e.header.key_length);
  e.value = bytes.subspan(l + e.header.key_length, e.header.value_length);
  if (verify && !hash_matches(e.header.entry_type, e.header.hash_algorithm, e.hash, e.key, e.value)) {
    return EngineError::corrupt_entry(
        offset, fmt::format("Hash verification failed for entry at offset {}. Data may be corrupt.",
                            offset));
  }
  return e;
}

std::optional<EntryKeyValue> clean_entry_in(ByteView bytes) {
  if (bytes.size() < kEntryFixedSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (!fixed_part_is_valid(p)) return std::nullopt;
  const uint64_t l = entry_header_length(load_le<uint16_t>(p + 7));
  const uint64_t key_length = load_le<uint32_t>(p + 11);
  const uint64_t value_length = load_le<uint32_t>(p + 15);
  const uint64_t total = load_le<uint32_t>(p + 27);
  // The order matters: total is at least l before l is subtracted, and within `bytes` before the
  // views are cut. Key and value are held to total, not to the buffer, which may run on into later
  // entries: with total 90 and l 63 they may take 27 bytes.
  if (total < l || total > bytes.size() || key_length + value_length > total - l) {
    return std::nullopt;
  }
  return EntryKeyValue{bytes.subspan(l, key_length), bytes.subspan(l + key_length, value_length)};
}

EngineResult<EntryHeader> read_entry_header(File& file, uint64_t offset) {
  uint8_t fixed[kEntryFixedSize];
  FENNDB_TRY_IO(file.read_exact_at(offset, fixed));
  // The hash needs a second read because its length is known only once the algorithm has been
  // parsed and checked.
  EntryHeader h = FENNDB_TRY(parse_fixed(fixed));
  h.hash.resize(hash_length(h.hash_algorithm));  // at most 64 bytes
  FENNDB_TRY_IO(file.read_exact_at(offset + kEntryFixedSize, h.hash));
  return h;
}

EngineResult<Bytes> compute_entry_hash(EntryType type, ByteView key, ByteView value,
                                       uint16_t hash_algorithm) {
  // Fails with an error where hash_matches answers false: a writer has no hash to store, while a
  // reader only learns that nothing matched.
  if (hash_algorithm != static_cast<uint16_t>(HashAlgorithm::Blake3_256)) {
    return EngineError::invalid_hash_algorithm(hash_algorithm);
  }
  const uint8_t t = static_cast<uint8_t>(type);
  Hash32 d = blake3({ByteView(&t, 1), key, value});
  return Bytes(d.begin(), d.end());
}

bool verify_entry_hash(const EntryHeader& h, ByteView key, ByteView value) {
  // Needs a header whose hash was filled in. One from decode_entry_fixed_part, or the one inside
  // an EntryView, has an empty hash and gives false.
  return hash_matches(h.entry_type, h.hash_algorithm, h.hash, key, value);
}

Result<Bytes, IoError> compress_zstd(ByteView data, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return IoError{IoErrorKind::OutOfMemory, "zstd: cannot create compression context", 0};
  size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) return zstd_error(r);

  // Fed as a stream (no pledged size), as a streaming writer does.
  Bytes out;
  Bytes buf(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // All input goes in under ZSTD_e_continue before the frame is closed. Starting with ZSTD_e_end
  // would let zstd record the input size in the frame header. Empty input still yields a complete
  // frame, written by the second pass.
  for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      if (ZSTD_isError(left)) return zstd_error(left);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
      // While continuing, a round is done once the input is taken, though zstd may still hold data
      // inside. When ending, `left` counts the bytes still to flush, so the loop runs until it is
      // 0.
      bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) break;
    }
  }
  return out;
}

Result<Bytes, IoError> decompress_zstd(ByteView compressed, uint64_t max_output) {
  auto too_large = [max_output] {
    return IoError{IoErrorKind::InvalidData,
                   fmt::format("zstd: decompressed data exceeds {} bytes", max_output), 0};
  };
  // A frame that declares its size is refused before anything is decoded.
  const unsigned long long declared =
      ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  // The two special results are very large numbers and must be ruled out before the comparison. An
  // unknown size is left to the cap in the loop, an unreadable header to the decoder's own error.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared > max_output) {
    return too_large();
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) {
    return IoError{IoErrorKind::OutOfMemory, "zstd: cannot create decompression context", 0};
  }
  Bytes out;
  Bytes buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  size_t pending = 0;  // 0 at a frame boundary
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const size_t in_before = in.pos;
    // Returns 0 when a frame is fully decoded and flushed, otherwise a nonzero hint that more is
    // expected.
    const size_t r = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(r)) return zstd_error(r);
    // A call that moves nothing (after a frame that filled the buffer to its
    // last byte) answers for a next frame that is not there: it does not count.
    if (o.pos > 0 || in.pos != in_before) pending = r;
    // Later frames and frames without a declared size are held to the cap
    // as their data comes.
    if (out.size() + o.pos > max_output) return too_large();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
    // Input used up and the output buffer not filled: nothing more will come.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  // Input that stops inside a frame leaves `pending` nonzero. Empty input never changes it from 0,
  // so it needs its own test or it would pass as empty data.
  if (pending != 0 || compressed.empty()) {
    return IoError{IoErrorKind::InvalidData, "zstd: incomplete frame", 0};
  }
  return out;
}

EngineResult<Bytes> chunk_data_from_entry(ByteView hash, const EntryHeader& h, ByteView value) {
  if (h.entry_type != static_cast<uint8_t>(EntryType::Chunk)) {
    return EngineError::invalid_input(fmt::format("Hash {} is not a chunk entry", to_hex(hash)));
  }
  // The stored bytes are copied, so the result does not depend on the buffer behind `value`.
  if (h.compression == kCompressionNone) return Bytes(value.begin(), value.end());
  // Any nonzero compression byte is decoded as zstd, under the default cap of
  // kMaxEntryValueLength.
  auto data = decompress_zstd(value);
  if (!data.ok()) return EngineError::io(std::move(data).error());
  return std::move(data).value();
}

}  // namespace fenndb::engine
