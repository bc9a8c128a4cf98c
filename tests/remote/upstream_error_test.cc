/*
 * Pins down how the engine's HTTP answers and transport failures turn into parsed JSON or a
 * ClientError, and how a few request helpers shape what is sent. Responses and errors are built in
 * memory, so no server takes part. Whole messages are compared where the text is fixed, and only
 * the start and end where the middle comes from a parser or library.
 */
#include "remote/upstream_error.h"

#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "remote/charset.h"
#include "remote/remote_client.h"

namespace fenndb::remote {
namespace {

using Kind = ClientError::Kind;

// A body's "error" member is used only when it is a string: 42 fails that, so the raw body is
// quoted instead. The 4xx rows are rejections; 399 and 302 count as server failures just like 503,
// so the split is not simply 5xx against the rest.
TEST(StatusError, ServerMessageOrBodyStart) {
  // Far longer than the 200 characters a message may quote, so the 503 row shows the cut.
  std::string page(10'000, 'x');
  struct Case {
    uint16_t status;
    std::string body;
    Kind kind;
    std::string message;
  } cases[] = {
      {404, R"({"error":"not found"})", Kind::UpstreamRejected, "engine refused /files/shares: not found"},
      {503, page, Kind::UpstreamServer, "engine failed for /files/shares: " + std::string(200, 'x')},
      {400, R"({"error": 42})", Kind::UpstreamRejected, R"(engine refused /files/shares: {"error": 42})"},
      {400, R"({"message":"x"})", Kind::UpstreamRejected, R"(engine refused /files/shares: {"message":"x"})"},
      {400, "[1,2]", Kind::UpstreamRejected, "engine refused /files/shares: [1,2]"},
      {401, "", Kind::UpstreamRejected, "engine refused /files/shares: "},
      {399, "", Kind::UpstreamServer, "engine failed for /files/shares: "},
      {302, "", Kind::UpstreamServer, "engine failed for /files/shares: "},
  };
  for (const auto& c : cases) {
    ClientError e = status_error(c.status, c.body, "/files/shares");
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(status_error(404, R"({"error":"gone"})", "/x").http_status(), 404);
}

// Of these kinds only kSend becomes UpstreamProtocol. Timeout shares both kind and wording with a
// failed connection.
TEST(TransportError, ClassesByKind) {
  using K = HttpError::Kind;
  struct Case { K kind; Kind variant; std::string prefix; } cases[] = {
      {K::kConnect, Kind::UpstreamUnreachable, "couldn't reach engine for /c: error sending request"},
      {K::kTimeout, Kind::UpstreamUnreachable, "couldn't reach engine for /c: error sending request"},
      {K::kSend, Kind::UpstreamProtocol, "malformed request to engine for /c: error sending request"},
      {K::kBuilder, Kind::UpstreamUnreachable, "transport error talking to engine for /c: builder error"},
      {K::kBody, Kind::UpstreamUnreachable, "transport error talking to engine for /c: request or response body"},
      {K::kRedirect, Kind::UpstreamUnreachable, "transport error talking to engine for /c: error following redirect"},
  };
  for (const auto& c : cases) {
    ClientError e = transport_error(HttpError{c.kind, "http://h/x", "cause"}, "/c");
    EXPECT_EQ(e.kind(), c.variant);
    EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.message();
    // The message names both the path given by the caller and the full URL held in the HttpError.
    EXPECT_TRUE(e.message().ends_with(" for url (http://h/x): cause")) << e.message();
  }
}

// Without a content type no header is added at all, so such answers take the path where no charset
// was declared.
HttpResponse answer(uint16_t status, std::string body, std::string content_type = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("content-type", content_type);
  return r;
}

// An empty or blank body counts as success and yields {"ok": true}, while a literal null stays
// null, so callers can tell the two apart.
TEST(ReadJsonResponse, EmptyNullAndParseErrors) {
  for (std::string empty : {"", "  \r\n "}) {
    auto v = read_json_response(answer(200, empty), "/x");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (nlohmann::json{{"ok", true}}));
  }
  auto null = read_json_response(answer(200, "null"), "/x");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->is_null());

  std::string chars;
  // 600 two-byte characters are 1,200 bytes. The quoted body ends after 500 characters, which is
  // 1,000 bytes; a cut counted in bytes would fail here.
  for (int i = 0; i < 600; ++i) chars += "\xC3\xA9";
  auto bad = read_json_response(answer(200, chars), "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::UpstreamProtocol);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse /x response: "));
  EXPECT_TRUE(bad.error().message().ends_with("; body: " + chars.substr(0, 1000)));

  // The body is valid JSON, yet the status decides first: a 403 gives an error and never a value.
  auto rejected = read_json_response(answer(403, R"({"error":"no"})"), "/x");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "engine refused /x: no");
}

