#include "engine/batch_commit.h"

#include <gtest/gtest.h>

#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

class BatchCommit : public FileTreeTest {
 protected:
  EngineResult<BatchCommitResult> commit(std::vector<BatchFile> files,
                                         const RequestContext& ctx = RequestContext::system()) {
    return batch_commit(e(), ctx, std::move(files));
  }
  static BatchFile file(std::string path, std::string_view data = "x") {
    return BatchFile{std::move(path), bytes(data), std::nullopt};
  }
  // The head of each header slot written so far (a slot that does not
  // decode, such as a zeroed one, is left out).
  std::vector<Bytes> written_heads() {
    std::vector<Bytes> heads;
    for (const Bytes& slot : writer_plan_->header_writes) {
      auto h = decode_file_header(slot);
      if (h.ok()) heads.push_back(h->head_hash);
    }
    return heads;
  }
};

TEST_F(BatchCommit, BatchesThatCannotBeStoredAsGivenAreRefusedBeforeAnyWrite) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {{}, "No files provided for buffered batch commit"},
      {{"/a/b", "a//b/"}, "Duplicate batch path: /a/b"},
      {{"/ok", "/"}, "Cannot store at root path"},
      {{""}, "Cannot store at root path"},
      {{"/x/.."}, "Cannot store at root path"},
      {{"/a/b/c", "/a"}, "Batch path /a/b/c lies under batch file /a"},
      {{"/a", "/a/b/c/d", "/a/b"}, "Batch path /a/b/c/d lies under batch file /a/b"},
      {{"/ab/c", "/a", "/a/b"}, "Batch path /a/b lies under batch file /a"},
      {{"/bad\xff"}, "Path is not valid UTF-8"},
      // The first file in input order that is refused names the error.
      {{"/a", "a", "/bad\xff"}, "Duplicate batch path: /a"},
      {{"/a", "/bad\xff", "/a"}, "Path is not valid UTF-8"},
      {{"/c", "/a", "/b", "/a", "/c"}, "Duplicate batch path: /a"},
      {{"/a/b", "/a/b", "/a"}, "Duplicate batch path: /a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<BatchFile> files;
    for (const std::string& p : c.paths) files.push_back(file(p));
    const uint64_t offset = e().TEST_writer_offset();
    EXPECT_EQ(error_of(commit(std::move(files))), invalid_input(c.error));
    EXPECT_EQ(e().TEST_writer_offset(), offset);
  }
}

