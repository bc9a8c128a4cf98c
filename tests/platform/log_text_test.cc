/*
 * Runs quoted_text over a table of inputs and expected outputs: printable UTF-8 passes through,
 * while quotes, backslashes, control characters, line separators and broken UTF-8 come out as
 * escapes.
 */
#include "platform/log_text.h"

#include <gtest/gtest.h>

namespace fenndb {
namespace {

TEST(QuotedText, EscapesWhatCouldForgeALineOrReachTheTerminal) {
  // The input with a NUL needs its length, or the string would end at "a". "\x9B" and "31m" are
  // separate literals because a hex escape takes in every hex digit after it.
  struct Case { std::string in, out; } cases[] = {
      {"", R"("")"},
      {"/docs/a b.txt", R"("/docs/a b.txt")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ninfo forged", R"("x\ninfo forged")"},
      {"x\r\n", R"("x\r\n")"},
      {"\t", R"("\t")"},
      {"\x1b[2J", R"("\u{1b}[2J")"},
      {std::string("a\0b", 3), R"("a\u{0}b")"},
      {"\x7F", R"("\u{7f}")"},
      {"\xC2\x9B" "31m", R"("\u{9b}31m")"},          // C1 CSI
      {"a\xE2\x80\xA8" "b", R"("a\u{2028}b")"},     // line separator
      {"\xFF\xC3", R"("\xFF\xC3")"},                // not UTF-8
      {"\xE2\x82", R"("\xE2\x82")"},                // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quoted_text(c.in), c.out);
  }
}

}  // namespace
}  // namespace fenndb
