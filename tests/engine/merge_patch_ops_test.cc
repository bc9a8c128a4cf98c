#include "engine/merge_patch_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "engine/engine_delete.h"
#include "engine/event_sink.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

DocumentJson json(std::string_view text) { return DocumentJson::parse(text); }

class MergePatchOpsTest : public FileTreeTest {
 protected:
  EngineResult<MergePatchFileResult> patch(std::string_view path, std::string_view patch_text,
                                           MergePatchMode mode = MergePatchMode::Full,
                                           uint32_t depth = 0) {
    return merge_patch_file(e(), RequestContext::system(), path, json(patch_text), mode, depth);
  }
  // The live record entry of `path`, as stored.
  Bytes record_bytes(std::string_view path) {
    auto entry = e().get_entry(key_bytes(*file_key(path, 1)));
    EXPECT_TRUE(entry.ok() && entry->has_value()) << path;
    return entry.ok() && *entry ? (*entry)->value : Bytes{};
  }
};

// Each mode once through the engine: what is stored, byte-sorted and compact,
// and whether the file was created.
TEST_F(MergePatchOpsTest, StoresTheMergedDocumentCompactAndSorted) {
  struct Case {
    const char* stored;  // null: no file
    const char* patch;
    MergePatchMode mode;
    uint32_t depth;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, R"({"a": 1, "b": null})", MergePatchMode::Full, 0, R"({"a":1})"},
      {nullptr, R"({"b": 1, "a": 2})", MergePatchMode::Full, 0, R"({"a":2,"b":1})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a": {"b": null}})", MergePatchMode::Full, 0,
       R"({"a":{"c":2}})"},
      {R"({"a":5})", R"({"a": {"b": null}})", MergePatchMode::Full, 0, R"({"a":{}})"},
      {R"({"a":1})", R"([1, 2])", MergePatchMode::Full, 0, R"([1,2])"},
      {R"({"a":1})", R"({"z": 0, "b": {"y": 1}})", MergePatchMode::Replace, 7,
       R"({"b":{"y":1},"z":0})"},
      {R"({"a":{"y":2},"b":3})", R"({"a": {"x": 1}})", MergePatchMode::LimitedReplace, 1,
       R"({"a":{"x":1},"b":3})"},
      {R"({"a":{"y":2},"b":3})", R"({"a": {"x": null}})", MergePatchMode::LimitedReplace, 1,
       R"({"a":{"x":null},"b":3})"},
      {R"({"a":{"y":2},"b":3})", R"({"a": {"x": 1}})", MergePatchMode::LimitedKeep, 1,
       R"({"a":{"y":2},"b":3})"},
      {R"({"a":1})", R"({"q": {"r": 1}})", MergePatchMode::LimitedReplace, 0, R"({"q":{"r":1}})"},
      {"{\n  \"b\": 1,\n  \"a\": [3, 4]\n}", R"({"q": 1})", MergePatchMode::LimitedKeep, 0,
       R"({"a":[3,4],"b":1})"},
      {"", R"({"k": "v"})", MergePatchMode::Full, 0, R"({"k":"v"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = fmt::format("/docs/d{}.json", n++);
    if (c.stored) store(path, c.stored);
    auto r = patch(path, c.patch, c.mode, c.depth);
    ASSERT_TRUE(r.ok()) << path << ": " << error_of(r);
    EXPECT_EQ(read(path), c.want) << c.patch;
    EXPECT_EQ(r->created, c.stored == nullptr) << path;
    EXPECT_EQ(r->record.content_type, "application/json");
    EXPECT_EQ(r->record.size, std::string_view(c.want).size());
  }
}