TEST_F(BatchCommit, ThousandFilesAcrossNestedDirectoriesAreOneTransactionWithOneHead) {
  // What one transaction writes of the header; a store_file is one too.
  size_t before = written_heads().size();
  store("/first", "1");
  const size_t one_transaction = written_heads().size() - before;
  ASSERT_GT(one_transaction, 0u);

  std::vector<BatchFile> files;
  for (int i = 0; i < 1000; ++i) {
    files.push_back(file(fmt::format("/n{}/m{}/f{:04}", i % 10, i % 7, i), fmt::format("{}", i)));
  }
  const Bytes head_before = head();
  before = written_heads().size();
  auto r = commit(files);
  ASSERT_TRUE(r.ok()) << error_of(r);
  // The batch outgrows the stage-0 KV block, and each growth writes the
  // header as well, but with the head last made durable: the new head
  // reaches the file only with the commit.
  std::vector<Bytes> heads = written_heads();
  heads.erase(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_GT(heads.size(), one_transaction);
  for (size_t i = 0; i < heads.size(); ++i) {
    const bool commit_write = i + one_transaction >= heads.size();
    EXPECT_EQ(heads[i], commit_write ? head() : head_before) << "header write " << i;
  }
  EXPECT_EQ(r->count, 1000u);
  EXPECT_EQ(r->files.at(7), (std::pair<std::string, uint64_t>{"/n7/m0/f0007", 1}));

  EXPECT_NE(head(), head_before);
  EXPECT_EQ(disk_header().head_hash, head());
  EXPECT_EQ(dir_link("/"), head());
  EXPECT_EQ(list("/").size(), 11u);
  EXPECT_EQ(list("/n3").size(), 7u);
  size_t listed = 0;
  for (int n = 0; n < 10; ++n) {
    for (int m = 0; m < 7; ++m) listed += list(fmt::format("/n{}/m{}", n, m)).size();
  }
  EXPECT_EQ(listed, 1000u);
  EXPECT_EQ(read("/n9/m5/f0999"), "999");
  EXPECT_EQ(counter(Counter::kLiveFiles), 1001u);
  EXPECT_EQ(counter(Counter::kLiveDirectories), 80u);
}

// Every chunk a batch writes, whatever the file's length and whether the
// chunk was new, repeated within the batch or stored before, reads back
// through a verified read: its entry hash is that of its bytes.
TEST_F(BatchCommit, ChunkEntriesVerifyForEveryShapeOfFile) {
  const Bytes before = varied_bytes(kMaxChunkSize, 9);
  store("/old", std::string(before.begin(), before.end()));
  struct Case {
    std::string path;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"/empty", {}},
      {"/small", bytes("{\"a\":1}")},
      {"/one", varied_bytes(kMaxChunkSize, 1)},
      {"/two", varied_bytes(kMaxChunkSize + 1, 2)},
      {"/three", varied_bytes(2 * kMaxChunkSize + 100, 3)},
      {"/again", varied_bytes(kMaxChunkSize, 1)},  // /one's chunk, in the same batch
      {"/stored", before},                         // a chunk stored before the batch
  };
  std::vector<BatchFile> files;
  for (const Case& c : cases) files.push_back(BatchFile{c.path, c.data, std::nullopt});
  ASSERT_TRUE(commit(std::move(files)).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto record = e().get_entry_verified(*file_key(c.path, 1));
    ASSERT_TRUE(record.ok() && *record);
    auto decoded = decode_file_record((*record)->value, 32, (*record)->header.entry_version);
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->chunk_hashes.size(), (c.data.size() + kMaxChunkSize - 1) / kMaxChunkSize);
    for (size_t n = 0; n < decoded->chunk_hashes.size(); ++n) {
      auto chunk = e().read_chunk_verified(decoded->chunk_hashes[n]);
      ASSERT_TRUE(chunk.ok()) << error_of(chunk);
      ASSERT_TRUE(*chunk);
      const size_t at = n * kMaxChunkSize;
      EXPECT_EQ(**chunk, Bytes(c.data.begin() + at,
                               c.data.begin() + std::min(c.data.size(), at + kMaxChunkSize)));
    }
    EXPECT_EQ(read(c.path), std::string(c.data.begin(), c.data.end()));
  }
}

