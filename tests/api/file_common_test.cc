// The file routes' shared helpers: server-path joining, the local path
// guard against real folders and links, mapping back, content types, byte
// ranges and the file-time text.
#include "api/routes/file_common.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_util/temp_dir.h"

namespace fenndb::api::routes {
namespace {

namespace fs = std::filesystem;
using Kind = client::ClientError::Kind;

// The default local folder does not exist, which suits tests that look only at the remote side and
// never touch the disk.
records::SyncRelationship rel(std::string remote, std::string local = "/nonexistent/folder") {
  records::SyncRelationship r;
  r.id = "r1";
  r.remote_path = std::move(remote);
  r.local_path = std::move(local);
  return r;
}

TEST(JoinRemotePath, Table) {
  struct Case {
    std::string root, path, want;
  };
  // Backslashes become slashes, and exactly one slash joins root and path, whatever slashes stood
  // at the seam. Inside the path, double slashes and "." pieces stay as they are, and ".." matters
  // only as a whole piece, so "a..b" passes.
  const Case cases[] = {
      {"/docs/", "\\a\\b.txt", "/docs/a/b.txt"},
      {"/", "", "/"},
      {"/docs", "/", "/docs/"},
      {"/", "a/b", "/a/b"},
      {"/docs//", "", "/docs/"},
      {"/docs", "\\x\\y", "/docs/x/y"},
      {"/docs", "a//b/", "/docs/a//b/"},
      {"/docs", "a/./b", "/docs/a/./b"},
      {"/docs", "a..b", "/docs/a..b"},
      {"/docs", "..x/x..", "/docs/..x/x.."},
      {"/docs", "///x", "/docs/x"},
  };
  for (const auto& c : cases) {
    auto got = join_remote_path(rel(c.root), c.path);
    ASSERT_TRUE(got) << c.root << " + " << c.path << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.root << " + " << c.path;
  }
  // A ".." piece is refused wherever it stands and with either kind of slash, even where the
  // result would stay below the root, as in "a/../b".
  for (std::string bad : {"a/../b", "a\\..\\b", "..", "../x", "x/.."}) {
    auto got = join_remote_path(rel("/docs"), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), client::ClientError::forbidden("path traversal denied")) << bad;
  }
  // The explicit length of 3 keeps the NUL in the string; without it the text would end after "a".
  // This is a bad request, not a traversal.
  auto nul = join_remote_path(rel("/docs"), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), Kind::BadRequest);
}

TEST(EncodeUrlSegment, EncodesSlashAndRefusesDotNames) {
  EXPECT_EQ(*encode_url_segment("a/b"), "a%2Fb");
  EXPECT_EQ(*encode_url_segment("snap 1#x"), "snap%201%23x");
  EXPECT_EQ(*encode_url_segment("..a"), "..a");
  // Names that are only dots have special meaning in a URL path and escaping does not change them,
  // so they are refused along with the empty name.
  for (std::string bad : {".", "..", ""}) {
    auto got = encode_url_segment(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), Kind::BadRequest) << bad;
  }
}

// Real folders on disk are used because the guard follows links. The two folders are siblings in
// one temporary directory, so the outside one is a true neighbour that links can point to.
class PathGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "folder";
    outside_ = dir_.path() / "outside";
    fs::create_directories(folder_ / "a");
    fs::create_directories(outside_);
    std::ofstream(folder_ / "a" / "f.txt") << "x";
    std::ofstream(outside_ / "secret.txt") << "s";
  }
  records::SyncRelationship r() const { return rel("/docs", folder_.string()); }

  fenndb::test::TempDir dir_;
  fs::path folder_, outside_;
};

TEST_F(PathGuard, RefusesDotDotPiecesAndKeepsOrdinaryNames) {
  // The check is made on the text: "a/.." names the folder itself and would do no harm, but is
  // refused all the same.
  for (std::string bad : {"a/../b", "..", "docs/../../x", "a/.."}) {
    auto got = resolve_local_path(r(), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), client::ClientError::forbidden("path traversal denied")) << bad;
  }
  auto dot = resolve_local_path(r(), "a/./f.txt");
  ASSERT_TRUE(dot);
  // An existing target comes back in canonical form. The expected value is made canonical too,
  // since the temporary directory may itself be reached through a link.
  EXPECT_EQ(*dot, fs::canonical(folder_ / "a" / "f.txt"));
  auto dots = resolve_local_path(r(), "a..b");
  ASSERT_TRUE(dots);
  EXPECT_EQ(*dots, folder_ / "a..b");  // not there yet: the joined form
}

