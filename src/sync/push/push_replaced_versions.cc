/*
 * Finds the commit's own entry in a path's history by its hash, then reports the entry just before
 * it unless the push already knew that content.
 */
#include "sync/push/push_replaced_versions.h"

#include <algorithm>

#include "sync/chunk_codec.h"

namespace fenndb::sync {

std::optional<ReplacedVersion> replaced_unseen(std::vector<ServerFileVersion> history, const CommittedFile& file) {
  const bool timed = std::all_of(history.begin(), history.end(), [](const auto& v) { return v.updated_at > 0; });
  if (timed) {
    std::stable_sort(history.begin(), history.end(),
                     [](const auto& a, const auto& b) { return a.updated_at < b.updated_at; });
  }
  size_t ours = history.size();
  // Searched from the newest end: with A sent and history A, B, A, the last A is the commit and B
  // the version it replaced.
  for (size_t i = history.size(); i-- > 0;) {
    if (same_hash(history[i].hash, file.sent)) {
      ours = i;
      break;
    }
  }
  if (ours == history.size() || ours == 0) return std::nullopt;
  const ServerFileVersion& before = history[ours - 1];
  if (before.hash.empty()) return std::nullopt;
  for (const std::string* known : {&file.recorded, &file.seen, &file.sent}) {
    if (!known->empty() && same_hash(before.hash, *known)) return std::nullopt;
  }
  return ReplacedVersion{before, ours + 1 == history.size()};
}

}  // namespace fenndb::sync
