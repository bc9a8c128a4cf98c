/*
 * Tests whole-tree operations against FakeNodeStore, which records writes and can be told to fail
 * or to hold damaged nodes. Nodes are addressed by hash, so an edit writes new nodes up to a new
 * root instead of changing old ones. The usual path is build for a bulk tree, then puts and
 * removes, then shape, listed_names and check_invariants on the result. Upserts take the root's
 * bytes and removes its hash, so tests carry both or fetch the bytes with value_of. Later tests
 * plant damage and compare strict walks, which fail, with tolerant ones, which report it.
 */
#include "engine/btree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "btree_fake_store.h"
#include "engine/engine_node_store.h"
#include "error_of.h"

namespace fenndb::engine {
namespace {

constexpr size_t H = 32;
constexpr uint16_t kBlake3 = 1;

// The size fills the hash too, cut to its low byte, so a put with another size replaces more than
// one field.
ChildEntry entry(std::string name, uint64_t size = 7) {
  ChildEntry e;
  e.entry_type = 2;
  e.hash = Bytes(H, static_cast<uint8_t>(size));
  e.name = std::move(name);
  e.content_type = "text/plain";
  e.size = size;
  e.created_at = 1000;
  e.updated_at = 2000;
  return e;
}

// Padding to five digits makes byte order equal to number order for i below 100000. The expected
// lists from numbered_names depend on that.
std::string name_of(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%05zu", i);
  return buf;
}

// f00000 .. f{n-1}, handed over in a scrambled order.
std::vector<ChildEntry> numbered(size_t n) {
  std::vector<ChildEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back(entry(name_of(i)));
  // The fixed seed gives the same order on each run, so a failure can be repeated.
  std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

std::vector<std::string> names(const std::vector<ChildEntry>& entries) {
  std::vector<std::string> out;
  for (const ChildEntry& e : entries) out.push_back(e.name);
  return out;
}

// The range is half open: from is included and to is not.
std::vector<std::string> numbered_names(size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(name_of(i));
  return out;
}

// A node that does not decode fails the test but yields a default node, so the caller can go on
// without touching an empty result.
BTreeNode node_at(const FakeNodeStore& s, ByteView hash) {
  auto node = decode_btree_node(s.value_of(hash), H, 0);
  EXPECT_TRUE(node.ok()) << error_of(node);
  return node.ok() ? *node : BTreeNode{};
}

// The argument must hold an internal node, or std::get throws. The result refers into the
// argument, so when that is a temporary, copy what is needed within the same expression.
const BTreeInternal& as_internal(const BTreeNode& n) { return std::get<BTreeInternal>(n); }

// The tree level by level from the root: "L<entries>" for a leaf, "I<keys>"
// for an internal node, a run of equal nodes as "L40x78". Decodes every node.
std::string shape(const FakeNodeStore& s, ByteView root) {
  std::vector<Bytes> level{Bytes(root.begin(), root.end())};
  std::string out;
  // Goes breadth first: the children of one level, left to right, form the next. Nothing here
  // remembers visited nodes, so a tree that links back to itself would keep this loop running; use
  // it on trees without cycles.
  while (!level.empty()) {
    std::vector<std::string> tags;
    std::vector<Bytes> next;
    for (const Bytes& h : level) {
      auto node = decode_btree_node(s.value_of(h), H, 0);
      if (!node.ok()) return "undecodable: " + error_of(node);
      if (auto* leaf = std::get_if<BTreeLeaf>(&*node)) {
        tags.push_back("L" + std::to_string(leaf->entries.size()));
      } else {
        const BTreeInternal& in = as_internal(*node);
        tags.push_back("I" + std::to_string(in.keys.size()));
        next.insert(next.end(), in.children.begin(), in.children.end());
      }
    }
    if (!out.empty()) out += " / ";
    // Joins equal neighbours into one tag: L40, L40, L1 comes out as "L40x2 L1". Equal tags that
    // are not next to each other stay apart.
    for (size_t i = 0; i < tags.size();) {
      size_t run = 1;
      while (i + run < tags.size() && tags[i + run] == tags[i]) ++run;
      out += (i ? " " : "") + tags[i] + (run > 1 ? "x" + std::to_string(run) : "");
      i += run;
    }
    level = std::move(next);
  }
  return out;
}

// Reads under entry version 0 with the root's bytes fetched here. The default is a strict listing,
// where the first damaged node fails the whole call.
EngineResult<BTreeListing> list(FakeNodeStore& s, ByteView root, bool tolerant = false,
                                bool include_deleted = false) {
  return btree_collect_entries(s, root, s.value_of(root), 0, H, include_deleted, tolerant);
}

std::vector<std::string> listed_names(FakeNodeStore& s, ByteView root) {
  auto listing = list(s, root);
  EXPECT_TRUE(listing.ok()) << error_of(listing);
  // A failed listing passes this check without being dereferenced; the line above has already
  // reported it.
  EXPECT_TRUE(!listing.ok() || listing->damage.empty());
  return listing.ok() ? names(listing->entries) : std::vector<std::string>{};
}

// On failure the result is an empty hash, with the failure recorded for the running test.
Bytes build(FakeNodeStore& s, std::vector<ChildEntry> entries) {
  auto root = btree_insert_many(s, std::move(entries), H, kBlake3);
  EXPECT_TRUE(root.ok()) << error_of(root);
  return root.ok() ? *root : Bytes{};
}

// Every name within the bounds its separators give; leaves and keys sorted;
// no node over the capacities the operations allow.
void check_invariants(const FakeNodeStore& s, ByteView hash, const std::string* lo = nullptr,
                      const std::string* hi = nullptr) {
  // The lower bound is inclusive and the upper one exclusive, because a separator equals the first
  // name of its right side when a leaf splits. A null bound means that side is open, as at the
  // root.
  BTreeNode node = node_at(s, hash);
  auto in_bounds = [&](const std::string& n) { return (!lo || n >= *lo) && (!hi || n < *hi); };
  if (auto* leaf = std::get_if<BTreeLeaf>(&node)) {
    // The limit is the bulk size, not the size at which a put splits: a bulk build leaves full
    // leaves of 40 that later puts may not have touched.
    ASSERT_LE(leaf->entries.size(), kBTreeBulkLeafEntries);
    for (size_t i = 0; i < leaf->entries.size(); ++i) {
      ASSERT_TRUE(in_bounds(leaf->entries[i].name)) << leaf->entries[i].name;
      if (i) {
        // The comparison is strict, so this check suits trees without equal names; a bulk build
        // from duplicates would fail it.
        ASSERT_LT(leaf->entries[i - 1].name, leaf->entries[i].name);
      }
    }
    return;
  }
  const BTreeInternal& in = as_internal(node);
  ASSERT_LE(in.keys.size(), kBTreeInternalSplitKeys);
  for (size_t i = 0; i < in.children.size(); ++i) {
    // Child i lies between keys[i - 1] and keys[i]. The first and last child have no key on their
    // outer side and take over the bound of this node. With keys "d" and "m", child 1 gets "d" to
    // "m" and child 2 gets "m" to hi.
    const std::string* l = i ? &in.keys[i - 1] : lo;
    const std::string* h = i < in.keys.size() ? &in.keys[i] : hi;
    if (l && h) {
      ASSERT_LT(*l, *h);
    }
    // A fatal check in the recursion ends that call alone; the siblings are still examined.
    check_invariants(s, in.children[i], l, h);
  }
}

TEST(BTreeInsertMany, ShapesByCount) {
  struct Case {
    size_t count;
    std::string shape;
    size_t nodes;
    int root_key;  // index in name order of the root's first key, -1 for a leaf root
  };
  // A leaf takes 40 entries and an internal node 78 children, so 78 * 40 = 3120 entries fill one
  // level. One more entry needs a 79th leaf, which sits alone under an internal node without keys,
  // and a root above the two. That makes 79 leaves + 2 inner nodes + 1 root = 82 nodes. The root's
  // key is then the first name of the right side, 3120.
  const Case cases[] = {
      {0, "L0", 1, -1},
      {1, "L1", 1, -1},
      {40, "L40", 1, -1},
      {41, "I1 / L40 L1", 3, 40},
      {3120, "I77 / L40x78", 79, 40},
      {3121, "I1 / I77 I0 / L40x78 L1", 82, 3120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    FakeNodeStore s;
    Bytes root = build(s, numbered(c.count));
    // Taken before shape and the listing run, since the listing reads nodes from the same store.
    const int reads = s.reads;
    EXPECT_EQ(shape(s, root), c.shape);
    EXPECT_EQ(listed_names(s, root), numbered_names(0, c.count));
    if (c.root_key >= 0) {
      EXPECT_EQ(as_internal(node_at(s, root)).keys[0], name_of(c.root_key));
    }
    // Written once each, bottom-up, with nothing read.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(s.written.size(), c.nodes);
    // As many distinct hashes as writes means that no node was written twice.
    EXPECT_EQ(std::set<Bytes>(s.written.begin(), s.written.end()).size(), c.nodes);
    EXPECT_EQ(s.written.back(), root);
  }

  // An empty input still gives a root, a leaf with no entries, instead of no tree at all.
  FakeNodeStore s;
  Bytes empty = build(s, {});
  EXPECT_EQ(to_hex(s.value_of(empty)), "000000");
  EXPECT_EQ(to_hex(empty), to_hex(*btree_node_hash(BTreeLeaf{}, H, kBlake3)));
}

TEST(BTreeInsertMany, ListsInByteOrderKeepingEqualNamesInInputOrder) {
  // 256 children, as a directory has when it stops being flat.
  std::vector<ChildEntry> entries;
  const char* prefixes[] = {"e", "E", "\xC3\xA9", "e\x7F", "ee"};
  // The running number makes each name unique, and the five prefixes mix upper case, lower case
  // and bytes above 0x7F across the input.
  for (size_t i = 0; i < 256; ++i) entries.push_back(entry(prefixes[i % 5] + std::to_string(i)));
  std::vector<std::string> expected = names(entries);
  std::ranges::sort(expected, [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  FakeNodeStore s;
  Bytes root = build(s, entries);
  EXPECT_EQ(listed_names(s, root), expected);

  // The bulk build keeps both entries named "b" and does not let the later one replace the
  // earlier, as a put would. Their order of input decides their order in the listing.
  Bytes dup = build(s, {entry("b", 1), entry("a", 2), entry("b", 3)});
  auto listing = list(s, dup);
  ASSERT_TRUE(listing.ok()) << error_of(listing);
  ASSERT_EQ(listing->entries.size(), 3u);
  EXPECT_EQ(listing->entries[1], entry("b", 1));
  EXPECT_EQ(listing->entries[2], entry("b", 3));
}

TEST(BTreeInsertMany, Errors) {
  FakeNodeStore s;
  // 41 entries would need several nodes, yet the unknown algorithm is refused before the first of
  // them is written.
  EXPECT_EQ(error_of(btree_insert_many(s, numbered(41), H, 2)),
            EngineError::invalid_hash_algorithm(2).debug_string());
  EXPECT_TRUE(s.written.empty());

  EXPECT_EQ(error_of(btree_insert_many(s, {entry(std::string(65536, 'n'))}, H, kBlake3)),
            invalid_input("Name too long: 65536 bytes exceeds u16 max (65535)"));

  // The second leaf fails: the first stays written, unreferenced.
  s.fail_write_call = s.write_calls + 1;
  EXPECT_EQ(error_of(btree_insert_many(s, numbered(81), H, kBlake3)),
            EngineError::io(IoError::other("injected write failure")).debug_string());
  EXPECT_EQ(s.written.size(), 1u);

  EXPECT_TRUE(build_btree_levels(s, {Bytes(H, 1), Bytes(H, 2)}, {}, H, kBlake3)
                  .error()
                  .is(EngineError::Kind::InvalidInput));
}

// The leaf is split on its size after the put, whether the put added an entry or replaced one.
TEST(BTreeUpsert, SplitsALeafThatReachesForty) {
  struct Case {
    size_t leaf_entries;  // a bulk-built leaf root
    std::string put;
    std::string shape;
  };
  // 38 + 1 = 39 stays whole, while 39 + 1 = 40 splits into 20 and 20. A replacement in a leaf of
  // 39 leaves it at 39. With 41 entries the left half gets 41 / 2 = 20 and the right half 21.
  const Case cases[] = {
      {38, "new", "L39"},
      {39, "new", "I1 / L20x2"},
      {39, name_of(5), "L39"},
      {40, name_of(5), "I1 / L20x2"},  // a replacement splits a full bulk leaf
      {40, "new", "I1 / L20 L21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.leaf_entries) + " + " + c.put);
    FakeNodeStore s;
    Bytes root = build(s, numbered(c.leaf_entries));
    const size_t before = s.written.size();
    auto out = btree_upsert(s, s.value_of(root), entry(c.put, 99), H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    EXPECT_EQ(shape(s, out->hash), c.shape);
    // The bytes handed back are those stored for the new root, so a caller can feed them to the
    // next put without reading the root.
    EXPECT_EQ(s.value_of(out->hash), out->bytes);
    EXPECT_EQ(to_hex(out->hash), to_hex(*btree_node_hash_of_bytes(out->bytes, kBlake3)));
    // All changed nodes in one batch, the root last.
    const size_t changed = c.shape == "L39" ? 1 : 3;
    // A leaf root that stays whole is one write. A split gives three: the two halves and a new
    // root above them. The bulk build before it adds nothing to batch_sizes.
    EXPECT_EQ(s.batch_sizes, std::vector<size_t>{changed});
    EXPECT_EQ(s.written.size(), before + changed);
    EXPECT_EQ(s.written.back(), out->hash);

    auto listing = list(s, out->hash);
    ASSERT_TRUE(listing.ok()) << error_of(listing);
    const size_t expected = c.leaf_entries + (c.put == "new" ? 1 : 0);
    EXPECT_EQ(listing->entries.size(), expected);
    // Size 99 marks the entry that was put, so one match shows that a replacement took the old
    // entry's place and did not land beside it.
    EXPECT_EQ(std::ranges::count(listing->entries, entry(c.put, 99)), 1);
  }
}

TEST(BTreeUpsert, AscendingPutsSplitTheRootAtSeventySevenKeys) {
  FakeNodeStore s;
  // Starts from the stored empty leaf, because an upsert needs the bytes of an existing root.
  BTreeRoot root{build(s, {}), {}};
  root.bytes = s.value_of(root.hash);
  auto put = [&](size_t i) {
    // Fatal checks in this lambda leave the lambda and not the test, and root then stays at the
    // last good tree.
    auto out = btree_upsert(s, root.bytes, entry(name_of(i)), H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    root = *out;
  };
  // In ascending order the new entries go to the last leaf, which splits at 40 and leaves a
  // finished half of 20 behind. 1559 = 76 * 20 + 39, so there are 77 leaves, 76 keys, and a last
  // leaf one short of splitting.
  for (size_t i = 0; i < 1559; ++i) put(i);
  EXPECT_EQ(shape(s, root.hash), "I76 / L20x76 L39");
  // The last leaf reaches 40 and splits, which gives the root its 77th key. The root then splits
  // as well: one key moves up and 38 stay on each side, over 39 leaves each.
  put(1559);
  EXPECT_EQ(shape(s, root.hash), "I1 / I38x2 / L20x78");
  EXPECT_EQ(listed_names(s, root.hash), numbered_names(0, 1560));

  // One more put reads the two nodes below the root and writes its path.
  const int reads = s.reads;
  s.batch_sizes.clear();
  put(1560);
  // The two reads are the inner node and the leaf; the root came as bytes. The three writes are
  // new versions of leaf, inner node and root.
  EXPECT_EQ(s.reads - reads, 2);
  EXPECT_EQ(s.batch_sizes, std::vector<size_t>{3});
}

TEST(BTreeUpsert, Errors) {
  struct Case {
    const char* what;
    std::function<void(FakeNodeStore&, Bytes& root_bytes, uint16_t& algorithm)> damage;
    std::function<EngineError(const Bytes& leaf)> error;
  };
  // The damage functions change the store, the root's bytes or the algorithm through references.
  // Clearing the slots still leaves the root usable, since the put gets it as bytes, so the error
  // names the leaf.
  const Case cases[] = {
      {"child missing", [](FakeNodeStore& s, Bytes&, uint16_t&) { s.slots.clear(); },
       [](const Bytes& leaf) {
         return EngineError::not_found("B-tree child not found: " + to_hex(leaf));
       }},
      {"child read fails", [](FakeNodeStore& s, Bytes&, uint16_t&) { s.fail_read = s.written[1]; },
       [](const Bytes&) { return EngineError::io(IoError::other("injected read failure")); }},
      {"child does not decode",
       [](FakeNodeStore& s, Bytes&, uint16_t&) { s.plant(s.written[1], {2}); },
       [](const Bytes&) {
         return EngineError::corrupt_entry(0, "Unknown B-tree node type: 0x02");
       }},
      {"child under version 1",
       [](FakeNodeStore& s, Bytes&, uint16_t&) {
         s.plant(s.written[1], s.value_of(s.written[1]), 3, 1);
       },
       [](const Bytes&) { return EngineError::invalid_entry_version(1); }},
      {"root does not decode", [](FakeNodeStore&, Bytes& root, uint16_t&) { root = {}; },
       [](const Bytes&) { return EngineError::corrupt_entry(0, "Empty B-tree node data"); }},
      {"hash algorithm 2", [](FakeNodeStore&, Bytes&, uint16_t& a) { a = 2; },
       [](const Bytes&) { return EngineError::invalid_hash_algorithm(2); }},
      {"batch write fails",
       [](FakeNodeStore& s, Bytes&, uint16_t&) { s.fail_write_call = s.write_calls; },
       [](const Bytes&) { return EngineError::io(IoError::other("injected write failure")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNodeStore s;
    Bytes root = build(s, numbered(41));  // written: leaf 40, leaf 1, root
    // Fetched before the damage is done, because one case empties the store.
    Bytes root_bytes = s.value_of(root);
    uint16_t algorithm = kBlake3;
    // "zzz" sorts after each name of the form f00000, so the put goes to the right leaf, the
    // second node written.
    const Bytes leaf = s.written[1];
    // A write failure is aimed at one call number, counted from zero: write_calls is the number of
    // the next call. That is why the damage is applied again before the second operation.
    c.damage(s, root_bytes, algorithm);
    const size_t before = s.written.size();
    EXPECT_EQ(error_of(btree_upsert(s, root_bytes, entry("zzz"), H, algorithm)),
              c.error(leaf).debug_string());
    EXPECT_EQ(s.written.size(), before);
    // A run of puts fails the same way and writes nothing either.
    c.damage(s, root_bytes, algorithm);
    // Both names go to the damaged right leaf, so the run must report the same error as the single
    // put.
    const std::vector<ChildEntry> puts{entry("zzy"), entry("zzz")};
    EXPECT_EQ(error_of(btree_upsert_many(s, root_bytes, puts, H, algorithm)),
              c.error(leaf).debug_string());
    EXPECT_EQ(s.written.size(), before);
  }
}

TEST(BTreeRemove, DropsEmptyNodesAndCollapsesOneChildParents) {
  struct Case {
    size_t count;       // bulk-built tree of f00000..
    std::string name;   // removed
    std::string shape;  // of the result; "" for none
    size_t writes;
    int same_as_child;  // the result is this child of the old root, -1 when not
  };
  // Removing f00040 from 41 empties the right leaf. The root would keep one child, so that child
  // becomes the root and nothing is written. In the tree of 3121 the same goes through two levels:
  // the last leaf goes, then its parent, then the root. Removing f00000 there rewrites leaf, inner
  // node and root, 3 writes, and the inner node with a single child is left alone because it is
  // off the path.
  const Case cases[] = {
      {1, name_of(0), "", 0, -1},
      {2, name_of(0), "L1", 1, -1},
      {41, name_of(40), "L40", 0, 0},
      {41, "absent", "I1 / L40 L1", 2, -1},
      {3121, name_of(3120), "I77 / L40x78", 0, 0},
      {3121, name_of(0), "I1 / I77 I0 / L39 L40x77 L1", 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " - " + c.name);
    FakeNodeStore s;
    Bytes root = build(s, numbered(c.count));
    const size_t before = s.written.size();
    auto out = btree_delete(s, root, c.name, H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    // An absent name still costs 2 writes for leaf and root, but equal content gives equal hashes,
    // so the root is the same as before.
    EXPECT_EQ(s.written.size() - before, c.writes);
    if (c.shape.empty()) {
      EXPECT_FALSE(out->has_value());
      // No tree is left after the last entry, so there is no root to inspect.
      continue;
    }
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(shape(s, **out), c.shape);
    if (c.name == "absent") {
      EXPECT_EQ(**out, root);
    }
    if (c.same_as_child >= 0) {
      EXPECT_EQ(**out, as_internal(node_at(s, root)).children[c.same_as_child]);
    }
    std::vector<std::string> expected = numbered_names(0, c.count);
    // Erasing "absent" changes nothing here, which is the expected listing for that case.
    std::erase(expected, c.name);
    EXPECT_EQ(listed_names(s, **out), expected);
  }
}

TEST(BTreeRemove, Errors) {
  FakeNodeStore s;
  // The 81 entries fill leaves for 0 to 39, 40 to 79 and 80. Name 50 is in the second, written[1],
  // which the cases below damage.
  Bytes root = build(s, numbered(81));  // leaves 0, 1, 2, then the root
  const EngineError missing = EngineError::not_found("B-tree root not found");
  EXPECT_EQ(error_of(btree_remove(s, Bytes(H, 0xEE), name_of(0), H, kBlake3)),
            missing.debug_string());

  // Each case damages its own copy, so the store s stays whole for the checks that follow. A
  // missing child is reported with the same text as a missing root.
  FakeNodeStore no_child = s;
  no_child.slots.erase(s.written[1]);
  EXPECT_EQ(error_of(btree_remove(no_child, root, name_of(50), H, kBlake3)),
            missing.debug_string());

  FakeNodeStore bad_read = s;
  bad_read.fail_read = s.written[1];
  EXPECT_EQ(error_of(btree_remove(bad_read, root, name_of(50), H, kBlake3)),
            EngineError::io(IoError::other("injected read failure")).debug_string());

  EXPECT_EQ(error_of(btree_remove(s, root, name_of(50), H, 2)),
            EngineError::invalid_hash_algorithm(2).debug_string());

  // The root's write fails after the leaf's: the leaf stays, unreferenced.
  const size_t before = s.written.size();
  // A remove writes node by node, leaf first, so + 1 lets the leaf through and stops the root. An
  // upsert would have lost both, as it writes them in one batch.
  s.fail_write_call = s.write_calls + 1;
  EXPECT_EQ(error_of(btree_remove(s, root, name_of(50), H, kBlake3)),
            EngineError::io(IoError::other("injected write failure")).debug_string());
  EXPECT_EQ(s.written.size(), before + 1);
}

// Runs the same random edits on a tree and on a std::map. Both order names by bytes, so listing
// the tree must give the map's keys in sequence.
TEST(BTreeOps, RandomPutsAndRemovesMatchAModel) {
  std::mt19937 rng(20240611);
  std::map<std::string, ChildEntry> model;
  std::vector<ChildEntry> initial;
  // 500 of the 2000 possible names exist at the start, so puts both add and replace, and removes
  // both hit and miss.
  for (size_t i = 0; i < 2000; i += 4) initial.push_back(entry(name_of(i)));
  for (const ChildEntry& e : initial) model[e.name] = e;

  FakeNodeStore s;
  std::optional<Bytes> root = build(s, initial);
  auto verify = [&] {
    if (!root) {
      // No root stands for an empty tree, so the model must be empty too.
      EXPECT_TRUE(model.empty());
      return;
    }
    std::vector<std::string> expected;
    for (const auto& [name, e] : model) expected.push_back(name);
    auto listing = list(s, *root);
    ASSERT_TRUE(listing.ok()) << error_of(listing);
    EXPECT_EQ(names(listing->entries), expected);
    for (const ChildEntry& e : listing->entries) EXPECT_EQ(e, model[e.name]);
    check_invariants(s, *root);
  };
  for (int op = 0; op < 4000; ++op) {
    const std::string name = name_of(rng() % 2000);
    // About six operations in ten are puts, the rest removes. With more puts than removes the tree
    // goes on splitting while others of its leaves shrink.
    if (rng() % 10 < 6) {
      ChildEntry e = entry(name, rng() % 200);
      // After the last entry was removed there are no root bytes to put into, so the tree starts
      // again from an empty leaf.
      if (!root) root = build(s, {});
      auto out = btree_upsert(s, s.value_of(*root), e, H, kBlake3);
      ASSERT_TRUE(out.ok()) << error_of(out);
      root = out->hash;
      model[name] = e;
    } else if (root) {
      auto out = btree_remove(s, *root, name, H, kBlake3);
      ASSERT_TRUE(out.ok()) << error_of(out);
      // The result holds no hash when the remove took the last entry; root then becomes empty as
      // well.
      root = *out;
      model.erase(name);
    }
    // A check lists and decodes the whole tree, so it is made at every 250th operation.
    if (op % 250 == 0) verify();
  }
  verify();
  // Remove everything left: the tree ends empty.
  for (const auto& [name, e] : model) {
    // As long as names are left there must be a root; losing it early would mean the tree dropped
    // entries.
    ASSERT_TRUE(root);
    auto out = btree_remove(s, *root, name, H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    root = *out;
  }
  EXPECT_FALSE(root);
}

// Puts through a BufferedNodeStore leave the same tree as the same puts
// one by one, and the store below gets one write of the final tree's new
// nodes only.
TEST(BTreeOps, BufferedPutsLeaveTheSameTreeAndWriteItsNodesOnce) {
  std::vector<ChildEntry> initial;
  for (size_t i = 0; i < 3000; i += 3) initial.push_back(entry(name_of(i)));
  FakeNodeStore direct, below;
  const Bytes start = build(direct, initial);
  // Equal input gives equal nodes and so an equal root hash, which lets both stores start from the
  // same tree.
  ASSERT_EQ(build(below, initial), start);
  std::mt19937 rng(7);
  std::vector<ChildEntry> puts;
  for (int i = 0; i < 600; ++i) puts.push_back(entry(name_of(rng() % 3000), rng() % 200));

  BTreeRoot one{start, direct.value_of(start)};
  // The direct store gets the nodes of each step, including those that the next put replaces.
  for (const ChildEntry& e : puts) {
    auto out = btree_upsert(direct, one.bytes, e, H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    one = *out;
  }
  // Both stores hold the same nodes at the start, so this one count serves as the starting point
  // for the two at the end.
  const size_t before = below.slots.size();
  const int calls = below.write_calls;
  BufferedNodeStore buffered(below, H);
  BTreeRoot many{start, below.value_of(start)};
  for (const ChildEntry& e : puts) {
    // Later puts must find nodes that earlier ones left in the buffer, because the store below
    // does not have them yet.
    auto out = btree_upsert(buffered, many.bytes, e, H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    many = *out;
  }
  EXPECT_EQ(below.write_calls, calls);  // nothing written yet
  // Only what can be reached from the final root goes down; roots and leaves of the steps between
  // are left out.
  ASSERT_TRUE(buffered.flush_reachable(many.hash).ok());
  EXPECT_EQ(many.hash, one.hash);
  EXPECT_EQ(below.write_calls, calls + 1);
  check_invariants(below, many.hash);
  auto a = list(direct, one.hash), b = list(below, many.hash);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->entries, b->entries);
  // Only nodes of the final tree were added, far fewer than the puts wrote.
  EXPECT_LT(below.slots.size() - before, direct.slots.size() - before);
}

// A run of puts in one pass leaves the tree the puts one by one leave, node
// for node, and writes only that tree's new nodes, in one call, children
// before their parents.
TEST(BTreeUpsertMany, LeavesTheTreeOfOnePutAtATimeInOneWrite) {
  struct Case {
    const char* what;
    size_t initial_every;  // the tree starts with every n-th of 3000 names
    size_t puts;
    bool ascending;        // puts past the right edge, as a growing folder gets them
  };
  // The steps give starts of 1000, 3 and 2 names. With 2 + 30 entries the one leaf stays below 40,
  // while 2 + 45 = 47 makes it split. The 4000 ascending puts go past the 1560 entries at which a
  // root filled in ascending order splits.
  const Case cases[] = {
      {"random puts and replacements", 3, 600, false},
      {"ascending puts split leaves and the root", 1000, 4000, true},
      {"one leaf root", 1500, 30, false},
      {"a leaf root that splits", 1500, 45, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ChildEntry> initial;
    for (size_t i = 0; i < 3000; i += c.initial_every) initial.push_back(entry(name_of(i)));
    FakeNodeStore direct, many;
    const Bytes start = build(direct, initial);
    ASSERT_EQ(build(many, initial), start);
    std::mt19937 rng(11);
    std::vector<ChildEntry> puts;
    for (size_t i = 0; i < c.puts; ++i) {
      // Ascending names begin at 3000, beyond the initial ones. Random names may repeat within a
      // run, and then the later put must win, as it does one at a time.
      const size_t n = c.ascending ? 3000 + i : rng() % 3000;
      puts.push_back(entry(name_of(n), rng() % 200));
    }

    BTreeRoot one{start, direct.value_of(start)};
    for (const ChildEntry& e : puts) {
      auto out = btree_upsert(direct, one.bytes, e, H, kBlake3);
      ASSERT_TRUE(out.ok()) << error_of(out);
      one = *out;
    }
    const size_t before = many.slots.size();
    const int calls = many.write_calls;
    const size_t written_before = many.written.size();
    std::set<Bytes> seen;  // the nodes there before the run, then those it wrote
    // Needed for the order check below: a new parent may link a child that was in the store before
    // the run.
    for (const auto& [hash, slot] : many.slots) seen.insert(hash);
    auto out = btree_upsert_many(many, many.value_of(start), puts, H, kBlake3);
    ASSERT_TRUE(out.ok()) << error_of(out);
    EXPECT_EQ(out->hash, one.hash);
    // Equal bytes matter as much as the hash, because callers carry both into the next put.
    EXPECT_EQ(out->bytes, one.bytes);
    EXPECT_EQ(many.write_calls, calls + 1);
    EXPECT_EQ(shape(many, out->hash), shape(direct, one.hash));
    check_invariants(many, out->hash);
    auto a = list(direct, one.hash), b = list(many, out->hash);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->entries, b->entries);
    // Every node written is one of the final tree, written once, after its
    // children; the root last.
    std::set<Bytes> run;
    for (size_t i = written_before; i < many.written.size(); ++i) {
      const Bytes& h = many.written[i];
      EXPECT_TRUE(run.insert(h).second) << "written twice: " << to_hex(h);
      const BTreeNode node = node_at(many, h);
      if (const auto* in = std::get_if<BTreeInternal>(&node)) {
        // A child must be in the store before a parent that links it. It was there before the run,
        // or it came earlier in the same write.
        for (const Bytes& child : in->children) EXPECT_TRUE(seen.contains(child)) << to_hex(child);
      }
      seen.insert(h);
    }
    // Without a new node, the last one written would be the root of the initial build and the next
    // check would look at that.
    ASSERT_GT(many.written.size(), written_before);
    EXPECT_EQ(many.written.back(), out->hash);
    EXPECT_LE(many.slots.size() - before, direct.slots.size() - before);
  }
}

// An empty run must hand back the root it was given. The call receives bytes and no hash, so the
// hash returned has to come from those bytes.
TEST(BTreeUpsertMany, NoPutsGiveTheRootBackAndWriteNothing) {
  FakeNodeStore s;
  const Bytes root = build(s, numbered(100));
  const int calls = s.write_calls;
  auto out = btree_upsert_many(s, s.value_of(root), {}, H, kBlake3);
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_EQ(out->hash, root);
  EXPECT_EQ(out->bytes, s.value_of(root));
  EXPECT_EQ(s.write_calls, calls);
}

TEST(BTreeCollect, TolerantListingSkipsEachKindOfDamage) {
  struct Case {
    const char* what;
    std::function<void(FakeNodeStore&, const Bytes& leaf)> damage;
    std::function<EngineError(const Bytes& leaf)> error;
  };
  auto not_found = [](const Bytes& leaf) {
    return EngineError::not_found("B-tree node not found: " + to_hex(leaf));
  };
  // Each case harms the middle of three leaves in another way and gives the error expected for it.
  // A node marked deleted counts as not found, with the same message as a missing one.
  const Case cases[] = {
      {"missing", [](FakeNodeStore& s, const Bytes& leaf) { s.slots.erase(leaf); }, not_found},
      {"marked deleted",
       [](FakeNodeStore& s, const Bytes& leaf) { s.slots.at(leaf).deleted = true; }, not_found},
      {"read fails", [](FakeNodeStore& s, const Bytes& leaf) { s.fail_read = leaf; },
       [](const Bytes&) { return EngineError::io(IoError::other("injected read failure")); }},
      {"a chunk entry",
       [](FakeNodeStore& s, const Bytes& leaf) {
         s.plant(leaf, {0, 0, 0}, 1);
       },
       [](const Bytes&) {
         return EngineError::corrupt_entry(0, "B-tree node hash resolved to Chunk entry");
       }},
      {"does not decode",
       [](FakeNodeStore& s, const Bytes& leaf) {
         s.plant(leaf, {1, 0});
       },
       [](const Bytes&) { return EngineError::corrupt_entry(0, "Internal node data too short"); }},
      {"stored under version 1",
       [](FakeNodeStore& s, const Bytes& leaf) { s.plant(leaf, s.value_of(leaf), 3, 1); },
       [](const Bytes&) { return EngineError::invalid_entry_version(1); }},
  };
  // The middle leaf holds names 40 to 79, so a tolerant listing keeps 0 to 39 and 80 to 119 in
  // order.
  std::vector<std::string> survivors = numbered_names(0, 40);
  for (const std::string& n : numbered_names(80, 120)) survivors.push_back(n);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNodeStore s;
    Bytes root = build(s, numbered(120));  // three leaves under one root
    const Bytes middle = as_internal(node_at(s, root)).children[1];
    c.damage(s, middle);
    const EngineError error = c.error(middle);

    auto tolerant = list(s, root, true);
    ASSERT_TRUE(tolerant.ok()) << error_of(tolerant);
    EXPECT_EQ(names(tolerant->entries), survivors);
    // One damaged leaf gives one report, with the error text and the hash of the node that was
    // lost.
    EXPECT_EQ(tolerant->damage, (std::vector<DamagedNode>{{error.to_string(), middle}}));

    // The strict listing returns the same error and no entries, although the first leaf could be
    // read.
    EXPECT_EQ(error_of(list(s, root)), error.debug_string());
  }
}

TEST(BTreeCollect, IncludeDeletedReadsNodesMarkedDeleted) {
  FakeNodeStore s;
  Bytes root = build(s, numbered(120));
  s.slots.at(as_internal(node_at(s, root)).children[1]).deleted = true;
  // Strict mode on purpose: if the flag did not reach the read of the marked leaf, the call would
  // fail instead of listing 80 names.
  auto listing = list(s, root, false, true);
  ASSERT_TRUE(listing.ok()) << error_of(listing);
  EXPECT_EQ(names(listing->entries), numbered_names(0, 120));
}

TEST(BTreeCollect, DamagedInnerNodeLosesOnlyItsSubtree) {
  FakeNodeStore s;
  Bytes root = build(s, numbered(3121));
  // The left child of the root covers the first 3120 entries, so losing it leaves the single entry
  // of the right side.
  const Bytes inner = as_internal(node_at(s, root)).children[0];
  s.slots.erase(inner);
  auto listing = list(s, root, true);
  ASSERT_TRUE(listing.ok()) << error_of(listing);
  EXPECT_EQ(names(listing->entries), numbered_names(3120, 3121));
  // The 78 leaves below the lost node are not reported, since the walk learns their hashes from
  // that node alone.
  ASSERT_EQ(listing->damage.size(), 1u);
  EXPECT_EQ(listing->damage[0].hash, inner);
}

TEST(BTreeCollect, RootBytesThatDoNotDecode) {
  FakeNodeStore s;
  const Bytes bad = {1, 1, 0};  // one key, its length missing
  const EngineError error =
      EngineError::corrupt_entry(3, "Internal node data too short for key length");
  const Bytes root_hash(H, 0x42);

  // Without its hash (a directory content held inline) and with it.
  auto inline_root = btree_collect_entries(s, std::nullopt, bad, 0, H, false, true);
  ASSERT_TRUE(inline_root.ok()) << error_of(inline_root);
  EXPECT_TRUE(inline_root->entries.empty());
  EXPECT_EQ(inline_root->damage, (std::vector<DamagedNode>{{error.to_string(), std::nullopt}}));

  auto named = btree_collect_entries(s, root_hash, bad, 0, H, false, true);
  ASSERT_TRUE(named.ok()) << error_of(named);
  EXPECT_EQ(named->damage, (std::vector<DamagedNode>{{error.to_string(), root_hash}}));

  // Without the tolerant flag the same bytes fail the call. Bytes that are sound but come under
  // version 1 fail too.
  EXPECT_EQ(error_of(btree_collect_entries(s, std::nullopt, bad, 0, H, false, false)),
            error.debug_string());
  EXPECT_EQ(error_of(btree_collect_entries(s, std::nullopt, Bytes{0, 0, 0}, 1, H, false, false)),
            EngineError::invalid_entry_version(1).debug_string());
}

TEST(BTreeOps, SelfReferencingNodeIsDamageNotEndlessRecursion) {
  // A damaged store: child X resolves to a node whose only child is X.
  FakeNodeStore s;
  Bytes leaf = build(s, {entry("a"), entry("b")});
  const Bytes x(H, 0x58);
  // A node made by store_btree_node is stored under the hash of its content, so the cycle is
  // planted under a chosen hash. The node has no keys and its one child is itself.
  s.plant(x, *encode_btree_node(BTreeInternal{{}, {x}}, H));
  // Names from "m" on lead into the cycle, and the sound leaf with "a" and "b" lies to the left of
  // it.
  const BTreeInternal top{{"m"}, {leaf, x}};
  auto root = store_btree_node(s, top, H, kBlake3);
  ASSERT_TRUE(root.ok()) << error_of(root);
  const EngineError cycle =
      EngineError::corrupt_entry(0, "B-tree node " + to_hex(x) + " is its own ancestor");

  auto tolerant = list(s, *root, true);
  ASSERT_TRUE(tolerant.ok()) << error_of(tolerant);
  EXPECT_EQ(names(tolerant->entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tolerant->damage, (std::vector<DamagedNode>{{cycle.to_string(), x}}));
  EXPECT_EQ(error_of(list(s, *root)), cycle.debug_string());

  const size_t before = s.written.size();
  // "n" and "o" sort after "m", so the puts and the remove go down into x. They must notice the
  // repeated ancestor on the way and stop before anything is written.
  EXPECT_EQ(error_of(btree_upsert(s, s.value_of(*root), entry("n"), H, kBlake3)),
            cycle.debug_string());
  EXPECT_EQ(error_of(btree_upsert_many(s, s.value_of(*root), std::vector{entry("n"), entry("o")},
                                       H, kBlake3)),
            cycle.debug_string());
  EXPECT_EQ(error_of(btree_remove(s, *root, "n", H, kBlake3)), cycle.debug_string());
  EXPECT_EQ(s.written.size(), before);
}

// A damaged store whose nodes each link one child twice: a walk that follows
// every link would read 2^40 leaves.
TEST(BTreeOps, AChildLinkedTwiceIsReadOnce) {
  FakeNodeStore s;
  Bytes node = build(s, {entry("a")});
  constexpr int kLevels = 40;
  std::vector<Bytes> levels;
  for (int i = 0; i < kLevels; ++i) {
    // Each new node links the one before it on both sides. 40 rounds give 40 internal nodes over
    // one leaf, 41 nodes in all, though 2^40 paths lead to the leaf.
    auto up = store_btree_node(s, BTreeInternal{{"m"}, {node, node}}, H, kBlake3);
    ASSERT_TRUE(up.ok()) << error_of(up);
    levels.push_back(node);  // the child linked twice by the node above it
    node = *up;
  }
  // Starts the count again so that building the tree does not enter into it.
  s.reads = 0;
  auto tolerant = list(s, node, true);
  ASSERT_TRUE(tolerant.ok()) << error_of(tolerant);
  EXPECT_EQ(names(tolerant->entries), (std::vector<std::string>{"a"}));
  // Each of the 40 internal nodes follows its first link and reports its second, hence one report
  // per level. The walk goes down before it goes right, so the first report comes from the bottom
  // and names the leaf.
  ASSERT_EQ(tolerant->damage.size(), static_cast<size_t>(kLevels));
  EXPECT_EQ(tolerant->damage.front().message,
            EngineError::corrupt_entry(
                0, "B-tree node " + to_hex(levels.front()) + " is linked more than once")
                .to_string());
  // The bound is the number of nodes in the tree, 40 + 1, so each can be read at most once.
  EXPECT_LE(s.reads, kLevels + 1);
  auto strict = list(s, node);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().to_string().find("is linked more than once"), std::string::npos);
}

// A chain of 200 internal nodes, each the right child of the one above:
// every walk stops at the depth bound instead of recursing down the chain.
TEST(BTreeOps, AChainDeeperThanAnySoundTreeIsDamage) {
  FakeNodeStore s;
  Bytes node = build(s, {entry("z")});
  for (int i = 0; i < 200; ++i) {
    // A different name for each side leaf gives it its own hash. Equal leaves would be one node
    // linked many times, and the walk would report that instead of the depth.
    Bytes side = build(s, {entry(fmt::format("a{:03}", i))});
    // Names below "b" go to the side leaf and "z" goes on down the chain, so the tree is in order
    // and its depth is the one thing wrong.
    auto up = store_btree_node(s, BTreeInternal{{"b"}, {side, node}}, H, kBlake3);
    ASSERT_TRUE(up.ok()) << error_of(up);
    node = *up;
  }
  const std::string deep = fmt::format("deeper than {} levels", kBTreeMaxDepth);
  auto strict = list(s, node);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().to_string().find(deep), std::string::npos) << error_of(strict);
  auto tolerant = list(s, node, true);
  ASSERT_TRUE(tolerant.ok()) << error_of(tolerant);
  // The last node in bounds has both its children refused.
  ASSERT_EQ(tolerant->damage.size(), 2u);
  for (const DamagedNode& d : tolerant->damage) {
    EXPECT_NE(d.message.find(deep), std::string::npos) << d.message;
  }
  // Each internal node within the bound adds its side leaf, except the last, whose children are
  // both too deep. With a bound of 3 there would be three such nodes and 2 entries.
  EXPECT_EQ(tolerant->entries.size(), kBTreeMaxDepth - 1);

  const size_t before = s.written.size();
  // "zz" and "zy" sort after "b" at each level, so these operations follow the chain to the bound.
  // They find the damage on the way down and have written nothing by then.
  auto put = btree_upsert(s, s.value_of(node), entry("zz"), H, kBlake3);
  ASSERT_FALSE(put.ok());
  EXPECT_NE(put.error().to_string().find(deep), std::string::npos) << error_of(put);
  auto puts = btree_upsert_many(s, s.value_of(node), std::vector{entry("zz"), entry("zy")}, H,
                                kBlake3);
  ASSERT_FALSE(puts.ok());
  EXPECT_NE(puts.error().to_string().find(deep), std::string::npos) << error_of(puts);
  auto removed = btree_remove(s, node, "zz", H, kBlake3);
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().to_string().find(deep), std::string::npos) << error_of(removed);
  EXPECT_EQ(s.written.size(), before);
}

}  // namespace
}  // namespace fenndb::engine
