// The state documents' readers and writers. The grammar of a document:
//
//   document := ws record ws
//   record   := object (each key once, unknown keys skipped) | array of the
//               fields in declaration order
//   bucket   := {"$v": 0..255, "items"?: {key: FileSyncMeta, ...}}
//               | [$v] | [$v, items]    (a key given twice in items: the later)
//
// Written: pretty text with keys in declaration order, or a JSON value whose
// objects keep their keys in ascending byte order.
#include "records/state_records.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <tuple>

#include "records/json_form.h"
#include "records/utf8.h"

namespace fenndb::records {

Result<FileSyncMeta, ReadError> file_sync_meta_from_json(std::string_view text) {
  return from_json<FileSyncMeta>(text);
}

namespace {

// A cursor over the plain bucket form; every reader returns false at the
// first byte outside that form.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : s_(text) {}

  bool bucket(FileMetaBucket& out) {
    return bucket(out.version, [&](std::string_view key, FileSyncMeta&& meta) {
      return out.items.emplace(std::string(key), std::move(meta)).second;
    });
  }

  // `put` takes each item's key and record and says whether it may stay.
  template <class Put>
  bool bucket(uint8_t& version_out, Put&& put) {
    if (!take('{')) return false;
    bool version = false, items = false;
    do {
      std::string_view key;
      if (!string(key) || !take(':')) return false;
      if (key == "$v" && !version) {
        uint64_t v;
        if (!unsigned_number(v) || v > 255) return false;
        version_out = static_cast<uint8_t>(v);
        version = true;
      } else if (key == "items" && !items) {
        if (!records(put)) return false;
        items = true;
      } else {
        return false;
      }
    } while (take(','));
    if (!take('}') || !version || !items) return false;
    skip_ws();
    return i_ == s_.size();
  }

