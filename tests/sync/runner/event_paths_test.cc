/*
 * Checks the two steps that turn a server's event stream into path changes. SseFrameSplitter cuts
 * raw reads into frames, keeping an unfinished tail between pushes, and extract_event_paths turns
 * one frame into pairs of event name and path, filtered by prefixes. Tables hold the many small
 * inputs and print the case name on failure; the split-character test chains both steps, from
 * bytes to path.
 */
#include "sync/runner/event_paths.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenndb::sync {
namespace {

using Pairs = std::vector<ServerChange>;

// The entries sit under different top folders, so a prefix can keep one and drop the other: {"/a"}
// leaves /a/x alone.
const std::string kTwo = R"({"entries":[{"path":"/a/x"},{"path":"/b/y"}]})";

TEST(ExtractEventPaths, TableOfFrames) {
  struct Case {
    const char* name;
    std::string frame;
    // An empty list filters nothing. Prefixes compare as plain leading characters, case included:
    // /docs admits /docs2/x but not /Docs/a.
    std::vector<std::string> prefixes;
    // A frame that yields no pair gives nullopt, not an empty list, whether it was malformed or
    // the prefixes removed everything.
    std::optional<Pairs> want;
  } cases[] = {
      {"prefix keeps one", "event: entries_created\ndata: " + kTwo, {"/a"},
       Pairs{{"entries_created", "/a/x"}}},
      {"no prefix keeps all in order", "event: entries_created\ndata: " + kTwo, {},
       Pairs{{"entries_created", "/a/x"}, {"entries_created", "/b/y"}}},
      {"root prefix admits every absolute path", "event: entries_deleted\ndata: " + kTwo, {"/"},
       Pairs{{"entries_deleted", "/a/x"}, {"entries_deleted", "/b/y"}}},
      {"sibling with same leading characters passes", "event: e\ndata: {\"entries\":[{\"path\":\"/docs2/x\"}]}",
       {"/docs"}, Pairs{{"e", "/docs2/x"}}},
      {"case matters", "event: e\ndata: {\"entries\":[{\"path\":\"/Docs/a\"}]}", {"/docs"}, std::nullopt},
      {"no blank after colon", "event:entries_created\ndata: " + kTwo, {}, std::nullopt},
      {"data without blank", "event: e\ndata:" + kTwo, {}, std::nullopt},
      {"no data line", "event: entries_created\n", {}, std::nullopt},
      {"no event line", "data: " + kTwo, {}, std::nullopt},
      {"not json", "event: e\ndata: {nope", {}, std::nullopt},
      {"entries not an array", "event: e\ndata: {\"entries\":{\"path\":\"/a\"}}", {}, std::nullopt},
      {"top-level path is not read", "event: e\ndata: {\"path\":\"/a\"}", {}, std::nullopt},
      {"elements without string path skipped",
       "event: e\ndata: {\"entries\":[{\"p\":1},{\"path\":7},\"x\",{\"path\":\"/ok\"}]}", {}, Pairs{{"e", "/ok"}}},
      {"last data line wins", "event: e\ndata: {\"entries\":[{\"path\":\"/old\"}]}\ndata: {\"entries\":[{\"path\":\"/new\"}]}",
       {}, Pairs{{"e", "/new"}}},
      {"last event line wins", "event: a\nevent: b\ndata: {\"entries\":[{\"path\":\"/x\"}]}", {}, Pairs{{"b", "/x"}}},
      {"crlf lines and trimmed values", "event:    entries_deleted  \r\ndata:  {\"entries\":[{\"path\":\"/x\"}]} \r\n",
       {}, Pairs{{"entries_deleted", "/x"}}},
      {"comments, id and retry ignored", ": hi\nid: 4\nretry: 10\nevent: e\ndata: {\"entries\":[{\"path\":\"/x\"}]}",
       {}, Pairs{{"e", "/x"}}},
      {"nothing left after prefix", "event: e\ndata: " + kTwo, {"/c"}, std::nullopt},
      {"payload entries only", "event: e\ndata: {\"payload\":" + kTwo + "}", {"/b"}, Pairs{{"e", "/b/y"}}},
      {"top-level entries first", "event: e\ndata: {\"entries\":[{\"path\":\"/top\"}],\"payload\":" + kTwo + "}",
       {}, Pairs{{"e", "/top"}}},
      {"payload not an object", "event: e\ndata: {\"payload\":[" + kTwo + "]}", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_event_paths(c.frame, c.prefixes), c.want) << c.name;
}

// For reads the splitter must accept: a refused push fails the test, but the loop goes on and the
// frames so far are still returned.
std::vector<std::string> feed(SseFrameSplitter& s, const std::vector<std::string>& reads) {
  std::vector<std::string> frames;
  for (const auto& r : reads) EXPECT_TRUE(s.push(r, frames));
  return frames;
}

TEST(SseFrameSplitter, SplitsOnEmptyLinesAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    // Bytes still held after the last read. In "partial frame kept" that is 8 for the event line,
    // 1 for the newline and 8 for the data line: 17.
    size_t pending;
  } cases[] = {
      {"two frames in one read", {"a\n\nb\n\n"}, {"a", "b"}, 0},
      {"separator split across reads", {"a\n", "\nb"}, {"a"}, 1},
      {"byte at a time", {"x", "\n", "\n", "y", "\n", "\n"}, {"x", "y"}, 0},
      {"partial frame kept", {"event: e\ndata: {}"}, {}, 17},
      {"crlf pairs do not end a frame", {"a\r\n\r\nb"}, {}, 6},
  };
  for (const auto& c : cases) {
    SseFrameSplitter s;
    EXPECT_EQ(feed(s, c.reads), c.frames) << c.name;
    EXPECT_EQ(s.pending(), c.pending) << c.name;
  }
}

TEST(SseFrameSplitter, ACharacterSplitAcrossReadsStaysWhole) {
  // "é" is C3 A9; the read boundary falls inside it.
  SseFrameSplitter s;
  // The first read ends in C3, incomplete by itself; decoding each read alone would replace it and
  // spoil the path.
  auto frames = feed(s, {"event: e\ndata: {\"entries\":[{\"path\":\"/caf\xC3", "\xA9\"}]}\n\n"});
  ASSERT_EQ(frames.size(), 1u);
  auto pairs = extract_event_paths(frames[0], {});
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ((*pairs)[0].path, "/caf\xC3\xA9");
}

TEST(SseFrameSplitter, InvalidBytesBecomeReplacementCharacters) {
  SseFrameSplitter s;
  // FF never occurs in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The literal is broken
  // before "b" because the hex escape would otherwise take that letter as another digit.
  auto frames = feed(s, {"a\xFF" "b\n\n"});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "a\xEF\xBF\xBD" "b");
}

TEST(SseFrameSplitter, AnEndlessFrameIsRefused) {
  SseFrameSplitter s(16);
  std::vector<std::string> frames;
  EXPECT_TRUE(s.push("0123456789", frames));
  // Ten bytes fit the limit of 16; ten more without an empty line would make 20.
  EXPECT_FALSE(s.push("0123456789", frames));
}

}  // namespace
}  // namespace fenndb::sync
