/*
 * Checks where emergency spill files go, how large they may grow and how their directories are
 * named. The functions that read the environment run under a ScopedEnv, while the parsing and
 * naming functions take their input as arguments. Most checks are tables of input and expected
 * result, with the input or a case name printed on a mismatch.
 */
#include "engine/spill_location.h"

#include <gtest/gtest.h>

#include "test_util/scoped_env.h"

namespace fenndb::engine {
namespace {

using Paths = std::vector<std::filesystem::path>;
using Opt = std::optional<std::string>;

// The spill variable comes first, then one per-user folder, then the folder under TMPDIR. The
// per-user folder is taken from XDG_STATE_HOME, else from HOME, and from XDG_DATA_HOME only when
// both are unset.
TEST(SpillLocation, BaseDirsInOrderWithRepeatsDropped) {
  struct Case {
    const char* name;
    Opt spill_dir, state, data, home;
    Paths want;
  };
  // Trimming only decides whether a value is blank, and U+3000 counts as white space there; a
  // value that is kept keeps its spaces. Paths compare element by element, so "/st//FennDB" equals
  // "/st/FennDB" and counts as a repeat.
  const Case cases[] = {
      {"all three",
       "/s",
       "/st",
       "/d",
       "/h",
       {"/s", "/st/FennDB/emergency-spill", "/t/fenndb-emergency-spill"}},
      {"data folder only without a state folder",
       std::nullopt,
       std::nullopt,
       "/d",
       std::nullopt,
       {"/d/FennDB/emergency-spill", "/t/fenndb-emergency-spill"}},
      {"state folder from HOME, data folder not tried",
       std::nullopt,
       std::nullopt,
       "/d",
       "/h",
       {"/h/.local/state/FennDB/emergency-spill", "/t/fenndb-emergency-spill"}},
      {"white space only is ignored",
       " \t\u3000 ",
       "/st",
       std::nullopt,
       std::nullopt,
       {"/st/FennDB/emergency-spill", "/t/fenndb-emergency-spill"}},
      {"empty is ignored",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/t/fenndb-emergency-spill"}},
      {"untrimmed value is the path",
       " /s ",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {" /s ", "/t/fenndb-emergency-spill"}},
      {"not UTF-8 is ignored",
       "/s\xff",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/t/fenndb-emergency-spill"}},
      {"repeat of a later candidate dropped",
       "/t/fenndb-emergency-spill",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/t/fenndb-emergency-spill"}},
      {"repeat with a doubled separator dropped",
       "/st//FennDB/emergency-spill",
       "/st",
       std::nullopt,
       std::nullopt,
       {"/st//FennDB/emergency-spill", "/t/fenndb-emergency-spill"}},
  };
  for (const Case& c : cases) {
    // A new scope for each case, with all five variables set, so neither the caller's environment
    // nor an earlier case shows through.
    fenndb::test::ScopedEnv env;
    env.set(kSpillDirVariable, c.spill_dir);
    env.set("XDG_STATE_HOME", c.state);
    env.set("XDG_DATA_HOME", c.data);
    env.set("HOME", c.home);
    env.set("TMPDIR", "/t");
    EXPECT_EQ(emergency_spill_base_dirs(), c.want) << c.name;
  }
}

TEST(SpillLocation, WalSpillMaxBytes) {
  const uint64_t def = kDefaultWalSpillMaxBytes;
  EXPECT_EQ(def, 4294967296u);
  // Accepted are decimal digits with at most one leading plus. "0" is a real limit of 0, not a
  // request for the default. UINT64_MAX passes, and one more falls back to the default instead of
  // wrapping or being capped.
  const std::pair<Opt, uint64_t> cases[] = {
      {std::nullopt, def},
      {"", def},
      {"0", 0},
      {"1048576", 1048576},
      {"+17", 17},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", def},
      {"99999999999999999999", def},
      {"+", def},
      {"-", def},
      {"-5", def},
      {"++5", def},
      {" 5", def},
      {"5 ", def},
      {"5k", def},
      {"\xff", def},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(parse_wal_spill_max_bytes(value), want) << value.value_or("<unset>");
  }
  fenndb::test::ScopedEnv env;
  env.set(kWalSpillMaxVariable, "+123");
  EXPECT_EQ(wal_spill_max_bytes(), 123u);
  // The second call sees the change, so the variable must be read each time and not remembered.
  env.set(kWalSpillMaxVariable, std::nullopt);
  EXPECT_EQ(wal_spill_max_bytes(), def);
}

TEST(SpillLocation, DirectoryNames) {
  using P = std::optional<std::filesystem::path>;
  // The last path component is kept, with one underscore for each character other than ASCII
  // letters, digits, dot, hyphen and underscore. The two numbers passed in follow it. Paths with
  // no usable last component, such as ".." or "/", become "unknown-db".
  const std::pair<P, std::string> cases[] = {
      {P("/home/u/state.fenndb"), "state.fenndb-1700000000123-4242"},
      {P("/data/my db#1.fenndb"), "my_db_1.fenndb-1700000000123-4242"},
      {P("relative/St-ate_2.db"), "St-ate_2.db-1700000000123-4242"},
      {P("/data/caf\xc3\xa9\xe2\x82\xac.db"), "caf__.db-1700000000123-4242"},  // one _ a character
      {P("/data/bad\xff.db"), "bad_.db-1700000000123-4242"},  // the replacement character
      {P("/data/dir/"), "dir-1700000000123-4242"},
      {P("/data/.."), "unknown-db-1700000000123-4242"},
      {P("/"), "unknown-db-1700000000123-4242"},
      {P(""), "unknown-db-1700000000123-4242"},
      {std::nullopt, "unknown-db-1700000000123-4242"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(spill_directory_name(path, 1700000000123, 4242), want)
        << (path ? path->string() : "<none>");
  }
  // The sanitizer's own fallback is "unknown"; "unknown-db" belongs to spill_directory_name.
  EXPECT_EQ(sanitize_spill_name(""), "unknown");
  EXPECT_EQ(sanitize_spill_name("a/b\\c"), "a_b_c");
}

TEST(SpillLocation, LossyUtf8ReplacesEachInvalidSequence) {
  EXPECT_EQ(lossy_utf8("plain \xc3\xa9"), "plain \xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("a\xe2\x82z"), "a\xEF\xBF\xBDz");  // a cut sequence is one U+FFFD
  // 0xA0 may not follow 0xED, so no byte here joins a longer sequence and each of the three is
  // replaced separately.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("end\xe2\x82"), "end\xEF\xBF\xBD");
}

}  // namespace
}  // namespace fenndb::engine