 private:
  template <class Put>
  bool records(Put& put) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      FileSyncMeta meta;
      if (!string(key) || !take(':') || !record(meta)) return false;
      if (!put(key, std::move(meta))) return false;
    } while (take(','));
    return take('}');
  }

  bool record(FileSyncMeta& m) {
    if (!take('{')) return false;
    unsigned seen = 0;
    do {
      std::string_view key, text;
      if (!string(key) || !take(':')) return false;
      unsigned bit = 0;
      bool ok = false;
      if (key == "path") {
        bit = 1;
        ok = string(text);
        m.path = text;
      } else if (key == "content_hash") {
        bit = 2;
        ok = string(text);
        m.content_hash = text;
      } else if (key == "size") {
        bit = 4;
        ok = unsigned_number(m.size);
      } else if (key == "modified_at") {
        bit = 8;
        ok = signed_number(m.modified_at);
      } else if (key == "sync_status") {
        bit = 16;
        ok = string(text) && status(text, m.sync_status);
      } else if (key == "last_synced_at") {
        bit = 32;
        ok = signed_number(m.last_synced_at);
      } else {
        return false;
      }
      if (!ok || (seen & bit)) return false;
      seen |= bit;
    } while (take(','));
    return take('}') && seen == 63;
  }

  static bool status(std::string_view text, SyncStatus& out) {
    static constexpr std::pair<std::string_view, SyncStatus> kNames[] = {
        {"synced", SyncStatus::kSynced},
        {"pending_push", SyncStatus::kPendingPush},
        {"pending_pull", SyncStatus::kPendingPull},
        {"error", SyncStatus::kError}};
    for (const auto& [name, value] : kNames) {
      if (text == name) {
        out = value;
        return true;
      }
    }
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool take(char c) {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Well-formed UTF-8 without escapes or control characters.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const size_t n = utf8_sequence_length(s_, i_);
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }
  // Digits only, no leading zero, no fraction or exponent.
  bool digits(std::string_view& out) {
    skip_ws();
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    out = s_.substr(start, i_ - start);
    if (out.empty() || (out.size() > 1 && out[0] == '0')) return false;
    return i_ >= s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
  }
  bool unsigned_number(uint64_t& out) {
    std::string_view d;
    if (!digits(d)) return false;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    return ec == std::errc() && end == d.data() + d.size();
  }
  bool signed_number(int64_t& out) {
    skip_ws();
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    std::string_view d;
    if (!digits(d)) return false;
    uint64_t magnitude;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude);
    if (ec != std::errc() || end != d.data() + d.size()) return false;
    if (negative) {
      if (magnitude == 0 || magnitude > uint64_t{1} << 63) return false;  // "-0" is left to the general reader
      out = magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
      return true;
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(magnitude);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<FileMetaBucket> plain_file_meta_bucket_from_json(std::string_view text) {
  FileMetaBucket out;
  out.version = 0;
  if (!PlainReader(text).bucket(out)) return std::nullopt;
  return out;
}

bool append_plain_bucket_records(std::string_view text, std::vector<FileSyncMeta>& out) {
  const size_t before = out.size();
  std::vector<std::string_view> keys;
  uint8_t version = 0;
  bool ok = PlainReader(text).bucket(version, [&](std::string_view key, FileSyncMeta&& meta) {
    keys.push_back(key);
    out.push_back(std::move(meta));
    return true;
  });
  if (ok) {
    // Two items under one key are left to the general reader, as above.
    std::sort(keys.begin(), keys.end());
    ok = std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  }
  if (!ok) out.resize(before);
  return ok;
}

Result<FileMetaBucket, ReadError> file_meta_bucket_from_json(std::string_view text) {
  // The buckets are read whole on every pass; their usual form has a fast way.
  if (auto plain = plain_file_meta_bucket_from_json(text)) return std::move(*plain);
  return from_json<FileMetaBucket>(text);
}

Result<FileMetaMap, ReadError> files_index_from_json(std::string_view text) {
  return from_json<FileMetaMap>(text);
}

Result<SyncCheckpoint, ReadError> sync_checkpoint_from_json(std::string_view text) {
  return from_json<SyncCheckpoint>(text);
}

Result<SyncPathMigration, ReadError> sync_path_migration_from_json(std::string_view text) {
  return from_json<SyncPathMigration>(text);
}

Result<SyncRootIdentity, ReadError> sync_root_identity_from_json(std::string_view text) {
  return from_json<SyncRootIdentity>(text);
}

Result<ClientIdentity, ReadError> client_identity_from_json(std::string_view text) {
  return from_json<ClientIdentity>(text);
}

JsonValue file_sync_meta_to_value(const FileSyncMeta& meta) { return to_json_value(meta); }

namespace {

// Appends `text` as a JSON string, as the JSON writer does: printable ASCII
// other than '"' and '\' as it is, anything else through the writer itself
// (its escapes and its UTF-8 check). False when the writer refuses it.
bool append_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return true;
  }
  try {
    out.append(JsonValue(std::string(text)).dump());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

template <class T>
void append_integer(std::string& out, T value) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

std::optional<std::string> file_sync_meta_compact_text(const FileSyncMeta& meta) {
  static_assert(std::tuple_size_v<decltype(declaration_of<FileSyncMeta>().fields)> == 6,
                "a new field of FileSyncMeta must be written here too");
  // The keys in ascending byte order, as the value's object holds them.
  std::string out;
  out.reserve(128 + meta.path.size() + meta.content_hash.size());
  out.append(R"({"content_hash":)");
  if (!append_string(out, meta.content_hash)) return std::nullopt;
  out.append(R"(,"last_synced_at":)");
  append_integer(out, meta.last_synced_at);
  out.append(R"(,"modified_at":)");
  append_integer(out, meta.modified_at);
  out.append(R"(,"path":)");
  if (!append_string(out, meta.path)) return std::nullopt;
  out.append(R"(,"size":)");
  append_integer(out, meta.size);
  out.append(R"(,"sync_status":)");
  if (!append_string(out, enum_text(meta.sync_status))) return std::nullopt;
  out.push_back('}');
  return out;
}

JsonValue file_meta_bucket_to_value(const FileMetaBucket& bucket) { return to_json_value(bucket); }

JsonValue file_meta_manifest_to_value(const FileMetaManifest& manifest) {
  return to_json_value(manifest);
}

std::string files_index_to_json(const FileMetaMap& index) {
  return to_json(index, JsonStyle::kPretty);
}

std::string sync_checkpoint_to_json(const SyncCheckpoint& checkpoint) {
  return to_json(checkpoint, JsonStyle::kPretty);
}

std::string sync_path_migration_to_json(const SyncPathMigration& migration) {
  return to_json(migration, JsonStyle::kPretty);
}

std::string sync_root_identity_to_json(const SyncRootIdentity& identity) {
  return to_json(identity, JsonStyle::kPretty);
}

std::string client_identity_to_json(const ClientIdentity& identity) {
  return to_json(identity, JsonStyle::kPretty);
}

}  // namespace fenndb::records
