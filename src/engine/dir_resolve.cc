/*
 * Walks the tree from the head down a path and uses that walk to judge path keys. canonical_chain
 * takes one step per component, each time reading a content and picking the child's content key
 * out of it. resolve_dir_content compares the last key of the walk with the link under the path
 * key and returns the content the head reaches when the two differ. heal_ancestor_dir_keys repeats
 * the walk inside a transaction and rewrites the differing links along it.
 */
#include "engine/dir_resolve.h"

#include <algorithm>

#include "engine/directory_content.h"
#include "engine/engine_logs.h"
#include "engine/entry_keys.h"
#include "engine/path_utils.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// Empty pieces are skipped, so "/" gives no components and "/a//b" gives a and b. The views point
// into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool same(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// The content key of the child directory `name` in the content under `key`;
// none when the walk cannot go on.
EngineResult<std::optional<Bytes>> child_dir_key(StorageEngine& engine, ByteView key,
                                                 std::string_view name) {
  std::optional<StoredEntry> e = FENNDB_TRY(engine.get_entry(key));
  if (!e || e->value.empty()) return std::nullopt;
  // A strict read: damage in a B-tree comes back as an error, not as a child that merely seems to
  // be missing.
  BTreeListing children =
      FENNDB_TRY(read_dir_children(engine, e->value, e->header.entry_version, false));
  auto it =
      std::ranges::find_if(children.entries, [&](const ChildEntry& c) { return c.name == name; });
  if (it == children.entries.end() ||
      it->entry_type != static_cast<uint8_t>(EntryType::DirectoryIndex)) {
    return std::nullopt;
  }
  return std::optional<Bytes>(std::move(it->hash));
}

}  // namespace

EngineResult<CanonicalChain> canonical_chain(StorageEngine& engine, ByteView head,
                                             std::string_view path) {
  CanonicalChain chain;
  // For "/" the loop below does not run, and the chain is complete with this one step.
  chain.steps.push_back({"/", Bytes(head.begin(), head.end())});
  std::string prefix;
  for (std::string_view name : components(path)) {
    std::optional<Bytes> next =
        FENNDB_TRY(child_dir_key(engine, chain.steps.back().content_key, name));
    // The steps found so far are returned with `complete` still false, so that a heal can repair
    // the ancestors the walk did reach.
    if (!next) return chain;
    prefix += '/';
    prefix += name;
    chain.steps.push_back({prefix, std::move(*next)});
  }
  chain.complete = true;
  return chain;
}

EngineResult<std::optional<StoredEntry>> resolve_dir_content(StorageEngine& engine,
                                                             std::string_view path,
                                                             ByteView path_key) {
  // Cheap first look without the head lock; a store committing meanwhile
  // can make the path key and the head disagree for a moment, so a
  // divergence counts only once both are read again under the head lock,
  // which every store holds for its whole run.
  {
    std::optional<StoredEntry> link = FENNDB_TRY(engine.get_entry(path_key));
    if (!link || !is_dir_link(link->value, engine.hash_len())) return std::nullopt;
    const Bytes head = FENNDB_TRY(engine.head_hash());
    if (head_is_empty(head)) return std::nullopt;
    CanonicalChain chain = FENNDB_TRY(canonical_chain(engine, head, normalize_path(path)));
    // Agreement or an incomplete walk ends the call here, so that a directory in order never waits
    // for the head lock.
    if (!chain.complete || same(chain.steps.back().content_key, link->value)) return std::nullopt;
  }
  // Held until the return, so that link, head and content are read from one state of the tree.
  HeadGuard held = FENNDB_TRY(engine.lock_head());
  std::optional<StoredEntry> link = FENNDB_TRY(engine.get_entry(path_key));
  if (!link || !is_dir_link(link->value, engine.hash_len())) return std::nullopt;
  const Bytes head = FENNDB_TRY(engine.head_hash());
  if (head_is_empty(head)) return std::nullopt;
  const std::string normal = normalize_path(path);
  CanonicalChain chain = FENNDB_TRY(canonical_chain(engine, head, normal));
  if (!chain.complete) return std::nullopt;
  const Bytes& canonical = chain.steps.back().content_key;
  if (same(canonical, link->value)) return std::nullopt;
  // This entry brings the header the content was stored with; callers take the entry_version for
  // decoding from it.
  std::optional<StoredEntry> content = FENNDB_TRY(engine.get_entry(canonical));
  if (!content) return std::nullopt;
  ops_log()->warn(
      "Directory path-key diverged from HEAD; serving canonical content. Run `fenndb verify "
      "--repair` to permanently fix the stale dir_key. path={} stale_target={} "
      "canonical_target={}",
      normal, to_hex(link->value), to_hex(canonical));
  return content;
}

void heal_ancestor_dir_keys(StorageEngine& engine, std::string_view path) {
  const std::string normal = normalize_path(path);
  auto heal = [&]() -> EngineResult<void> {
    TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
    const Bytes head = FENNDB_TRY(engine.head_hash());
    if (head_is_empty(head)) return {};
    CanonicalChain chain = FENNDB_TRY(canonical_chain(engine, head, normal));
    // For "/a/b" the steps are "/", "/a" and "/a/b". If b does not resolve, the first two are
    // still checked.
    for (const CanonicalStep& step : chain.steps) {
      const Hash32 key = FENNDB_TRY(dir_key(step.path, engine.hash_algorithm()));
      std::optional<StoredEntry> link = FENNDB_TRY(engine.get_entry(key));
      if (!link || !is_dir_link(link->value, engine.hash_len()) ||
          same(link->value, step.content_key)) {
        continue;
      }
      // The value is the content key alone, so the path key stays a hard link and the content it
      // names is not rewritten.
      FENNDB_TRY(engine.store_entry(EntryType::DirectoryIndex, key, step.content_key));
      ops_log()->info(
          "Auto-repaired stale dir_key during list_directory path={} stale_target={} "
          "canonical_target={}",
          step.path, to_hex(link->value), to_hex(step.content_key));
    }
    // A transaction released without its commit is undone.
    return tx.commit();
  };
  if (auto healed = heal(); !healed.ok()) {
    ops_log()->warn(
        "Ancestor dir_key heal failed; continuing with served canonical content path={} error={}",
        normal, healed.error().to_string());
  }
}

}  // namespace fenndb::engine
