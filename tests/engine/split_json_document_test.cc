#include "engine/split_json_document.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace fenndb::engine {
namespace {

DocumentJson json(std::string_view text) { return DocumentJson::parse(text); }

// Random values of a few shapes: names from a small set (so patches hit
// stored members), texts and names with quotes, escapes, control and
// non-ASCII characters, numbers of every kind, arrays, nested objects.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  DocumentJson value(int depth) {
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<int64_t>(rng_() % 2001) - 1000;
      case 3: return 1.0 / static_cast<double>(1 + pick(7)) + static_cast<double>(pick(3));
      case 4: return static_cast<uint64_t>(rng_());
      case 5: return text();
      case 6: {
        DocumentJson a = DocumentJson::array();
        for (int i = pick(3); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: return object(depth - 1);
    }
  }
  DocumentJson object(int depth) {
    DocumentJson o = DocumentJson::object();
    for (int i = pick(5); i > 0; --i) o[name()] = value(depth);
    return o;
  }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::string name() {
    static const char* const kNames[] = {"a", "b", "c", "$v", "items", "k\"q", "tab\t", "é", "Z", "\x7f"};
    return kNames[pick(10)];
  }
  std::string text() {
    static const char* const kTexts[] = {"", "plain", "quote\"back\\slash", "line\nbreak\x01",
                                         "ünï €", "/sync/files-v2/x.json"};
    return kTexts[pick(6)];
  }
  std::mt19937_64 rng_;
};

std::string reference(DocumentJson doc, DocumentJson patch, MergePatchMode mode, uint32_t depth) {
  apply_merge_patch(doc, std::move(patch), mode, depth);
  return doc.dump();
}

// The split document gives exactly the bytes of a merge on values, for
// every mode and depth, patch after patch on the same document.
TEST(SplitJsonDocumentTest, MatchesTheMergeOnValuesPatchAfterPatch) {
  constexpr MergePatchMode kModes[] = {MergePatchMode::Full, MergePatchMode::Replace,
                                       MergePatchMode::LimitedReplace, MergePatchMode::LimitedKeep};
  Gen gen(20261216);
  for (int round = 0; round < 400; ++round) {
    DocumentJson doc = gen.pick(8) == 0 ? gen.value(3) : gen.object(3);
    auto split = SplitJsonDocument::from(doc);
    ASSERT_TRUE(split.ok()) << split.error();
    ASSERT_EQ(split->text(), doc.dump());
    for (int step = 0; step < 6; ++step) {
      const MergePatchMode mode = kModes[gen.pick(4)];
      const uint32_t depth = static_cast<uint32_t>(gen.pick(5));
      const DocumentJson patch = gen.pick(10) == 0 ? gen.value(3) : gen.object(4);
      const std::string want = reference(doc, patch, mode, depth);
      ASSERT_TRUE(split->apply(patch, mode, depth).ok());
      ASSERT_EQ(split->text(), want) << "round " << round << " step " << step << " mode "
                                     << static_cast<int>(mode) << " depth " << depth
                                     << "\npatch " << patch.dump() << "\non " << doc.dump();
      ASSERT_EQ(split->bytes(), Bytes(want.begin(), want.end()));
      apply_merge_patch(doc, patch, mode, depth);
    }
  }
}

// Members handed over as texts give the bytes of the same patch with the
// texts folded in as values, for every mode and depth (LimitedReplace at
// depth 2 takes them as they are, the rest folds them), with names the
// patch's own member gives too, names given twice, null texts, and patches
// without the member.
TEST(SplitJsonDocumentTest, MemberTextsMatchThePatchWithTheTextsFoldedIn) {
  constexpr MergePatchMode kModes[] = {MergePatchMode::Full, MergePatchMode::Replace,
                                       MergePatchMode::LimitedReplace, MergePatchMode::LimitedKeep};
  static const char* const kNames[] = {"a", "b", "k\"q", "é", "$v"};
  Gen gen(7216);
  int taken_as_they_are = 0;
  for (int round = 0; round < 400; ++round) {
    DocumentJson doc = gen.pick(8) == 0 ? gen.value(3) : gen.object(3);
    auto split = SplitJsonDocument::from(doc);
    ASSERT_TRUE(split.ok()) << split.error();
    for (int step = 0; step < 6; ++step) {
      // Mostly the client's own mode, so both paths are well covered.
      const bool client_mode = gen.pick(2) == 0;
      const MergePatchMode mode = client_mode ? MergePatchMode::LimitedReplace : kModes[gen.pick(4)];
      const uint32_t depth = client_mode ? 2 : static_cast<uint32_t>(gen.pick(5));
      DocumentJson patch = gen.object(3);
      const std::string member = gen.pick(2) == 0 ? "items" : "b";
      if (patch.contains(member) && !patch[member].is_object()) patch.erase(member);
      PatchMemberTexts texts{member, {}};
      for (int i = gen.pick(5); i > 0; --i) {
        const DocumentJson value = gen.value(2);
        texts.texts.emplace_back(kNames[gen.pick(5)], value.dump());
      }
      if (mode == MergePatchMode::LimitedReplace && depth == 2) ++taken_as_they_are;
      const DocumentJson folded = with_member_texts(patch, texts);
      const std::string want = reference(doc, folded, mode, depth);
      ASSERT_TRUE(split->apply(patch, mode, depth, texts).ok());
      ASSERT_EQ(split->text(), want) << "round " << round << " step " << step << " mode "
                                     << static_cast<int>(mode) << " depth " << depth
                                     << "\npatch " << folded.dump() << "\non " << doc.dump();
      apply_merge_patch(doc, folded, mode, depth);
    }
  }
  EXPECT_GT(taken_as_they_are, 500);
}

