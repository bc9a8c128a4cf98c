/*
 * Turns the text of a chunk answer into hashes and decoded bytes by trying two readers in turn.
 * PlainScan walks the text once and gives up at the first thing it does not expect. read_generic
 * then starts again from the first character with a vector of its own, so entries the scan left
 * half filled are not returned. Fault messages come only from the second reader.
 */
#include "remote/chunk_answer.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/base64.h"
#include "records/server_records.h"
#include "remote/http_error.h"

namespace fenndb::remote {
namespace {

constexpr std::string_view kBase64Fault = "invalid standard padded Base64";

std::string parse_fault() { return fmt::format("sync_chunks parse: {}", HttpError::decode().description()); }

// The one-pass reader. Every method returns false where the text leaves the
// plain shape; the caller then hands the whole text to the generic reader.
class PlainScan {
 public:
  explicit PlainScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool answer(std::vector<FetchedChunk>& out) {
    std::string_view key;
    if (!punct('{') || !string(key) || key != "chunks" || !punct(':') || !punct('[')) return false;
    if (!punct(']')) {
      do {
        // The entry is filled in place at the end of `out`. Once a comma is consumed another entry
        // must follow, so a trailing comma fails here.
        if (!entry(out.emplace_back())) return false;
      } while (punct(','));
      if (!punct(']')) return false;
    }
    if (!punct('}')) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  bool entry(FetchedChunk& chunk) {
    bool hash = false, data = false;
    if (!punct('{')) return false;
    for (int i = 0; i < 2; ++i) {
      std::string_view key, value;
      if (i == 1 && !punct(',')) return false;
      if (!string(key) || !punct(':') || !string(value)) return false;
      // The flags refuse a repeated key. Two rounds that each set a different flag leave both set,
      // so the end needs no further check.
      if (key == "hash" && !hash) {
        if (!plain_ascii(value)) return false;
        chunk.hash.assign(value);
        hash = true;
      } else if (key == "data" && !data) {
        // Canonical Base64 holds no backslash, so the quote found ends it.
        chunk.data.resize(base64_decoded_size(value));
        // Writes through a raw pointer, so the resize must come first: "aGVsbG8=" has 8 characters
        // and needs 8 / 4 * 3 - 1 = 5 bytes.
        if (!decode_base64_strict_to(value, chunk.data.data())) return false;
        data = true;
      } else {
        return false;
      }
    }
    return punct('}');
  }

  // A backslash is refused because string() stops at the next quote, even an escaped one. Bytes
  // from 0x80 up fail one of the two bounds whether char is signed or not.
  static bool plain_ascii(std::string_view s) {
    for (char c : s)
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool punct(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The characters up to the next quote; the caller checks them.
  bool string(std::string_view& out) {
    if (!punct('"')) return false;
    const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
    if (q == nullptr) return false;
    const char* close = static_cast<const char*>(q);
    out = std::string_view(p_, static_cast<size_t>(close - p_));
    p_ = close + 1;
    return true;
  }

  const char* p_;
  const char* end_;
};

Result<std::vector<FetchedChunk>, std::string> read_generic(std::string_view body) {
  auto chunks = records::chunks_response_from_json(body);
  if (!chunks) return parse_fault();
  std::vector<FetchedChunk> out;
  out.reserve(chunks->chunks.size());
  for (auto& entry : chunks->chunks) {
    auto bytes = decode_base64_strict(entry.data);
    if (!bytes) return fmt::format("sync_chunks base64 decode {}: {}", entry.hash, kBase64Fault);
    out.push_back({std::move(entry.hash), std::move(*bytes)});
  }
  return out;
}

}  // namespace

Result<std::vector<FetchedChunk>, std::string> read_chunk_answer(std::string_view body) {
  std::vector<FetchedChunk> out;
  if (PlainScan(body).answer(out)) return out;
  return read_generic(body);
}

}  // namespace fenndb::remote