TEST_F(PathGuard, MissingTargetGivesTheJoinedPath) {
  auto got = resolve_local_path(r(), "new/dir/file.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, folder_ / "new" / "dir" / "file.txt");
  // The relationship's own folder may be missing as well; that is not an error, and the joined
  // path is returned.
  auto missing_folder = resolve_local_path(rel("/", (dir_.path() / "nope").string()), "x");
  ASSERT_TRUE(missing_folder);
  EXPECT_EQ(*missing_folder, dir_.path() / "nope" / "x");
}

TEST_F(PathGuard, LinkPointingOutsideIsRefusedOnceItsTargetExists) {
  fs::create_symlink(outside_ / "later.txt", folder_ / "link");
  fs::create_directory_symlink(outside_, folder_ / "dirlink");
  // Dangling: nothing to open yet, so the joined form comes back.
  auto dangling = resolve_local_path(r(), "link");
  ASSERT_TRUE(dangling);
  EXPECT_EQ(*dangling, folder_ / "link");
  // Creating the target changes the answer for the same link: before, it resolved to nothing; now
  // it resolves to a file outside the folder.
  std::ofstream(outside_ / "later.txt") << "now";
  // Covers a link to a file, a file reached through a linked folder, and the linked folder itself.
  for (std::string p : {"link", "dirlink/secret.txt", "dirlink"}) {
    auto got = resolve_local_path(r(), p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().kind(), Kind::Forbidden) << p;
  }
  // A link that stays inside is fine and resolves to its target.
  fs::create_symlink(folder_ / "a" / "f.txt", folder_ / "inside");
  auto inside = resolve_local_path(r(), "inside");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, fs::canonical(folder_ / "a" / "f.txt"));
}

// The path of folder2 begins with the text of folder, so a plain prefix comparison would take it
// as inside; the check has to respect whole path pieces.
TEST_F(PathGuard, SiblingFolderWithTheSamePrefixIsOutside) {
  fs::create_directories(dir_.path() / "folder2");
  std::ofstream(dir_.path() / "folder2" / "x") << "x";
  fs::create_symlink(dir_.path() / "folder2" / "x", folder_ / "sib");
  auto got = resolve_local_path(r(), "sib");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Forbidden);
}

TEST_F(PathGuard, NulByteIsRefused) {
  // The length 12 covers the NUL and everything behind it. The text also holds ".." pieces, so
  // getting BadRequest rather than Forbidden shows that the NUL is looked at first.
  auto got = resolve_local_path(r(), std::string("a\0/../../etc", 12));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::BadRequest);
}

TEST(PlainEntryName, OnlyOneOrdinarySegment) {
  EXPECT_TRUE(is_plain_entry_name("a.txt"));
  EXPECT_TRUE(is_plain_entry_name("..x"));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)})
    EXPECT_FALSE(is_plain_entry_name(bad));
}

