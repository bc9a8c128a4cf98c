#include "engine/kv_read_view.h"

#include "engine/format.h"
#include "engine/kv_pages.h"

namespace fenndb::engine {
namespace {

std::optional<KvEntry> lookup(const KvReadView& view, ByteView key, bool include_deleted) {
  auto hot = view.hot.find(key);
  if (hot != view.hot.end()) {
    if (hot->second.deleted() && !include_deleted) return std::nullopt;
    return hot->second;
  }
  const uint64_t bucket = bucket_for_hash(key, view.bucket_count);
  if (bucket >= view.bucket_count || !view.pages || bucket >= view.pages->size()) {
    return std::nullopt;
  }
  auto found = find_in_page(*(*view.pages)[bucket], hash_length(view.hash_algorithm), key,
                            include_deleted);
  if (!found.ok()) return std::nullopt;  // a damaged page holds nothing we can trust
  return *found;
}

std::vector<KvEntry> collect(const KvReadView& view, std::optional<uint8_t> type_code) {
  auto wanted = [&](const KvEntry& e) {
    return !e.deleted() && (!type_code || e.type_code() == *type_code);
  };
  std::vector<KvEntry> out;
  const size_t hash_len = hash_length(view.hash_algorithm);
  if (view.pages) {
    for (const KvPageBuffer& page : *view.pages) {
      auto entries = decode_page(*page, hash_len);
      if (!entries.ok()) continue;
      for (KvEntry& e : *entries) {
        if (wanted(e) && !view.hot.contains(ByteView(e.key))) out.push_back(std::move(e));
      }
    }
  }
  for (const auto& [key, e] : view.hot) {
    if (wanted(e)) out.push_back(e);
  }
  return out;
}

}  // namespace

std::optional<KvEntry> kv_lookup(const KvReadView& view, ByteView key) {
  return lookup(view, key, false);
}

std::optional<KvEntry> kv_lookup_raw(const KvReadView& view, ByteView key) {
  return lookup(view, key, true);
}

std::vector<KvEntry> collect_kv_entries_of_type(const KvReadView& view, uint8_t type_code) {
  return collect(view, type_code);
}

std::vector<KvEntry> collect_all_kv_entries(const KvReadView& view) {
  return collect(view, std::nullopt);
}

}  // namespace fenndb::engine