TEST_F(MergePatchOpsTest, StoredTextThatIsNotJsonIsRefusedAndKept) {
  store("/x", "not json");
  const Bytes before = record_bytes("/x");
  auto r = patch("x", R"({"a": 1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidInput);
  EXPECT_EQ(r.error().to_string().rfind("Invalid input: stored file at /x is not valid JSON: ", 0),
            0u)
      << r.error().to_string();
  EXPECT_EQ(record_bytes("/x"), before);
  EXPECT_EQ(read("/x"), "not json");
}

TEST_F(MergePatchOpsTest, RootPathIsRefused) {
  auto r = patch("/", R"({"a": 1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid input: Cannot store at root path");
}

// A document whose record is there but cannot be read must never be taken
// for an absent one and overwritten with the patch alone.
TEST_F(MergePatchOpsTest, MissingChunkIsAnErrorNotAnEmptyDocument) {
  store("/doc.json", R"({"keep":true})");
  auto chunk = chunk_hash(as_bytes(R"({"keep":true})"), 1);
  ASSERT_TRUE(e().mark_entry_deleted(key_bytes(*chunk)).ok());
  const Bytes before = record_bytes("/doc.json");

  auto r = patch("/doc.json", R"({"new": 1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NotFound);
  EXPECT_NE(r.error().to_string().find("Chunk not found"), std::string::npos);
  EXPECT_EQ(record_bytes("/doc.json"), before);

  auto batch = merge_patch_files(e(), RequestContext::system(),
                                 {JsonMergePatch{"/doc.json", json(R"({"new": 1})")}});
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().kind(), EngineError::Kind::NotFound);
  EXPECT_EQ(record_bytes("/doc.json"), before);
}

// The same through the cache, after a batch left the document and its record
// there: a kept document whose chunk has gone is not used either.
TEST_F(MergePatchOpsTest, MissingChunkUnderAKeptDocumentIsAnError) {
  JsonDocumentCache cache;
  auto batch = [&](std::string_view patch_text) {
    return merge_patch_files(e(), RequestContext::system(),
                             {JsonMergePatch{"/doc.json", json(patch_text)}}, &cache);
  };
  ASSERT_TRUE(batch(R"({"keep":true})").ok());
  ASSERT_EQ(cache.size(), 1u);
  auto chunk = chunk_hash(as_bytes(R"({"keep":true})"), 1);
  ASSERT_TRUE(e().mark_entry_deleted(key_bytes(*chunk)).ok());
  const Bytes before = record_bytes("/doc.json");
  auto r = batch(R"({"new": 1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NotFound);
  EXPECT_EQ(record_bytes("/doc.json"), before);
}

TEST_F(MergePatchOpsTest, DamagedRecordIsAnErrorNotAnEmptyDocument) {
  store("/doc.json", R"({"keep":true})");
  const Bytes key = key_bytes(*file_key("/doc.json", 1));
  ASSERT_TRUE(e().store_entry(EntryType::FileRecord, key, bytes("\x01"),
                              EntryOptions{.entry_version = kFileRecordV1})
                  .ok());
  auto r = patch("/doc.json", R"({"new": 1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(record_bytes("/doc.json"), bytes("\x01"));
}

TEST_F(MergePatchOpsTest, BatchRefusesBadListsBeforeReading) {
  store("/x", "not json");  // would fail the merge if it were read
  struct Case {
    std::vector<std::string> paths;
    const char* error;
  };
  const Case cases[] = {
      {{}, "Invalid input: No JSON merge patches provided"},
      {{"/x", "/"}, "Invalid input: Cannot store at root path"},
      {{"/x", "/a", "a/"}, "Invalid input: Duplicate batch path: /a"},
      {{"/x", "b//c", "/b/./c"}, "Invalid input: Duplicate batch path: /b/c"},
      // The first patch in input order that is refused names the error.
      {{"/a", "/a", "/"}, "Invalid input: Duplicate batch path: /a"},
      {{"/a", "/", "/a"}, "Invalid input: Cannot store at root path"},
      {{"/c", "/a", "/b", "/a", "/c"}, "Invalid input: Duplicate batch path: /a"},
  };
  for (const Case& c : cases) {
    std::vector<JsonMergePatch> patches;
    for (const std::string& p : c.paths) patches.push_back({p, json(R"({"v": 1})")});
    const uint64_t end = e().TEST_writer_offset();
    auto r = merge_patch_files(e(), RequestContext::system(), std::move(patches));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(e().TEST_writer_offset(), end);
  }
}

TEST_F(MergePatchOpsTest, BatchStoresEveryDocumentInOneCommit) {
  store("/b/doc.json", R"({"n":1,"drop":0})");
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  const RequestContext ctx{"carol", std::nullopt, sink};
  std::vector<JsonMergePatch> patches = {
      {"a.json", json(R"({"z": 1, "y": 2})")},
      {"/b/doc.json", json(R"({"drop": null, "n": {"deep": {"x": 1}}})"),
       MergePatchMode::LimitedReplace, 1},
  };
  auto r = merge_patch_files(e(), ctx, std::move(patches));
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[0], (MergePatchResult{"/a.json", 13, true}));
  EXPECT_EQ(r->results[1], (MergePatchResult{"/b/doc.json", 22, false}));
  EXPECT_EQ(r->commit.count, 2u);
  EXPECT_EQ(read("/a.json"), R"({"y":2,"z":1})");
  EXPECT_EQ(read("/b/doc.json"), R"({"n":{"deep":{"x":1}}})");

  auto event = sub.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "entries_created");
  EXPECT_EQ(event->payload["entries"].size(), 2u);
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(MergePatchOpsTest, BatchWithAFailingMergeStoresNothing) {
  store("/bad", "not json");
  std::vector<JsonMergePatch> patches = {{"/fresh.json", json(R"({"a": 1})")},
                                         {"/bad", json(R"({"a": 1})")}};
  const Bytes head_before = head();
  auto r = merge_patch_files(e(), RequestContext::system(), std::move(patches));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(read_file_to_bytes(e(), "/fresh.json").ok());
  EXPECT_EQ(head(), head_before);
}

// The store inside a patch commits only a nested transaction: its event was
// sent before the patch's own commit had made it durable.
TEST_F(MergePatchOpsTest, RegressionEventGoesOutOnlyOnceThePatchIsDurable) {
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  RequestContext ctx{"alice", std::nullopt, sink};
  // The patch's own commit is the first sync: it fails, so nothing is told.
  writer_plan_->fail_nth_sync(1);
  auto failed = merge_patch_file(e(), ctx, "/a.json", json(R"({"k":1})"), MergePatchMode::Full, 0);
  EXPECT_TRUE(!failed.ok() && failed.error().is(EngineError::Kind::DurabilityFailure))
      << error_of(failed);
  EXPECT_FALSE(sub.try_recv());
}

// The read, the merge and the store run under one hold of the write lock:
// no patch of one thread can fall between another's read and store.
TEST_F(MergePatchOpsTest, ConcurrentPatchesOfOneDocumentLoseNothing) {
  constexpr int kPerThread = 1000;
  auto worker = [this](char who) {
    for (int i = 0; i < kPerThread; ++i) {
      DocumentJson p = DocumentJson::object();
      p[fmt::format("{}{}", who, i)] = i;
      auto r = merge_patch_file(e(), RequestContext::system(), "/shared.json", std::move(p),
                                MergePatchMode::Full, 0);
      ASSERT_TRUE(r.ok()) << error_of(r);
    }
  };
  std::thread a(worker, 'a');
  std::thread b(worker, 'b');
  a.join();
  b.join();
  DocumentJson doc = json(read("/shared.json"));
  EXPECT_EQ(doc.size(), 2u * kPerThread);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_EQ(doc.value(fmt::format("a{}", i), -1), i);
    EXPECT_EQ(doc.value(fmt::format("b{}", i), -1), i);
  }
}

// Bucket-like documents patched batch after batch through a cache store the
// same bytes as merges on values, and after the first batch no document is
// read from the store again.
TEST_F(MergePatchOpsTest, CachedBatchesStoreTheSameBytesWithoutRereading) {
  JsonDocumentCache cache;
  std::map<std::string, DocumentJson> want;
  std::mt19937_64 rng(42);
  for (int round = 0; round < 12; ++round) {
    std::vector<JsonMergePatch> patches;
    for (int b = 0; b < 6; ++b) {
      const std::string path = fmt::format("/buckets/{:03}.json", b);
      DocumentJson p = DocumentJson::object();
      p["$v"] = 1;
      for (int k = 0; k < 4; ++k) {
        const std::string item = fmt::format("h{}", rng() % 10);
        if (rng() % 5 == 0) {
          p["items"][item] = nullptr;
        } else {
          p["items"][item] = DocumentJson{{"path", item}, {"size", rng() % 1000}, {"s", "synced"}};
        }
      }
      DocumentJson& doc = want.try_emplace(path, DocumentJson::object()).first->second;
      apply_merge_patch(doc, p, MergePatchMode::LimitedReplace, 2);
      patches.push_back(JsonMergePatch{path, std::move(p), MergePatchMode::LimitedReplace, 2});
    }
    const uint64_t reads_before = e().counters()->get(Counter::kReads);
    auto r = merge_patch_files(e(), RequestContext::system(), std::move(patches), &cache);
    ASSERT_TRUE(r.ok()) << error_of(r);
    if (round > 0) EXPECT_EQ(e().counters()->get(Counter::kReads), reads_before) << round;
    for (const auto& [path, doc] : want) {
      ASSERT_EQ(read(path), doc.dump()) << path << " round " << round;
    }
  }
  EXPECT_EQ(cache.size(), 6u);
}

// Records handed over as texts store the bytes of the same patches given as
// values, through the cache (taken as they are) and without it (folded in).
TEST_F(MergePatchOpsTest, MemberTextsStoreTheBytesOfThePatchAsValues) {
  JsonDocumentCache cache;
  std::map<std::string, DocumentJson> want;
  std::mt19937_64 rng(7);
  for (int round = 0; round < 8; ++round) {
    std::vector<JsonMergePatch> cached, uncached;
    for (int b = 0; b < 4; ++b) {
      DocumentJson p = DocumentJson::object();
      p["$v"] = 1;
      PatchMemberTexts texts{"items", {}};
      for (int k = 0; k < 5; ++k) {
        const std::string item = fmt::format("h{}", rng() % 8);
        const DocumentJson record =
            rng() % 6 == 0 ? DocumentJson(nullptr)
                           : DocumentJson{{"path", item + "/ü\"q"}, {"size", rng()}, {"s", "synced"}};
        if (rng() % 3 == 0) {
          p["items"][item] = record;  // some stay values beside the texts
        } else {
          texts.texts.emplace_back(item, record.dump());
        }
      }
      for (const char* prefix : {"/cached", "/uncached"}) {
        const std::string path = fmt::format("{}/{:03}.json", prefix, b);
        DocumentJson& doc = want.try_emplace(path, DocumentJson::object()).first->second;
        apply_merge_patch(doc, with_member_texts(p, texts), MergePatchMode::LimitedReplace, 2);
        (prefix == std::string("/cached") ? cached : uncached)
            .push_back(JsonMergePatch{path, p, MergePatchMode::LimitedReplace, 2, texts});
      }
    }
    ASSERT_TRUE(merge_patch_files(e(), RequestContext::system(), std::move(cached), &cache).ok());
    ASSERT_TRUE(merge_patch_files(e(), RequestContext::system(), std::move(uncached)).ok());
    for (const auto& [path, doc] : want) {
      ASSERT_EQ(read(path), doc.dump()) << path << " round " << round;
    }
  }
}

// A kept document is used only for the record it was stored under: writes
// by others, deletions, abandoned transactions and failed batches are all
// seen by the next cached merge.
TEST_F(MergePatchOpsTest, CachedMergesSeeEveryOtherChange) {
  JsonDocumentCache cache;
  auto cached = [&](std::string_view path, std::string_view patch_text) {
    std::vector<JsonMergePatch> one;
    one.push_back(JsonMergePatch{std::string(path), json(patch_text), MergePatchMode::Full, 0});
    return merge_patch_files(e(), RequestContext::system(), std::move(one), &cache);
  };
  ASSERT_TRUE(cached("/a.json", R"({"x":1})").ok());
  // Another writer replaces the document.
  store("/a.json", R"({"y":2})");
  ASSERT_TRUE(cached("/a.json", R"({"z":3})").ok());
  EXPECT_EQ(read("/a.json"), R"({"y":2,"z":3})");
  // A merge inside a transaction that is then abandoned.
  {
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(cached("/a.json", R"({"w":4})").ok());
    EXPECT_EQ(read("/a.json"), R"({"w":4,"y":2,"z":3})");
  }
  EXPECT_EQ(read("/a.json"), R"({"y":2,"z":3})");
  ASSERT_TRUE(cached("/a.json", R"({"v":5})").ok());
  EXPECT_EQ(read("/a.json"), R"({"v":5,"y":2,"z":3})");
  // A batch that fails on another document stores nothing.
  store("/bad.json", "not json");
  std::vector<JsonMergePatch> two;
  two.push_back(JsonMergePatch{"/a.json", json(R"({"u":6})"), MergePatchMode::Full, 0});
  two.push_back(JsonMergePatch{"/bad.json", json(R"({"u":6})"), MergePatchMode::Full, 0});
  ASSERT_FALSE(merge_patch_files(e(), RequestContext::system(), std::move(two), &cache).ok());
  ASSERT_TRUE(cached("/a.json", R"({"t":7})").ok());
  EXPECT_EQ(read("/a.json"), R"({"t":7,"v":5,"y":2,"z":3})");
  // A deleted document starts again from {}.
  ASSERT_TRUE(delete_path(e(), RequestContext::system(), "/a.json").ok());
  auto again = cached("/a.json", R"({"s":8})");
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_TRUE(again->results[0].created);
  EXPECT_EQ(read("/a.json"), R"({"s":8})");
  // The single-document merge keeps and checks the same entries.
  auto single = merge_patch_file(e(), RequestContext::system(), "/a.json", json(R"({"r":9})"),
                                 MergePatchMode::Full, 0, &cache);
  ASSERT_TRUE(single.ok()) << error_of(single);
  EXPECT_FALSE(single->created);
  store("/a.json", R"({"q":0})");
  ASSERT_TRUE(merge_patch_file(e(), RequestContext::system(), "a.json", json(R"({"p":1})"),
                               MergePatchMode::Full, 0, &cache)
                  .ok());
  EXPECT_EQ(read("/a.json"), R"({"p":1,"q":0})");
}

// A cached merge hands the record it read to the batch: a document patched
// again is a new version of the same file (creation time and file count kept,
// sizes counted once), and its changes go with an abandoned transaction.
TEST_F(MergePatchOpsTest, CachedBatchesKeepTheFileTheyReplace) {
  JsonDocumentCache cache;
  auto cached = [&](std::string_view patch_text, const RequestContext& ctx) {
    std::vector<JsonMergePatch> one;
    one.push_back(JsonMergePatch{"/b/doc.json", json(patch_text), MergePatchMode::Full, 0});
    return merge_patch_files(e(), ctx, std::move(one), &cache);
  };
  ASSERT_TRUE(cached(R"({"a":1})", RequestContext::system()).ok());
  const int64_t created = list("/b").at(0).created_at;
  const uint64_t files = counter(Counter::kLiveFiles);
  const uint64_t logical = counter(Counter::kLogicalBytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  auto again = cached(R"({"b":22})", RequestContext{"dave", std::nullopt, sink});
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_FALSE(again->results[0].created);
  EXPECT_EQ(read("/b/doc.json"), R"({"a":1,"b":22})");
  EXPECT_EQ(list("/b").at(0).created_at, created);
  EXPECT_GT(list("/b").at(0).updated_at, created);
  EXPECT_EQ(counter(Counter::kLiveFiles), files);
  EXPECT_EQ(counter(Counter::kLogicalBytes), logical + 7);
  EXPECT_TRUE(sub.try_recv());

  // Abandoned around the patch: the file, its directory and the head are as
  // they were.
  const Bytes head_before = head();
  {
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(cached(R"({"c":3})", RequestContext::system()).ok());
    EXPECT_NE(head(), head_before);
  }
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(read("/b/doc.json"), R"({"a":1,"b":22})");
  EXPECT_EQ(list("/b").at(0).size, 14u);
  ASSERT_TRUE(cached(R"({"d":4})", RequestContext::system()).ok());
  EXPECT_EQ(read("/b/doc.json"), R"({"a":1,"b":22,"d":4})");
}

// A kept document whose record is where the key index says needs no read
// of that record: no read touches it in the batches after the first.
TEST_F(MergePatchOpsTest, CachedBatchesDoNotReadTheRecordsTheyKept) {
  auto plan = std::make_shared<test::FaultPlan>();
  std::vector<uint64_t> reads;
  plan->on_read = [&reads](uint64_t offset, size_t) { reads.push_back(offset); };
  EngineOptions options;
  options.open_file = [plan](const std::filesystem::path& p, const OpenOptions& opts,
                             EngineFile role) -> Result<std::unique_ptr<File>, IoError> {
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    if (role == EngineFile::kWriterRead)
      return std::unique_ptr<File>(new test::FaultFile(std::move(f), plan));
    return std::unique_ptr<File>(std::move(f));
  };
  auto engine = StorageEngine::create(dir_.path() / "reads.fenndb", options);
  ASSERT_TRUE(engine.ok()) << error_of(engine);
  StorageEngine& eng = **engine;
  ASSERT_TRUE(ensure_root_directory(eng, RequestContext::system()).ok());
  JsonDocumentCache cache;
  std::map<std::string, std::string> want;
  for (int round = 0; round < 4; ++round) {
    std::vector<JsonMergePatch> patches;
    std::vector<uint64_t> records;  // where the records of the paths lie
    for (int d = 0; d < 5; ++d) {
      const std::string path = fmt::format("/b/{}.json", d);
      auto at = eng.live_entry_place(key_bytes(*file_key(path, 1)));
      ASSERT_TRUE(at.ok());
      if (*at) records.push_back((*at)->offset);
      DocumentJson p = DocumentJson::object();
      p[fmt::format("k{}", round)] = d;
      patches.push_back(JsonMergePatch{path, std::move(p)});
      std::string& text = want[path];
      text = (text.empty() ? "{" : text.substr(0, text.size() - 1) + ",") +
             fmt::format("\"k{}\":{}}}", round, d);
    }
    reads.clear();
    auto r = merge_patch_files(eng, RequestContext::system(), std::move(patches), &cache);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(records.size(), round == 0 ? 0u : 5u);
    for (uint64_t at : records) {
      EXPECT_EQ(std::count(reads.begin(), reads.end(), at), 0) << round << " " << at;
    }
    for (const auto& [path, text] : want) {
      auto read = read_file_to_bytes(eng, path);
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(std::string(read->begin(), read->end()), text) << path;
    }
  }
}

// One cache used with two databases whose records lie at the same places:
// a document kept from one is never taken for the other.
TEST_F(MergePatchOpsTest, ACacheSharedByTwoDatabasesKeepsThemApart) {
  auto other = StorageEngine::create(dir_.path() / "other.fenndb");
  ASSERT_TRUE(other.ok()) << error_of(other);
  ASSERT_TRUE(ensure_root_directory(**other, RequestContext::system()).ok());
  JsonDocumentCache cache;
  auto cached = [&](StorageEngine& engine, std::string_view patch_text) {
    std::vector<JsonMergePatch> one;
    one.push_back(JsonMergePatch{"/a.json", json(patch_text)});
    return merge_patch_files(engine, RequestContext::system(), std::move(one), &cache);
  };
  // Each holds the other's document too, so that its chunk is found.
  store("/c.json", R"({"y":2})");
  ASSERT_TRUE(store_file(**other, RequestContext::system(), "/c.json", bytes(R"({"x":1})"),
                         std::nullopt)
                  .ok());
  ASSERT_TRUE(cached(e(), R"({"x":1})").ok());
  ASSERT_TRUE(cached(**other, R"({"y":2})").ok());
  const Bytes key = key_bytes(*file_key("/a.json", 1));
  auto here = e().live_entry_place(key), there = (*other)->live_entry_place(key);
  ASSERT_TRUE(here.ok() && there.ok() && *here);
  ASSERT_EQ(*here, *there);  // what the cache alone could not tell apart
  ASSERT_TRUE(cached(e(), R"({"z":3})").ok());
  EXPECT_EQ(read("/a.json"), R"({"x":1,"z":3})");
  ASSERT_TRUE(cached(**other, R"({"w":4})").ok());
  auto theirs = read_file_to_bytes(**other, "/a.json");
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(std::string(theirs->begin(), theirs->end()), R"({"w":4,"y":2})");
}

// A cache too small for the documents drops the oldest and stays correct.
TEST_F(MergePatchOpsTest, ABoundedCacheDropsTheOldestDocuments) {
  JsonDocumentCache cache(600);
  for (int round = 0; round < 3; ++round) {
    for (int d = 0; d < 4; ++d) {
      const std::string path = fmt::format("/d{}.json", d);
      DocumentJson p = DocumentJson::object();
      p[fmt::format("k{}", round)] = std::string(40, static_cast<char>('a' + d));
      ASSERT_TRUE(merge_patch_file(e(), RequestContext::system(), path, std::move(p),
                                   MergePatchMode::Full, 0, &cache)
                      .ok());
    }
    EXPECT_LE(cache.bytes(), 600u);
  }
  DocumentJson d0 = json(read("/d0.json"));
  EXPECT_EQ(d0.size(), 3u);
}

}  // namespace
}  // namespace fenndb::engine