// The client's bucket patch: records replaced whole, others kept, nulls
// remove; the untouched records' texts are written as they were.
TEST(SplitJsonDocumentTest, BucketPatchesReplaceItemsWhole) {
  auto doc = SplitJsonDocument::from(json(R"({"$v":1,"items":{"aa":{"p":"x","s":1},"bb":{"p":"y","s":2}}})"));
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(doc->apply(json(R"({"$v":1,"items":{"aa":{"p":"x2"},"cc":{"p":"z","s":3},"bb":null}})"),
                         MergePatchMode::LimitedReplace, 2)
                  .ok());
  EXPECT_EQ(doc->text(), R"({"$v":1,"items":{"aa":{"p":"x2"},"cc":{"p":"z","s":3}}})");
  EXPECT_GT(doc->memory_bytes(), doc->text().size());
}

// A bucket grown to hundreds of records and thinned again, a few records a
// patch as texts: each record lands in its place among the others (first,
// between, last), is replaced or removed there, and the other members keep
// their place around the changed one.
TEST(SplitJsonDocumentTest, ManyRecordsKeepTheirPlacesPatchAfterPatch) {
  std::mt19937_64 rng(4242);
  DocumentJson doc = json(R"({"$v":1,"items":{},"zz":[1]})");
  auto split = SplitJsonDocument::from(doc);
  ASSERT_TRUE(split.ok());
  size_t most = 0;
  for (int step = 0; step < 300; ++step) {
    DocumentJson patch = DocumentJson::object();
    patch["$v"] = static_cast<int>(rng() % 3);
    PatchMemberTexts texts{"items", {}};
    const bool thinning = step >= 200;
    for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
      const std::string name = fmt::format("{:03x}", rng() % 400);
      if (thinning ? rng() % 4 != 0 : rng() % 8 == 0) {
        texts.texts.emplace_back(name, "null");
      } else {
        texts.texts.emplace_back(name, fmt::format(R"({{"n":{},"s":"{}"}})", step, name));
      }
    }
    const DocumentJson folded = with_member_texts(patch, texts);
    ASSERT_TRUE(split->apply(patch, MergePatchMode::LimitedReplace, 2, texts).ok());
    apply_merge_patch(doc, folded, MergePatchMode::LimitedReplace, 2);
    ASSERT_EQ(split->text(), doc.dump()) << "step " << step;
    most = std::max(most, doc["items"].size());
  }
  EXPECT_GT(most, 200u);
  EXPECT_LT(doc["items"].size(), most);
}

// Names alike in their first bytes: the same 8 bytes parted only later, one
// ending inside another's first 8, NUL and bytes above 0x7F among them. Each
// is found, placed and removed as the merge on values does, as a record and
// as a root member.
TEST(SplitJsonDocumentTest, NamesAlikeInTheirFirstBytesAreToldApart) {
  using namespace std::string_literals;
  const std::string kNames[] = {"",          "a",           "a\0"s,        "a\0b"s,
                                "abcdefg",   "abcdefgh",    "abcdefgh0",   "abcdefgh1",
                                "abcdefgi",  "abcdefgh\xc3\xa9", "\xc3\xa9", "\x7f",
                                "01234567",  "0123456",     "0123456\0"s,  "0123456\0x"s,
                                "0123456789abcdef0123", "0123456789abcdef0124"};
  constexpr size_t kCount = std::size(kNames);
  std::mt19937_64 rng(88);
  DocumentJson doc = json(R"({"$v":1,"items":{}})");
  auto split = SplitJsonDocument::from(doc);
  ASSERT_TRUE(split.ok());
  for (int step = 0; step < 400; ++step) {
    DocumentJson patch = DocumentJson::object();
    patch["$v"] = 1;
    if (rng() % 3 == 0) {
      const std::string& root = kNames[rng() % kCount];
      if (root != "items") patch[root] = rng() % 4 == 0 ? DocumentJson(nullptr) : DocumentJson(step);
    }
    PatchMemberTexts texts{"items", {}};
    for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) {
      const std::string& name = kNames[rng() % kCount];
      texts.texts.emplace_back(name, rng() % 3 == 0 ? "null" : fmt::format("{}", step));
    }
    const DocumentJson folded = with_member_texts(patch, texts);
    ASSERT_TRUE(split->apply(patch, MergePatchMode::LimitedReplace, 2, texts).ok());
    apply_merge_patch(doc, folded, MergePatchMode::LimitedReplace, 2);
    ASSERT_EQ(split->text(), doc.dump()) << "step " << step;
  }
  EXPECT_GT(doc["items"].size(), kCount / 3);
}

// A text that is not UTF-8 fails as the writer fails on the whole document,
// with the writer's message.
TEST(SplitJsonDocumentTest, InvalidUtf8FailsWithTheWritersMessage) {
  const std::string bad = "ok\xff";
  for (const bool as_name : {false, true}) {
    DocumentJson patch = DocumentJson::object();
    if (as_name) {
      patch["items"][bad] = 1;
    } else {
      patch["items"]["k"] = bad;
    }
    DocumentJson target = json(R"({"items":{"a":1}})");
    apply_merge_patch(target, patch, MergePatchMode::LimitedReplace, 2);
    std::string want;
    try {
      target.dump();
    } catch (const nlohmann::json::exception& e) {
      want = json_error_message(e);
    }
    ASSERT_FALSE(want.empty());
    auto doc = SplitJsonDocument::from(json(R"({"items":{"a":1}})"));
    ASSERT_TRUE(doc.ok());
    auto applied = doc->apply(patch, MergePatchMode::LimitedReplace, 2);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), want);
  }
}

}  // namespace
}  // namespace fenndb::engine
