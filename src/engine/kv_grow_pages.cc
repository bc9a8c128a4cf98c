// The store's part of a growth spread over commits: the block's pages are
// laid out ahead from a snapshot, and the switch takes only what changed
// since, then writes the block laid out that way.
#include <algorithm>
#include <cstring>

#include "engine/disk_kv_store.h"
#include "engine/kv_pages.h"

namespace fenndb::engine {

EngineResult<DiskKVStore::PageSnapshot> DiskKVStore::snapshot_pages() {
  PageSnapshot s;
  s.stage = stage_;
  s.pages.resize(static_cast<size_t>(bucket_count_ * page_size_));
  FENNDB_TRY_IO(file_->read_exact_at(page_offset(0), s.pages));
  // A key lies in one bucket only: the slots need no merging, except with
  // the hot buffer, whose records win.
  s.entries.reserve(static_cast<size_t>(entry_count_) + hot_.size());
  for (uint64_t b = 0; b < bucket_count_; ++b) {
    std::optional<std::vector<KvEntry>> slots =
        mergeable_slots(b, ByteView(s.pages).subspan(b * page_size_, page_size_));
    if (!slots) continue;
    for (KvEntry& e : *slots) {
      if (!hot_.contains(e.key)) s.entries.push_back(std::move(e));
    }
  }
  for (size_t i = 0; i < hot_.size(); ++i) s.entries.push_back(hot_.entry(i));
  return s;
}

EngineResult<std::optional<std::vector<KvEntry>>> DiskKVStore::entries_changed_since(
    const PageSnapshot& before) {
  if (before.stage != stage_ || before.pages.size() != bucket_count_ * page_size_) {
    return std::optional<std::vector<KvEntry>>();
  }
  Bytes now(before.pages.size());
  FENNDB_TRY_IO(file_->read_exact_at(page_offset(0), now));
  std::vector<KvEntry> changed;
  for (uint64_t b = 0; b < bucket_count_; ++b) {
    const ByteView page = ByteView(now).subspan(b * page_size_, page_size_);
    // The growth writes over every page after this.
    pages_->keep_old(b, page);
    const ByteView old_page = ByteView(before.pages).subspan(b * page_size_, page_size_);
    if (std::memcmp(page.data(), old_page.data(), page_size_) == 0) continue;
    std::optional<std::vector<KvEntry>> slots = mergeable_slots(b, page);
    if (!slots) continue;
    // A page unreadable before gives no slots to compare with: all of it counts.
    auto old_slots = decode_page(old_page, hash_len_);
    for (KvEntry& e : *slots) {
      const bool same = old_slots.ok() && std::find(old_slots->begin(), old_slots->end(), e) !=
                                              old_slots->end();
      if (!same) changed.push_back(std::move(e));
    }
  }
  for (size_t i = 0; i < hot_.size(); ++i) changed.push_back(hot_.entry(i));
  return std::optional<std::vector<KvEntry>>(std::move(changed));
}

EngineResult<void> DiskKVStore::adopt_block_pages(unsigned stage, std::vector<KvPageBuffer> pages,
                                                  std::span<const KvEntry> overflow,
                                                  uint64_t entry_count) {
  // As rewrite_at_stage: views from before never read the pages written over.
  if (const auto& source = pages_->source()) FENNDB_TRY(source->load_all());
  if (pages.size() != kv_stage_capacity(stage, page_size_).bucket_count) {
    return EngineError::io(IoError::other("KV block laid out for another stage"));
  }
  // Until the new block is written whole, the in-memory pages are not the file's.
  pages_current_ = false;
  set_stage(stage);
  hot_.clear();
  unsaved_ = 0;
  for (const KvEntry& e : overflow) {
    hot_.insert_or_assign(e);
    ++unsaved_;
  }
  set_entry_count(entry_count);
  auto list = std::make_shared<KvPageList>(*pages_);  // zero pages from set_stage
  for (uint64_t b = 0; b < bucket_count_; ++b) {
    if (pages[b]) (*list)[b] = std::move(pages[b]);
  }
  pages_ = std::move(list);
  return {};
}

EngineResult<void> DiskKVStore::write_block_pages() {
  std::vector<ByteView> parts;
  parts.reserve(bucket_count_ + 1);
  for (uint64_t b = 0; b < bucket_count_; ++b) parts.emplace_back(pages_->loaded(b)->bytes);
  const Bytes tail(static_cast<size_t>(kv_block_length_ - bucket_count_ * page_size_), 0);
  if (!tail.empty()) parts.emplace_back(tail);
  FENNDB_TRY_IO(file_->write_gather_at(kv_block_offset_, parts));
  file_->start_writeback(kv_block_offset_, kv_block_length_);
  pages_current_ = true;
  return {};
}

}  // namespace fenndb::engine
