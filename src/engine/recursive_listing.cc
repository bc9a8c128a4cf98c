#include "engine/recursive_listing.h"

#include <utility>

#include "engine/child_entry.h"
#include "engine/directory_listing.h"
#include "engine/listing_pattern.h"
#include "engine/path_utils.h"
#include "engine/symlink_record.h"

namespace fenndb::engine {
namespace {

// One directory of the walk: its children and how far they are done. The
// walk keeps a stack of these instead of recursing, so a deep tree costs
// heap, not stack.
struct Level {
  std::string dir;
  std::vector<ChildEntry> children;
  size_t next = 0;
  int32_t depth = 0;  // what is left to descend from here
};

bool may_descend(int32_t depth) { return depth == kUnlimitedDepth || depth > 0; }
int32_t depth_below(int32_t depth) {
  return depth == kUnlimitedDepth ? kUnlimitedDepth : depth - 1;
}

ListingEntry listing_entry(const ChildEntry& c, std::string path) {
  return ListingEntry{std::move(path), c.name,       c.hash,       c.content_type, std::nullopt,
                      c.size,          c.created_at, c.updated_at, c.entry_type};
}

// The target of the symlink at `path`; none when its record is missing or
// cannot be read.
std::optional<std::string> symlink_target(StorageEngine& engine, std::string_view path) {
  auto record = get_symlink(engine, path);
  if (!record.ok() || !*record) return std::nullopt;
  return std::move((*record)->target);
}

}  // namespace

EngineResult<std::vector<ListingEntry>> list_directory_recursive(
    StorageEngine& engine, std::string_view path, int32_t depth,
    std::optional<std::string_view> pattern, std::optional<uint64_t> limit) {
  const std::string root = normalize_path(path);
  std::optional<ListingPattern> compiled;
  if (pattern) compiled.emplace(*pattern);
  auto kept = [&](std::string_view full, std::string_view name) {
    return !compiled || compiled->matches(root, full, name);
  };

  // Listed apart from the push: an early return from inside a braced
  // initialiser would leave its built members undestroyed.
  std::vector<ChildEntry> top = FENNDB_TRY(list_directory(engine, root));
  std::vector<Level> stack;
  stack.push_back(Level{root, std::move(top), 0, depth});
  std::vector<ListingEntry> out;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    if (limit && out.size() >= *limit) break;
    const ChildEntry& c = level.children[level.next++];
    std::string full = child_path(level.dir, c.name);
    if (!is_valid_entry_type(c.entry_type)) return EngineError::invalid_entry_type(c.entry_type);

    switch (static_cast<EntryType>(c.entry_type)) {
      case EntryType::FileRecord:
        if (kept(full, c.name)) out.push_back(listing_entry(c, std::move(full)));
        break;
      case EntryType::DirectoryIndex:
        if (depth == 0) {
          if (kept(full, c.name)) out.push_back(listing_entry(c, std::move(full)));
        } else if (may_descend(level.depth)) {
          // `level` and `c` are not used after the push, which may move them.
          const int32_t below = depth_below(level.depth);
          std::vector<ChildEntry> children = FENNDB_TRY(list_directory(engine, full));
          stack.push_back(Level{std::move(full), std::move(children), 0, below});
        }
        break;
      case EntryType::Symlink:
        if (kept(full, c.name)) {
          ListingEntry entry = listing_entry(c, full);
          entry.target = symlink_target(engine, full);
          out.push_back(std::move(entry));
        }
        break;
      default:  // chunks, deletions, snapshots, voids, forks: never listed
        break;
    }
  }
  return out;
}

}  // namespace fenndb::engine
