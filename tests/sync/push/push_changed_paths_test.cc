// The lite push handed the paths the watcher saw change: it looks at those
// (and the folders above them) only, and walks the whole tree when they
// cannot tell it what changed.
#include <functional>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "push_fake_server.h"
#include "push_test_files.h"
#include "sync/push/push_scan.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

using records::SyncRelationship;
using test::FakePushServer;
using test::FakePushState;
using test::write_file;
namespace fs = std::filesystem;

// A synced folder with a nested relationship's folder inside it.
struct Scene {
  Scene() {
    root = dir.path() / "local";
    rel.id = "rel-1";
    rel.name = "docs";
    rel.remote_path = "/docs";
    rel.local_path = root.string();
    rel.delete_propagation.local_to_remote = true;
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    write_file(root / "sub" / "c.txt", "c");
    write_file(root / "sub" / "deep" / "d.txt", "d");
    write_file(root / "nested" / "n.txt", "n");
    nested = rel;
    nested.id = "rel-2";
    nested.remote_path = "/other";
    nested.local_path = (root / "nested").string();
    EXPECT_TRUE(push(nullptr));
  }
  bool push(const ChangedPaths* changed) {
    auto r = push_scan(server, state, rel, {rel, nested}, nullptr, ScanMode::kLite, nullptr, changed);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r.ok();
  }

  fenndb::test::TempDir dir;
  fs::path root;
  SyncRelationship rel, nested;
  FakePushServer server;
  FakePushState state;
};

TEST(PushChangedPathsTest, OnlyTheChangedPathsAreLookedAtUnlessAFolderAboveThemMoved) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> reported;  // below the root; "" the root
    bool whole_walk;
    std::vector<std::string> on_server, not_on_server;
    // Every record read: after a walk, or when a changed path may have
    // records below it (a folder, or a gone path that had none of its own).
    bool whole_read = whole_walk;
  } cases[] = {
      {"an edit and a new file",
       [](const fs::path& r) {
         write_file(r / "a.txt", "a, edited");
         write_file(r / "sub" / "new.txt", "new");
       },
       {"a.txt", "sub/new.txt"}, false, {"/docs/a.txt=a, edited", "/docs/sub/new.txt=new"}, {}},
      {"a removed file and a removed folder",
       [](const fs::path& r) {
         fs::remove(r / "a.txt");
         fs::remove_all(r / "sub" / "deep");
       },
       {"a.txt", "sub/deep"}, false, {"/docs/sub/c.txt"}, {"/docs/a.txt", "/docs/sub/deep/d.txt"}, true},
      {"a removed file",
       [](const fs::path& r) { fs::remove(r / "a.txt"); },
       {"a.txt"}, false, {"/docs/sub/c.txt"}, {"/docs/a.txt"}},
      {"a folder renamed, its old and new names reported",
       [](const fs::path& r) { fs::rename(r / "sub", r / "moved"); },
       {"sub", "moved"}, false, {"/docs/moved/c.txt", "/docs/moved/deep/d.txt"},
       {"/docs/sub/c.txt", "/docs/sub/deep/d.txt"}, true},
      {"a file edited, then its folder renamed before the pass",
       [](const fs::path& r) {
         write_file(r / "sub" / "deep" / "d.txt", "d, edited");
         fs::rename(r / "sub", r / "later");
       },
       {"sub/deep/d.txt"}, true, {"/docs/later/deep/d.txt=d, edited"}, {"/docs/sub/deep/d.txt"}},
      {"a file whose folder became a file",
       [](const fs::path& r) {
         fs::remove_all(r / "sub");
         write_file(r / "sub", "now a file");
       },
       {"sub/c.txt"}, true, {"/docs/sub"}, {"/docs/sub/c.txt"}},
      {"a change in a nested relationship's folder",
       [](const fs::path& r) { write_file(r / "nested" / "n2.txt", "n2"); },
       {"nested/n2.txt"}, false, {}, {"/docs/nested/n2.txt"}},
      {"the root itself", [](const fs::path&) {}, {""}, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    // Changed but never reported: only a whole walk sees it.
    write_file(s.root / "b.txt", "b, edited");
    c.change(s.root);
    ChangedPaths changed;
    for (const auto& p : c.reported) changed.push_back(p.empty() ? s.root : s.root / p);
    log::TEST_Capture logs;
    s.state.whole_loads = 0;
    ASSERT_TRUE(s.push(&changed));
    EXPECT_EQ(s.state.whole_loads, c.whole_read ? 1 : 0);
    EXPECT_EQ(logs.matching("local entries under").size(), c.whole_walk ? 1u : 0u);
    EXPECT_EQ(s.server.file_text("/docs/b.txt"), c.whole_walk ? "b, edited" : "b");
    EXPECT_EQ(logs.matching("changed entries under").size(), c.whole_walk ? 0u : 1u);
    for (const auto& p : c.on_server) {
      // "path" or "path=content"
      const auto eq = p.find('=');
      auto text = s.server.file_text(p.substr(0, eq));
      ASSERT_TRUE(text) << p;
      if (eq != std::string::npos) EXPECT_EQ(*text, p.substr(eq + 1));
    }
    for (const auto& p : c.not_on_server) {
      EXPECT_FALSE(s.server.file_text(p)) << p;
      EXPECT_FALSE(s.state.metas.contains(p)) << p;
    }
  }
}

}  // namespace
}  // namespace fenndb::sync
