#include "engine/kv_read_view.h"

#include <algorithm>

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

bool wanted(uint8_t type_flags, std::optional<uint8_t> type_code) {
  return (type_flags & kKvDeletedFlag) == 0 &&
         (!type_code || (type_flags & kKvTypeMask) == *type_code);
}

// Calls emit(key, offset, length, type_flags) for the wanted page slots of
// pages [first_page, end_page) that the hot buffer does not override; the key
// points into the page.
template <class Emit>
void walk_pages(const KvReadView& view, std::optional<uint8_t> type_code, size_t first_page,
                size_t end_page, Emit&& emit) {
  const size_t hash_len = hash_length(view.hash_algorithm);
  const bool any_hot = !view.hot.empty() || (view.base && !view.base->empty());
  if (!view.pages) return;
  end_page = std::min(end_page, view.pages->size());
  // Pages were checked when they were read or written: their slots are
  // read in place.
  for (size_t b = first_page; b < end_page; ++b) {
    // Each page lies apart in memory: the image a few pages ahead and the
    // slots of the next one are fetched while this one is read.
    if (b + 4 < end_page) __builtin_prefetch((*view.pages)[b + 4].get());
    if (b + 1 < end_page) {
      if (const KvPageImage* next = (*view.pages)[b + 1].get(); next && next->slot_count) {
        const uint8_t* at = next->bytes.data();
        const size_t used = kKvPageHeaderSize + *next->slot_count * kv_slot_size(hash_len);
        for (size_t line = 0; line < used; line += 64) __builtin_prefetch(at + line);
      }
    }
    const KvPageBuffer& page = (*view.pages)[b];
    if (!page || !page->slot_count) continue;
    for (size_t i = 0; i < *page->slot_count; ++i) {
      const KvSlotView slot = checked_slot(page->bytes, i, hash_len);
      if (!wanted(slot.type_flags, type_code)) continue;
      if (any_hot && (view.hot.contains(slot.key) || (view.base && view.base->contains(slot.key)))) {
        continue;
      }
      emit(slot.key, slot.offset, slot.length, slot.type_flags);
    }
  }
}

// The same for the hot buffer's wanted records, in its order; the key points
// into the view's buffers.
template <class Emit>
void walk_hot(const KvReadView& view, std::optional<uint8_t> type_code, Emit&& emit) {
  if (view.base) {
    for (size_t i = 0; i < view.base->size(); ++i) {
      const ByteView key = view.base->key(i);
      auto newer = view.hot.find(key);
      const KvEntry e = newer ? std::move(*newer) : view.base->entry(i);
      if (wanted(e.type_flags, type_code)) emit(key, e.offset, e.length, e.type_flags);
    }
  }
  for (size_t i = 0; i < view.hot.size(); ++i) {
    const ByteView key = view.hot.key(i);
    if (view.base && view.base->contains(key)) continue;
    const KvEntry e = view.hot.entry(i);
    if (wanted(e.type_flags, type_code)) emit(key, e.offset, e.length, e.type_flags);
  }
}

std::vector<KvEntry> collect(const KvReadView& view, std::optional<uint8_t> type_code) {
  std::vector<KvEntry> out;
  auto emit = [&](ByteView key, uint64_t offset, uint32_t length, uint8_t type_flags) {
    out.push_back(KvEntry{Bytes(key.begin(), key.end()), offset, length, type_flags});
  };
  walk_pages(view, type_code, 0, kv_page_count(view), emit);
  walk_hot(view, type_code, emit);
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

size_t kv_page_count(const KvReadView& view) { return view.pages ? view.pages->size() : 0; }

void list_kv_page_records_of_type(const KvReadView& view, uint8_t type_code, size_t first_page,
                                  size_t end_page, std::vector<KvRecordRef>& out) {
  walk_pages(view, type_code, first_page, end_page,
             [&](ByteView key, uint64_t offset, uint32_t length, uint8_t type_flags) {
               out.push_back(KvRecordRef{key, offset, length, type_flags});
             });
}

void list_kv_hot_records_of_type(const KvReadView& view, uint8_t type_code,
                                 std::vector<KvRecordRef>& out) {
  walk_hot(view, type_code, [&](ByteView key, uint64_t offset, uint32_t length, uint8_t type_flags) {
    out.push_back(KvRecordRef{key, offset, length, type_flags});
  });
}

size_t kv_page_slot_count(const KvReadView& view, size_t first_page, size_t end_page) {
  size_t slots = 0;
  if (!view.pages) return 0;
  end_page = std::min(end_page, view.pages->size());
  for (size_t b = first_page; b < end_page; ++b) {
    const KvPageBuffer& page = (*view.pages)[b];
    if (page && page->slot_count) slots += *page->slot_count;
  }
  return slots;
}

std::vector<KvEntry> collect_all_kv_entries(const KvReadView& view) {
  return collect(view, std::nullopt);
}

}  // namespace fenndb::engine
