/*
 * Checks how a directory read copes when the link stored under a path key no longer matches what
 * the head leads to. Most of the setup is alike: store a file, keep the link, store again so that
 * the content gets a new key, then write the old link back. A listing has to serve the content
 * reached from the head and rewrite the path key, and a later store has to build on that same
 * content. The last test calls the walk from the head directly.
 */
#include "engine/dir_resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

constexpr std::string_view kDiverged = "Directory path-key diverged from HEAD";
constexpr std::string_view kRepaired = "Auto-repaired stale dir_key during list_directory";

class DirResolve : public FileTreeTest {
 protected:
  // Puts the path key of `path` back to `link`, as a crash between the
  // writes of a climb would leave it.
  void set_link(std::string_view path, const Bytes& link) {
    ASSERT_TRUE(e().store_entry(EntryType::DirectoryIndex, *dir_key(path, 1), link).ok());
  }
};

// The old link names the folder with x alone, so y in the listing shows that it was not followed.
// The second listing is silent because the first rewrote the key.
TEST_F(DirResolve, StaleKeyIsHealedOnTheFirstListingWithOneLineEach) {
  store("/a/b/x", "1");
  const Bytes old = dir_link("/a/b");
  store("/a/b/y", "2");
  const Bytes current = dir_link("/a/b");
  set_link("/a/b", old);

  log::TEST_Capture cap;
  EXPECT_EQ(names_of(list("/a/b")), (std::vector<std::string>{"x", "y"}));
  auto diverged = cap.matching(kDiverged, "fenndb::engine::directory_ops");
  auto repaired = cap.matching(kRepaired, "fenndb::engine::directory_ops");
  ASSERT_EQ(diverged.size(), 1u);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(diverged[0].level, spdlog::level::warn);
  EXPECT_EQ(repaired[0].level, spdlog::level::info);
  const std::string fields =
      fmt::format("path=/a/b stale_target={} canonical_target={}", to_hex(old), to_hex(current));
  EXPECT_NE(diverged[0].message.find(fields), std::string::npos) << diverged[0].message;
  EXPECT_NE(repaired[0].message.find(fields), std::string::npos) << repaired[0].message;
  EXPECT_EQ(dir_link("/a/b"), current);

  cap.clear();
  EXPECT_EQ(names_of(list("/a/b")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(cap.matching(kDiverged).empty());
  EXPECT_TRUE(cap.matching(kRepaired).empty());
}

// Listings while stores commit into the same folder: the path key and the
// head are only apart for a moment, which is no divergence.
TEST_F(DirResolve, ListingsBesideStoresIntoTheSameFolderSeeNoDivergence) {
  // The folder has to exist before the first listing, which may run before the writer's first
  // store.
  store("/a/b/x", "1");
  log::TEST_Capture cap;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      auto r = store_file(e(), RequestContext::system(), fmt::format("/a/b/f{}", i), bytes("v"),
                          std::nullopt);
      // Not ASSERT: a failed store must not end the thread before done is set, or the loop below
      // would never stop. The check in that loop does not return either, so the join is reached.
      EXPECT_TRUE(r.ok()) << error_of(r);
    }
    done = true;
  });
  while (!done) {
    auto listed = list_directory(e(), "/a/b");
    EXPECT_TRUE(listed.ok()) << error_of(listed);
  }
  writer.join();
  EXPECT_TRUE(cap.matching(kDiverged).empty());
  EXPECT_TRUE(cap.matching(kRepaired).empty());
}

TEST_F(DirResolve, StaleAncestorIsHealedWhenItIsListed) {
  store("/a/b/x", "1");
  const Bytes old = dir_link("/a");
  store("/a/c", "2");
  set_link("/a", old);

  log::TEST_Capture cap;
  EXPECT_EQ(names_of(list("/a/b")), std::vector<std::string>{"x"});
  EXPECT_TRUE(cap.matching(kDiverged).empty());  // /a/b's own key is current
  EXPECT_EQ(names_of(list("/a")), (std::vector<std::string>{"b", "c"}));
  auto repaired = cap.matching(kRepaired);
  ASSERT_EQ(repaired.size(), 1u);
  // The space after /a keeps a line about /a/b from matching.
  EXPECT_NE(repaired[0].message.find("path=/a "), std::string::npos);
}

TEST_F(DirResolve, StaleRootKeyServesTheHeadAndIsRewritten) {
  store("/a", "1");
  const Bytes old = dir_link("/");
  store("/b", "2");
  set_link("/", old);
  EXPECT_EQ(names_of(list("/")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dir_link("/"), head());
}

TEST_F(DirResolve, WriterBuildsOnTheCanonicalContentAndReplacesTheStaleKey) {
  store("/a/b/x", "1");
  const Bytes old = dir_link("/a/b");
  store("/a/b/y", "2");
  set_link("/a/b", old);
  // Built on the stale content, the folder would end up with x and z. The store also writes a new
  // link over the old one, so the listing below finds nothing to repair.
  store("/a/b/z", "3");  // must not lose y
  log::TEST_Capture cap;
  EXPECT_EQ(names_of(list("/a/b")), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(cap.matching(kDiverged).empty());
}

TEST_F(DirResolve, KeysHoldingContentOrMissingAreNeverHealed) {
  store("/a/b/x", "1");
  // A path key holding the content itself is read as it is.
  ChildEntry c;
  c.hash = Bytes(32, 1);
  c.name = "own";
  // Type 5 is listed without a path key of its own, and none is stored for /a/b/own.
  c.entry_type = 5;
  const Bytes content = *encode_dir_entries(std::vector{c}, 32);
  set_link("/a/b", content);
  log::TEST_Capture cap;
  EXPECT_EQ(names_of(list("/a/b")), std::vector<std::string>{"own"});
  EXPECT_TRUE(cap.matching(kDiverged).empty());
  EXPECT_EQ(dir_link("/a/b"), content);

  // Reachable from the head but without a path key: not found, not created.
  ASSERT_TRUE(e().mark_entry_deleted(*dir_key("/a/b", 1)).ok());
  EXPECT_EQ(error_of(list_directory(e(), "/a/b")), EngineError::not_found("/a/b").debug_string());
  EXPECT_FALSE(*e().has_entry(*dir_key("/a/b", 1)));
}

TEST_F(DirResolve, CanonicalWalkStopsAtAFileOfTheComponentsName) {
  store("/a/f", "file");
  // f is a file, so the walk cannot go through it: the call succeeds, but the chain is incomplete
  // and ends with the step for /a.
  auto chain = canonical_chain(e(), head(), "/a/f/below");
  ASSERT_TRUE(chain.ok());
  EXPECT_FALSE(chain->complete);
  ASSERT_EQ(chain->steps.size(), 2u);
  EXPECT_EQ(chain->steps[1].path, "/a");
  EXPECT_EQ(chain->steps[1].content_key, dir_link("/a"));
}

}  // namespace
}  // namespace fenndb::engine