TEST(ReadJsonResponse, CharsetAndByteOrderMark) {
  // The length is spelled out because the text holds zero bytes, and a plain C string would end
  // after the brace. Nine UTF-16 units make 18 bytes.
  std::string utf16le("{\0\"\0a\0\"\0:\0\"\0\xE9\0\"\0}\0", 18);
  auto v = read_json_response(answer(200, utf16le, "application/json; charset=UTF-16LE"), "/x");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], "\xC3\xA9");

  // A byte order mark outranks the declared charset: read as UTF-16BE these bytes would not parse.
  auto bom = read_json_response(answer(200, "\xEF\xBB\xBF{\"a\":1}", "application/json; charset=utf-16be"), "/x");
  ASSERT_TRUE(bom);
  EXPECT_EQ((*bom)["a"], 1);

  // An unknown charset name falls back to UTF-8 instead of failing.
  auto unknown = read_json_response(answer(200, "{\"a\":\"\xC3\xA9\"}", "text/plain; charset=klingon"), "/x");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["a"], "\xC3\xA9");

  EXPECT_EQ(decode_body("\xE9", charset_of("text/html; charset=\"latin1\"")), "\xC3\xA9");
  // The mark FF FE switches to UTF-16LE despite the kUtf8 argument and is itself dropped. The
  // literal is split because "a" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(decode_body(std::string_view("\xFF\xFE" "a\0", 4), Charset::kUtf8), "a");
  EXPECT_EQ(decode_body("a\xFF" "b", Charset::kUtf8), "a\xEF\xBF\xBD" "b");
}

// No separator or length goes in between the two parts, so only their joined bytes matter.
TEST(ChunkHashHex, PrefixAndDataAreOneInput) {
  auto b = [](std::string_view s) { return as_bytes(s); };
  EXPECT_EQ(chunk_hash_hex(b("chunk:"), b("hello")), chunk_hash_hex(b("chunk:hel"), b("lo")));
  EXPECT_EQ(chunk_hash_hex(b(""), b("hello")), to_hex(blake3(b("hello"))));
  // A fixed digest catches a change in the hash itself, which the comparisons above miss because
  // both of their sides would change together.
  EXPECT_EQ(chunk_hash_hex(b(""), b("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// "@path" counts only when "path" is absent: a "path" that differs, or is not even a string, hides
// it. Entries that are not objects are passed over.
TEST(HashQueryResults, ExactPathMatch) {
  using J = nlohmann::json;
  struct Case { J results; bool found; } cases[] = {
      {J::array(), false},
      {J::parse(R"([{"@path":"/a/b"}])"), true},
      {J::parse(R"([{"path":"/a/x","@path":"/a/b"}])"), false},
      {J::parse(R"([{"path":"/A/B"}])"), false},
      {J::parse(R"([{"path":"/a/b/"}])"), false},
      {J::parse(R"([{"path":5,"@path":"/a/b"}])"), false},
      {J::parse(R"([1,"x",{"path":"/q"},{"path":"/a/b"}])"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(results_contain_path(c.results, "/a/b"), c.found) << c.results.dump();
}

TEST(BrowsePath, OneSlashEachEnd) {
  EXPECT_EQ(browse_path(std::nullopt), "/");
  EXPECT_EQ(browse_path(""), "/");
  EXPECT_EQ(browse_path("/"), "/");
  for (std::string p : {"docs", "/docs/", "/docs//"}) EXPECT_EQ(browse_path(p), "/docs/") << p;
}

// Small chunks hit the cap of 2,000 hashes, and a size of 0 must not divide. At 4 MiB, 16 hashes
// make 64 MiB; a 1 GiB chunk still gets a slice of 1, or fetching could not advance.
TEST(ChunkFetchSlices, BoundedByHashesAndBytes) {
  EXPECT_EQ(chunk_fetch_slice_size(0), 2000u);
  EXPECT_EQ(chunk_fetch_slice_size(1024), 2000u);
  EXPECT_EQ(chunk_fetch_slice_size(4ull << 20), 16u);
  EXPECT_EQ(chunk_fetch_slice_size(1ull << 30), 1u);
}

// Unset members are left out, not written as null. Keys come out sorted because nlohmann::json
// keeps objects in a sorted map, so the order of assignment has no effect.
TEST(CommitFile, OptionalMembersLeftOut) {
  BlobCommitFile f;
  f.path = "/a";
  f.chunks = {"h1"};
  EXPECT_EQ(commit_file_to_value(f).dump(), R"({"chunks":["h1"],"path":"/a"})");
  f.content_hash = "c";
  f.size = 5;
  f.content_type = "text/plain";
  EXPECT_EQ(commit_file_to_value(f).dump(),
            R"({"chunks":["h1"],"content_hash":"c","content_type":"text/plain","path":"/a","size":5})");
}

}  // namespace
}  // namespace fenndb::remote