TEST_F(BatchCommit, DirectoriesTakeTheirFilesFirstThenTheirSubdirectories) {
  ASSERT_TRUE(commit({file("/a/x"), file("/a/b/y")}).ok());
  EXPECT_EQ(names_of(list("/a")), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(names_of(list("/a/b")), std::vector<std::string>{"y"});
}

TEST_F(BatchCommit, RegressionDirectoryReachedThroughTwoBranchesKeepsBothChanges) {
  // The existing /g takes its own file and, from the branch below, /g/p;
  // rewriting /g twice within the batch, checked against the old head, would
  // drop one of them.
  ASSERT_TRUE(commit({file("/a/x"), file("/g/old")}).ok());
  log::TEST_Capture cap;
  ASSERT_TRUE(commit({file("/g/f1"), file("/g/p/d/f2"), file("/top")}).ok());
  EXPECT_TRUE(cap.matching("diverged").empty());
  // A directory's own files come before its new subdirectories.
  EXPECT_EQ(names_of(list("/")), (std::vector<std::string>{"a", "g", "top"}));
  EXPECT_EQ(names_of(list("/g")), (std::vector<std::string>{"old", "f1", "p"}));
  EXPECT_EQ(names_of(list("/g/p/d")), std::vector<std::string>{"f2"});
}

TEST_F(BatchCommit, SystemOnlyBatchLeavesTheHeadAlone) {
  store("/docs/a", "1");
  const Bytes head_before = head();
  auto r = commit({file("/.fenndb-config/indexes.json", "{}")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"docs"});
  EXPECT_EQ(names_of(list("/.fenndb-config")), std::vector<std::string>{"indexes.json"});
  auto record = e().get_entry(*file_key("/.fenndb-config/indexes.json", 1));
  EXPECT_EQ((*record)->header.flags, 1);
}

TEST_F(BatchCommit, FlatDirectoriesBecomeBTreesOnlyOnceTheyExist) {
  std::vector<BatchFile> files;
  for (int i = 299; i >= 0; --i) files.push_back(file(fmt::format("/new/f{:03}", i)));
  ASSERT_TRUE(commit(files).ok());
  EXPECT_GE(content_of("/new").at(0), 2) << "a new directory is written flat";
  std::vector<std::string> names = names_of(list("/new"));
  ASSERT_EQ(names.size(), 300u);
  EXPECT_EQ(names.front(), "f299");  // stored order

  files.clear();
  for (int i = 0; i < 255; ++i) files.push_back(file(fmt::format("/flat/f{:03}", i)));
  ASSERT_TRUE(commit(files).ok());
  ASSERT_TRUE(commit({file("/flat/f255")}).ok());
  EXPECT_LT(content_of("/flat").at(0), 2);
  names = names_of(list("/flat"));
  EXPECT_EQ(names.size(), 256u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  ASSERT_TRUE(commit({file("/flat/a"), file("/flat/zz")}).ok());  // upserts into the tree
  names = names_of(list("/flat"));
  EXPECT_EQ(names.front(), "a");
  EXPECT_EQ(names.back(), "zz");
}

// A new directory a batch writes flat past 255 children is a valid flat
// listing; the first later change of it, by a store or a batch, makes it the
// B-tree any directory of that size is.
TEST_F(BatchCommit, ALargeNewFlatDirectoryBecomesABTreeAtItsNextChange) {
  for (const bool by_batch : {false, true}) {
    SCOPED_TRACE(by_batch ? "batch" : "store");
    const std::string dir = by_batch ? "/by-batch" : "/by-store";
    std::vector<BatchFile> files;
    for (int i = 0; i < 300; ++i) files.push_back(file(fmt::format("{}/f{:03}", dir, i)));
    ASSERT_TRUE(commit(files).ok());
    ASSERT_GE(content_of(dir).at(0), 2);
    EXPECT_EQ(names_of(list(dir)).size(), 300u);
    if (by_batch) {
      ASSERT_TRUE(commit({file(dir + "/f007", "again")}).ok());  // a name it holds
    } else {
      store(dir + "/x", "one more");
    }
    EXPECT_LT(content_of(dir).at(0), 2);
    const std::vector<std::string> names = names_of(list(dir));
    EXPECT_EQ(names.size(), by_batch ? 300u : 301u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  }
}

TEST_F(BatchCommit, RecommittingAPathReplacesItInPlaceAndKeepsItsCreationTime) {
  ASSERT_TRUE(commit({file("/d/a", "one"), file("/d/b", "two")}).ok());
  const int64_t created = list("/d").at(0).created_at;
  const uint64_t files = counter(Counter::kLiveFiles);
  const uint64_t logical = counter(Counter::kLogicalBytes);
  ASSERT_TRUE(commit({file("/d/a", "longer")}).ok());
  EXPECT_EQ(names_of(list("/d")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list("/d").at(0).created_at, created);
  EXPECT_EQ(counter(Counter::kLiveFiles), files);
  EXPECT_EQ(counter(Counter::kLogicalBytes), logical + 3);
  EXPECT_EQ(read("/d/a"), "longer");
}

TEST_F(BatchCommit, RegressionFileOverADirectoryOrUnderAFileIsRefusedWithNothingWritten) {
  ASSERT_TRUE(commit({file("/docs/a"), file("/f")}).ok());
  // A symlink's record under its path key (what it holds does not matter).
  ASSERT_TRUE(e().store_entry(EntryType::Symlink, *symlink_key("/l", 1), bytes("link")).ok());
  const Bytes head_before = head();
  const uint64_t offset = e().TEST_writer_offset();
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {{"/new", "/docs"}, "A directory exists at path: /docs"},
      {{"/f/g"}, "Parent path is a file: /f"},
      {{"/l"}, "A symlink exists at path: /l"},
      {{"/ok", "/l/x/y"}, "Parent path is a symlink: /l"},
      // An ancestor another file of the batch already passed does not hide a
      // deeper one that is a file.
      {{"/docs/new", "/docs/more/x", "/docs/a/deeper"}, "Parent path is a file: /docs/a"},
  };
  for (const Case& c : cases) {
    std::vector<BatchFile> files;
    for (const std::string& p : c.paths) files.push_back(file(p, "fresh data"));
    EXPECT_EQ(error_of(commit(std::move(files))),
              EngineError::already_exists(c.error).debug_string());
  }
  EXPECT_EQ(e().TEST_writer_offset(), offset);
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(names_of(list("/")), (std::vector<std::string>{"f", "docs"}));
}

TEST_F(BatchCommit, OneEventListsTheFilesInInputOrderAfterTheCommit) {
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  RequestContext ctx{"alice", std::nullopt, sink};
  ASSERT_TRUE(commit({file("/z", "1"), file("/a/b", "22")}, ctx).ok());
  std::optional<EngineEvent> ev = sub.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, "entries_created");
  EXPECT_EQ(ev->user_id, "alice");
  ASSERT_EQ(ev->payload["entries"].size(), 2u);
  EXPECT_EQ(ev->payload["entries"][0]["path"], "/z");
  EXPECT_EQ(ev->payload["entries"][1]["path"], "/a/b");
  EXPECT_EQ(ev->payload["entries"][1]["size"], 2);
  EXPECT_FALSE(sub.try_recv());

  EXPECT_FALSE(commit({file("/z/under")}, ctx).ok());
  writer_plan_->fail_nth_sync(1);
  EXPECT_FALSE(commit({file("/y")}, ctx).ok());
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(BatchCommit, LiveDirectoryCountMatchesTheWalkAfterReopen) {
  ASSERT_TRUE(commit({file("/a/b/c"), file("/a/d"), file("/e/f")}).ok());
  ASSERT_TRUE(commit({file("/a/b/g"), file("/h/i/j")}).ok());
  const auto running = e().counters()->snapshot();
  engine_.reset();
  engine_ = open();
  for (Counter c : {Counter::kLiveFiles, Counter::kLiveDirectories, Counter::kLogicalBytes}) {
    EXPECT_EQ(counter(c), running[static_cast<size_t>(c)]) << counter_name(c);
  }
}

TEST(BatchIndexFlush, DueOnPendingUpdatesByCountOrAge) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    uint64_t pending;
    std::chrono::seconds age;
    bool due;
  };
  const Case cases[] = {
      {0, std::chrono::seconds(1000), false},     {1, std::chrono::seconds(0), false},
      {262143, std::chrono::seconds(299), false}, {262144, std::chrono::seconds(0), true},
      {1, std::chrono::seconds(300), true},
  };
  for (const Case& c : cases) {
    BatchIndexContext ctx;
    ctx.pending = c.pending;
    ctx.last_flush = now - c.age;
    EXPECT_EQ(index_flush_due(ctx, now), c.due) << c.pending << " " << c.age.count();
  }
}

}  // namespace
}  // namespace fenndb::engine