TEST(MappingBack, StripAndMembership) {
  struct Case {
    std::string root, path, stripped;
    bool inside;
  };
  // A path outside the root is returned unchanged by the strip, so the separate membership check
  // is what tells the two apart. The root itself becomes "/", "/docs2" is not inside "/docs", and
  // a root of "/" or "" contains every path listed.
  const Case cases[] = {
      {"/docs", "/docs", "/", true},           {"/docs", "/docs/a", "/a", true},
      {"/docs", "/other/a", "/other/a", false}, {"/docs", "/docs2/a", "/docs2/a", false},
      {"/docs/", "/docs/a/b", "/a/b", true},    {"/", "/x/y", "/x/y", true},
      {"", "/x", "/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_remote_root(rel(c.root), c.path), c.stripped) << c.root << " " << c.path;
    EXPECT_EQ(in_remote_root(rel(c.root), c.path), c.inside) << c.root << " " << c.path;
  }
}

// A trailing slash is ignored when the last piece is taken, and a parent keeps its slash at the
// end. For "/" both give "/".
TEST(PathSegments, LastAndParent) {
  EXPECT_EQ(last_path_segment("/a/b/"), "b");
  EXPECT_EQ(last_path_segment("abc"), "abc");
  EXPECT_EQ(last_path_segment("/"), "/");
  EXPECT_EQ(last_path_segment("/a/b.txt"), "b.txt");
  EXPECT_EQ(parent_dir_path("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(parent_dir_path("/a"), "/");
  EXPECT_EQ(parent_dir_path("a/b"), "a/");
  EXPECT_EQ(parent_dir_path("/"), "/");
  EXPECT_EQ(parent_dir_path("/docs/a.txt"), "/docs/");
}

TEST(RewriteRelationshipPaths, PathMembersAtAnyDepthAndPathsArrays) {
  // String values of "path" are rewritten at any depth, as are strings directly in a "paths"
  // array. Numbers, paths outside the root, other members and objects inside a "paths" array stay
  // as they were.
  auto v = nlohmann::json::parse(R"({"path":"/docs/a","n":{"items":[{"path":"/docs/b/c","x":1},{"path":7}]},
      "paths":["/docs/p","/other/q",3,{"path":"/docs/kept"}],"other":"/docs/z"})");
  rewrite_relationship_paths(rel("/docs"), v);
  EXPECT_EQ(v, nlohmann::json::parse(R"({"path":"/a","n":{"items":[{"path":"/b/c","x":1},{"path":7}]},
      "paths":["/p","/other/q",3,{"path":"/docs/kept"}],"other":"/docs/z"})"));
}

TEST(GuessContentType, Table) {
  // Only the text after the last dot counts, without regard to case, so "x.tar.gz" is gzip. A name
  // without a dot is looked up as a whole: "json" is found, while "README" is not and gets the
  // general type.
  const std::pair<std::string, std::string> cases[] = {
      {"x.tar.gz", "application/gzip"},       {"PHOTO.JPG", "image/jpeg"},
      {"README", "application/octet-stream"}, {".bashrc", "application/octet-stream"},
      {"json", "application/json"},           {"a/b.html", "text/html"},
      {"x.", "application/octet-stream"},     {"v.MKV", "video/x-matroska"},
      {"m.yml", "application/yaml"},          {"w.wasm", "application/wasm"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(guess_content_type(path), want) << path;
}

TEST(ParseRangeHeader, Table) {
  using K = ByteRange::Kind;
  // A default ByteRange means sending the whole file, which is a different result from a range
  // that cannot be met.
  const ByteRange whole{}, no{K::kUnsatisfiable};
  // Both ends are inclusive, so part(0, 99) covers all of a file of 100 bytes.
  auto part = [](uint64_t s, uint64_t e) { return ByteRange{K::kPart, s, e}; };
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    ByteRange want;
  };
  // An end past the file is cut to its last byte: 90-200 of 100 gives 90 to 99. "-10" means the
  // last ten bytes, and "-200" is cut to the whole length. Without the exact prefix "bytes=" the
  // header is ignored; with it, anything malformed, overflowing or listing several ranges cannot
  // be met, and neither can any byte range of an empty file.
  const Case cases[] = {
      {std::nullopt, 100, whole},
      {"bytes=0-", 100, part(0, 99)},
      {"bytes=90-200", 100, part(90, 99)},
      {"bytes=-10", 100, part(90, 99)},
      {"bytes=-200", 100, part(0, 99)},
      {"bytes=-500", 100, part(0, 99)},
      {"bytes=0-0", 100, part(0, 0)},
      {"bytes=0-999", 100, part(0, 99)},
      {"  bytes=+5-+6\t", 100, part(5, 6)},
      {"bytes=100-", 100, no},
      {"bytes=5-3", 100, no},
      {"bytes=5", 100, no},
      {"bytes=0-1,5-6", 100, no},
      {"bytes=-0", 100, no},
      {"bytes=-", 100, no},
      {"bytes=+-5", 100, no},
      {"bytes=a-5", 100, no},
      {"bytes=0-99999999999999999999999", 100, no},
      {"items=0-5", 100, whole},
      {"BYTES=0-5", 100, whole},
      {"bytes", 100, whole},
      {"bytes=\xC3\xBC", 100, no},
      {"bytes=0-", 0, no},
      {"bytes=-5", 0, no},
      {"items=0-5", 0, whole},
  };
  for (const auto& c : cases) {
    // The view points into the table's string, which outlives the call; an empty optional stands
    // for a request without the header.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(parse_range_header(h, c.size), c.want) << c.header.value_or("<none>") << " size " << c.size;
  }
}

TEST(FileTimeMillis, EpochAndBefore) {
  using namespace std::chrono;
  EXPECT_EQ(file_time_millis(std::nullopt), std::nullopt);
  EXPECT_EQ(file_time_millis(system_clock::time_point{}), "0");
  // The fraction is cut off, not rounded: 123,999,999 ns gives 123 ms.
  EXPECT_EQ(file_time_millis(system_clock::time_point{seconds(1'700'000'000) + nanoseconds(123'999'999)}),
            "1700000000123");
  // A time before the epoch has no text form and gives nullopt, the same as a missing time.
  EXPECT_EQ(file_time_millis(system_clock::time_point{} - seconds(1)), std::nullopt);
}

}  // namespace
}  // namespace fenndb::api::routes
