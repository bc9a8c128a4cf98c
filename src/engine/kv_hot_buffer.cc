/*
 * Stores records by key in insertion order and finds them through an open-addressing index with
 * linear probing. Key bytes sit end to end in one string, and each record keeps its offset and
 * length there. An insert makes room in the index, appends the record and its key, then enters the
 * record number. KvUndoFrame builds on the same buffer and adds a parallel flag for keys that had
 * no earlier record.
 */
#include "engine/kv_hot_buffer.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>

namespace fenndb::engine {

namespace {

uint64_t next_stamp() {
  static std::atomic<uint64_t> last{0};
  // The first stamp handed out is 1, so 0 stays reserved for a buffer that was never changed.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// Keys are entry hashes almost always: their first eight bytes, mixed so
// that the low bits the index uses depend on all of them, spread well
// enough. Shorter keys take the general hash.
size_t KvHotBuffer::hash_of(ByteView key) {
  if (key.size() < 8) return std::hash<std::string_view>{}(as_text(key));
  const uint64_t x = load_le<uint64_t>(key.data()) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x ^ (x >> 29));
}

ByteView KvHotBuffer::key(size_t i) const {
  const Record& r = records_[i];
  return ByteView(keys_).subspan(r.key_at, r.key_len);
}

std::optional<size_t> KvHotBuffer::index_of(ByteView key) const {
  // Without this check the mask of a zero-sized index would wrap to all ones and the probe would
  // read out of bounds.
  if (index_.empty()) return std::nullopt;
  const size_t mask = index_.size() - 1;
  for (size_t at = hash_of(key) & mask;; at = (at + 1) & mask) {
    const uint32_t slot = index_[at];
    // An empty slot proves the key absent, because single records are never removed and so leave
    // no gaps in a probe run.
    if (slot == 0) return std::nullopt;
    ByteView k = this->key(slot - 1);
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin())) return slot - 1;
  }
}

void KvHotBuffer::place(size_t record) {
  const size_t mask = index_.size() - 1;
  size_t at = hash_of(key(record)) & mask;
  while (index_[at] != 0) at = (at + 1) & mask;
  index_[at] = static_cast<uint32_t>(record + 1);
}

// Keeps the index at most half full, so probes stay short and always end.
void KvHotBuffer::grow_index() {
  // With 64 slots the 32nd record still fits (2 * 32 = 64); the 33rd doubles the index to 128.
  if (2 * (records_.size() + 1) <= index_.size()) return;
  index_.assign(std::max<size_t>(64, index_.size() * 2), 0);
  // Slot positions depend on the mask, so a new size means placing every record again.
  for (size_t i = 0; i < records_.size(); ++i) place(i);
}

std::optional<KvEntry> KvHotBuffer::find(ByteView key) const {
  auto i = index_of(key);
  if (!i) return std::nullopt;
  return entry(*i);
}

std::optional<KvPlace> KvHotBuffer::find_place(ByteView key) const {
  auto i = index_of(key);
  if (!i) return std::nullopt;
  const Record& r = records_[*i];
  return KvPlace{r.offset, r.length, r.type_flags};
}

bool KvHotBuffer::insert_or_assign(const KvEntry& e) {
  return insert_or_assign(ByteView(e.key), KvPlace{e.offset, e.length, e.type_flags});
}

bool KvHotBuffer::insert_or_assign(ByteView key, const KvPlace& p) {
  stamp_ = next_stamp();
  if (auto i = index_of(key)) {
    Record& r = records_[*i];
    r.offset = p.offset;
    r.length = p.length;
    r.type_flags = p.type_flags;
    return false;
  }
  // Must run before the append: its rebuild places every record in the list, and the new one would
  // be entered twice.
  grow_index();
  // The key's position is the length of the key string before its bytes are appended.
  records_.push_back(
      {keys_.size(), static_cast<uint32_t>(key.size()), p.length, p.offset, p.type_flags});
  keys_.insert(keys_.end(), key.begin(), key.end());
  place(records_.size() - 1);
  return true;
}

void KvHotBuffer::clear() {
  stamp_ = next_stamp();
  records_.clear();
  keys_.clear();
  index_.clear();
}

KvEntry KvHotBuffer::entry(size_t i) const {
  const Record& r = records_[i];
  ByteView k = key(i);
  return KvEntry{Bytes(k.begin(), k.end()), r.offset, r.length, r.type_flags};
}

KvPlace KvHotBuffer::place(size_t i) const {
  const Record& r = records_[i];
  return KvPlace{r.offset, r.length, r.type_flags};
}

std::vector<KvEntry> KvHotBuffer::entries() const {
  std::vector<KvEntry> out;
  out.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) out.push_back(entry(i));
  return out;
}

bool KvUndoFrame::remember(ByteView key, const std::optional<KvPlace>& before) {
  if (before_.contains(key)) return false;
  // The key is new here, so this appends, and both arrays keep the same numbering.
  before_.insert_or_assign(key, before.value_or(KvPlace{}));
  had_.push_back(before.has_value() ? 1 : 0);
  return true;
}

std::optional<KvPlace> KvUndoFrame::before(size_t i) const {
  if (!had_[i]) return std::nullopt;
  return before_.place(i);
}

std::vector<size_t> KvUndoFrame::sorted_by_key() const {
  std::vector<size_t> order(size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only indices move; a key that is a prefix of another sorts first.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const ByteView ka = key(a);
    const ByteView kb = key(b);
    return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
  });
  return order;
}

}  // namespace fenndb::engine
