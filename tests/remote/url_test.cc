/*
 * Fixes the string rules around URLs: cleaning a base address, escaping paths, bringing a URL to
 * canonical form, resolving redirects and deciding whether credentials go along. Every function is
 * called on plain strings, with no network. The tables double as the specification, so a changed
 * row means changed behaviour for callers.
 */
#include "remote/url.h"

#include <gtest/gtest.h>

namespace fenndb::remote {
namespace {

TEST(NormalizeBaseUrl, Table) {
  struct Case { std::string in, out; } cases[] = {
      {"  http://h:1///  ", "http://h:1"},
      {"///", ""},
      {" \t\n ", ""},
      {"\xE3\x80\x80" "host\xC2\xA0", "http://host"},  // Unicode white space
      {"example.com/", "http://example.com"},
      {"https://h", "https://h"},
      {"h/x://y/", "h/x://y"},  // "://" anywhere: unchanged
      {"http://h/ /", "http://h/ "},  // only the last slash goes, the blank stays
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
  // Normalizing twice changes nothing here: the scheme is not added again.
  EXPECT_EQ(normalize_base_url(normalize_base_url("h//")), "http://h");
}

// Escaping works byte by byte, so one two-byte character gives two escapes. A plus becomes %2B
// because query decoders commonly read a bare one as a space.
TEST(EncodeQueryPath, KeepsUnreservedAndSlash) {
  EXPECT_EQ(encode_query_path(""), "");
  EXPECT_EQ(encode_query_path("/a b/\xC3\xBC"), "/a%20b/%C3%BC");
  EXPECT_EQ(encode_query_path("AZaz09-._~/"), "AZaz09-._~/");
  EXPECT_EQ(encode_query_path("?&%+="), "%3F%26%25%2B%3D");
  EXPECT_EQ(encode_query_path("\n"), "%0A");
}

// The input is a raw path: "%" is escaped too, so text that is already encoded would be encoded
// twice. Only the segment variant also escapes the slash.
TEST(EncodeUrlPath, EscapesEveryByteButUnreservedAndSlash) {
  EXPECT_EQ(encode_url_path("/a%b?c#d\\e f"), "/a%25b%3Fc%23d%5Ce%20f");
  EXPECT_EQ(encode_url_path("/docs/Invoice #12.pdf"), "/docs/Invoice%20%2312.pdf");
  EXPECT_EQ(encode_url_path("/M\xC3\xBC/a-b._~"), "/M%C3%BC/a-b._~");
  EXPECT_EQ(encode_path_segment("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(strip_leading_slashes("///a/"), "a/");
}

// Unlike the encoders above, this keeps valid escapes: "%41" stays, while "%zz" is no escape and
// its percent sign becomes %25.
TEST(PrepareUrl, WhatwgBehaviour) {
  struct Case { std::string in, out; } cases[] = {
      {"HTTP://Example.COM:80/a", "http://example.com/a"},
      {"https://h:443", "https://h/"},
      {"http://h:8080/x", "http://h:8080/x"},
      {"http://h/a b/\xC3\xA4", "http://h/a%20b/%C3%A4"},
      {"http://h/a\\b", "http://h/a/b"},
      {"http://h/x#frag", "http://h/x"},
      {"http://h/%zz%41", "http://h/%25zz%41"},
      {" http://h/\tx ", "http://h/x"},
  };
  for (const auto& c : cases) {
    auto got = prepare_url(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Refused are inputs without a scheme or host, schemes other than http and https, and ports
  // above 65535.
  for (std::string bad : {"/system/health", "", "ftp://h/x", "file:///etc/passwd", "http://", "http://h:99999/"})
    EXPECT_FALSE(prepare_url(bad)) << bad << " gave " << prepare_url(bad).value_or("");
}

// "c" replaces the last segment of /a/b, "/c" the whole path and query, and "//other:2/z" keeps
// only the scheme. The result is also canonical, hence the lower-case host and %20.
TEST(ResolveLocation, Table) {
  struct Case { std::string base, loc, out; } cases[] = {
      {"http://h:1/a/b?q", "/c", "http://h:1/c"},
      {"http://h:1/a/b", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "", "http://h:1/a/b"},
      {"http://h:1/a/b", "?x=1", "http://h:1/a/b?x=1"},
      {"http://h:1/a", "//other:2/z", "http://other:2/z"},
      {"http://h:1/a", "HTTPS://H/z", "https://h/z"},
      {"http://h/a", "/p q", "http://h/p%20q"},
  };
  for (const auto& c : cases) {
    auto got = resolve_location(c.base, c.loc);
    ASSERT_TRUE(got) << c.loc << ": " << got.error();
    EXPECT_EQ(*got, c.out) << c.loc;
  }
}

TEST(AuthorizationMayFollow, OriginRules) {
  struct Case { std::string from, to; bool keep; } cases[] = {
      {"http://h/a", "http://h/b", true},
      {"http://h/a", "http://H:80/b", true},
      {"http://h/a", "https://h/b", true},         // the same host's move to https
      {"http://h:80/a", "https://h:443/b", true},
      {"http://h:8080/a", "https://h/b", false},   // not port 80
      {"http://h/a", "https://h:8443/b", false},
      {"https://h/a", "http://h/b", false},        // downgrade
      {"http://h/a", "http://other/b", false},
      {"http://h:1/a", "http://h:2/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(authorization_may_follow(c.from, c.to), c.keep) << c.from << " -> " << c.to;
}

TEST(StatusText, StandardAndUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(308), "308 Permanent Redirect");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The four-byte emoji counts as one character, so a limit of 2 keeps five bytes. Cutting by bytes
// could leave broken UTF-8.
TEST(TakeChars, CountsCharactersNotBytes) {
  std::string two_byte;
  for (int i = 0; i < 600; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(take_chars(two_byte, 500).size(), 1000u);
  EXPECT_EQ(take_chars("abc", 500), "abc");
  EXPECT_EQ(take_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace fenndb::remote
