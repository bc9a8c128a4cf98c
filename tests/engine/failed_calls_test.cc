// A file-tree call that fails part way, and a transaction given up without
// a commit, leave nothing behind: every path reads and lists as before, and
// the same after the database is reopened.
#include <gtest/gtest.h>

#include "engine/batch_commit.h"
#include "engine/merge_patch_ops.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

class FailedCallsTest : public FileTreeTest {
 protected:
  // Everything a reader can see of the tree.
  std::string picture() {
    std::string out = "head " + to_hex(head()) + "\n";
    for (std::string_view dir : {"/docs", "/docs/sub", "/docs/new"}) {
      auto listed = list_directory(e(), dir);
      out += std::string(dir) + ":";
      if (listed.ok()) {
        for (const auto& n : names_of(*listed)) out += " " + n;
      } else {
        out += " (" + listed.error().to_string() + ")";
      }
      out += "\n";
    }
    for (std::string_view p :
         {"/docs/a.txt", "/docs/b.txt", "/docs/sub/c.txt", "/docs/new/d.txt", "/docs/doc.json",
          "/docs/other.json"}) {
      auto r = read_file_to_bytes(e(), p);
      out += std::string(p) + " = ";
      out += r.ok() ? to_hex(blake3(*r)) : r.error().to_string();
      out += "\n";
    }
    return out;
  }

  // A new database holding the files every case starts from.
  void fresh_filled() {
    engine_.reset();
    std::filesystem::remove(db());
    engine_ = create();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(ensure_root_directory(e(), RequestContext::system()).ok());
    fill();
  }

  void fill() {
    store("/docs/a.txt", "alpha");
    store("/docs/b.txt", "beta");
    store("/docs/sub/c.txt", "gamma");
    store("/docs/doc.json", R"({"k":1})");
    store("/docs/other.json", R"({"m":1})");
  }

  void reopen() {
    engine_.reset();
    engine_ = open();
    ASSERT_TRUE(engine_);
  }
};

using Call = std::function<bool(StorageEngine&)>;

struct CallCase {
  const char* name;
  Call call;
};

std::vector<CallCase> calls() {
  const Bytes big = varied_bytes(600'000, 7);  // many chunks
  return {
      {"store_file over a file",
       [big](StorageEngine& e) {
         return store_file(e, RequestContext::system(), "/docs/a.txt", big, std::nullopt).ok();
       }},
      {"store_file into a new folder",
       [big](StorageEngine& e) {
         return store_file(e, RequestContext::system(), "/docs/new/d.txt", big, std::nullopt).ok();
       }},
      {"batch_commit",
       [big](StorageEngine& e) {
         std::vector<BatchFile> files;
         files.push_back({"/docs/b.txt", big, std::nullopt});
         files.push_back({"/docs/new/d.txt", varied_bytes(200'000, 9), std::nullopt});
         files.push_back({"/docs/sub/c.txt", bytes("changed"), std::nullopt});
         return batch_commit(e, RequestContext::system(), std::move(files)).ok();
       }},
      {"merge_patch_file",
       [](StorageEngine& e) {
         DocumentJson patch = DocumentJson::object();
         patch["k"] = 2;
         patch["blob"] = std::string(300'000, 'z');
         return merge_patch_file(e, RequestContext::system(), "/docs/doc.json", std::move(patch),
                                 MergePatchMode::Full, 0)
             .ok();
       }},
      {"merge_patch_files",
       [](StorageEngine& e) {
         std::vector<JsonMergePatch> patches;
         DocumentJson p1 = DocumentJson::object();
         p1["k"] = 3;
         p1["blob"] = std::string(300'000, 'y');
         DocumentJson p2 = DocumentJson::object();
         p2["m"] = nullptr;
         patches.push_back({"/docs/doc.json", std::move(p1)});
         patches.push_back({"/docs/other.json", std::move(p2)});
         return merge_patch_files(e, RequestContext::system(), std::move(patches)).ok();
       }},
  };
}

// Each call fails at each of its writes before its commit (sampled): the
// tree is as before, now and after reopening, and the engine goes on.
TEST_F(FailedCallsTest, ACallThatFailsPartWayLeavesEveryPathAsItWas) {
  for (const CallCase& c : calls()) {
    SCOPED_TRACE(c.name);
    // How many writes the call makes, its commit's header write the last.
    fresh_filled();
    if (HasFatalFailure()) return;
    const std::filesystem::path tmpl = dir_.path() / "before.fenndb";
    engine_.reset();
    std::filesystem::copy_file(db(), tmpl, std::filesystem::copy_options::overwrite_existing);
    engine_ = open();
    const int before_writes = writer_plan_->writes;
    ASSERT_TRUE(c.call(e()));
    const int writes = writer_plan_->writes - before_writes;
    ASSERT_GT(writes, 3);
    engine_.reset();

    const int stride = std::max(1, writes / 12);
    for (int k = 1; k < writes; k += k < 4 ? 1 : stride) {
      SCOPED_TRACE(::testing::Message() << "write " << k << " of " << writes << " fails");
      engine_.reset();
      std::filesystem::copy_file(tmpl, db(), std::filesystem::copy_options::overwrite_existing);
      engine_ = open();
      ASSERT_TRUE(engine_);
      const std::string was = picture();
      writer_plan_->fail_nth_write(k);
      EXPECT_FALSE(c.call(e()));
      writer_plan_->fail_nth_write(0);
      ASSERT_FALSE(e().check_not_latched().has_value());
      EXPECT_EQ(picture(), was) << "right after the failure";
      // The engine goes on: a later commit makes nothing of it durable.
      store("/docs/sub/later.txt", "later");
      std::string now = picture();
      reopen();
      EXPECT_EQ(picture(), now) << "after reopening";
      EXPECT_EQ(read("/docs/sub/later.txt"), "later");
      if (HasFatalFailure()) return;
    }
  }
}

// A transaction released without its commit: its files, path keys and
// staged head are gone, now and after a reopen (also after a crash that
// rebuilds the index from the log).
TEST_F(FailedCallsTest, AnAbandonedTransactionLeavesNothingBehind) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "reopened through a rebuild" : "reopened clean");
    fresh_filled();
    if (HasFatalFailure()) return;
    const std::string was = picture();
    {
      auto tx = e().begin_transaction();
      ASSERT_TRUE(tx.ok());
      store("/docs/a.txt", "changed");
      store("/docs/new/d.txt", "new");
      ASSERT_NE(picture(), was);
    }  // released: no commit
    EXPECT_EQ(picture(), was);
    store("/docs/sub/later.txt", "later");  // commits, with its own head
    const std::string now = picture();
    engine_.reset();
    if (rebuild) {
      auto f = PosixFile::open(db(), {.read = true, .write = true});
      ASSERT_TRUE(f.ok());
      uint8_t b = 0x5A;
      ASSERT_TRUE((*f)->write_at(disk_header().hot_tail_offset + 3, ByteView(&b, 1)).ok());
    }
    engine_ = open();
    ASSERT_TRUE(engine_);
    EXPECT_EQ(picture(), now);
  }
}

}  // namespace
}  // namespace fenndb::engine
