#include "engine/kv_read_view.h"

#include "engine/format.h"
#include "engine/kv_pages.h"

namespace fenndb::engine {
namespace {

std::optional<KvEntry> lookup(const KvReadView& view, ByteView key, bool include_deleted) {
  auto hot = view.hot.find(key);
  if (!hot && view.base) hot = view.base->find(key);
  if (hot) {
    if (hot->deleted() && !include_deleted) return std::nullopt;
    return hot;
  }
  const uint64_t bucket = bucket_for_hash(key, view.bucket_count);
  if (bucket >= view.bucket_count || !view.pages || bucket >= view.pages->size()) {
    return std::nullopt;
  }
  const KvPageImage& page = *(*view.pages)[bucket];
  if (!page.slot_count) return std::nullopt;  // a damaged page holds nothing we can trust
  return find_in_checked_page(page.bytes, *page.slot_count, hash_length(view.hash_algorithm), key,
                              include_deleted);
}

std::vector<KvEntry> collect(const KvReadView& view, std::optional<uint8_t> type_code) {
  auto wanted = [&](const KvEntry& e) {
    return !e.deleted() && (!type_code || e.type_code() == *type_code);
  };
  std::vector<KvEntry> out;
  const size_t hash_len = hash_length(view.hash_algorithm);
  const bool any_hot = !view.hot.empty() || (view.base && !view.base->empty());
  if (view.pages) {
    // Pages were checked when they were read or written: their slots are
    // read in place, and only the wanted ones are copied out.
    for (const KvPageBuffer& page : *view.pages) {
      if (!page->slot_count) continue;
      for (size_t i = 0; i < *page->slot_count; ++i) {
        const KvSlotView slot = checked_slot(page->bytes, i, hash_len);
        if ((slot.type_flags & kKvDeletedFlag) != 0) continue;
        if (type_code && (slot.type_flags & kKvTypeMask) != *type_code) continue;
        if (any_hot && (view.hot.contains(slot.key) || (view.base && view.base->contains(slot.key)))) {
          continue;
        }
        out.push_back(KvEntry{Bytes(slot.key.begin(), slot.key.end()), slot.offset, slot.length,
                              slot.type_flags});
      }
    }
  }
  if (view.base) {
    for (size_t i = 0; i < view.base->size(); ++i) {
      auto newer = view.hot.find(view.base->key(i));
      KvEntry e = newer ? std::move(*newer) : view.base->entry(i);
      if (wanted(e)) out.push_back(std::move(e));
    }
  }
  for (size_t i = 0; i < view.hot.size(); ++i) {
    if (view.base && view.base->contains(view.hot.key(i))) continue;
    KvEntry e = view.hot.entry(i);
    if (wanted(e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

KvPageBuffer make_page_image(Bytes bytes, size_t hash_len) {
  auto verdict = validate_page(bytes, hash_len);
  std::optional<size_t> slots;
  if (verdict.ok()) slots = verdict->slot_count;
  return std::make_shared<const KvPageImage>(KvPageImage{std::move(bytes), slots});
}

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
