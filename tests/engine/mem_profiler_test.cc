/*
 * Checks the elapsed-time and summary-line formatters on fixed values, then runs real profiles
 * with stderr captured. Whether a profile reports is decided by FENNDB_GC_MEM_PROFILE, which is
 * state of the whole process, so the tests set it through a scoped guard. The summary appears when
 * a profile is destroyed, so each one lives in an inner block that closes before the captured text
 * is fetched.
 */
#include "engine/mem_profiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace fenndb::engine {
namespace {

using namespace std::chrono_literals;

// Sets or clears FENNDB_GC_MEM_PROFILE for one test.
class ProfileVariable {
 public:
  explicit ProfileVariable(const char* value) {
    if (value) {
      setenv("FENNDB_GC_MEM_PROFILE", value, 1);
    } else {
      unsetenv("FENNDB_GC_MEM_PROFILE");
    }
  }
  // Leaves the variable unset whatever it held before, so two guards must not overlap: the end of
  // one would clear the value of the other.
  ~ProfileVariable() { unsetenv("FENNDB_GC_MEM_PROFILE"); }
};

TEST(MemProfiler, ElapsedTimeUsesTheLargestUnitOfAtLeastOne) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {37500us, "37.5ms"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {0ns, "0ns"},
      {1234567ns, "1.234567ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text) << c.d.count();
}

TEST(MemProfiler, SummaryLineFormat) {
  // Sizes go in as KiB and are cut down to whole MB, not rounded: 42 * 1024 + 1023 = 44031 KiB
  // prints as 42, and a delta of 1023 KiB as 0.
  EXPECT_EQ(
      gc_mem_summary_line("rebuild_kv", 42 * 1024 + 1023, 57 * 1024, 44 * 1024, 1023, 37500us),
      "[gc-mem] rebuild_kv: baseline_rss=42 MB peak_rss=57 MB end_rss=44 MB delta_hwm=0 MB "
      "elapsed=37.5ms\n");
}

TEST(MemProfiler, VariableSwitchesProfilingOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // "0" is on because the content of a non-empty value is not read as a flag; the lone byte 0xff,
  // which is not valid UTF-8, counts as off.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"yes", true}, {"\xff", false}};
  for (const Case& c : cases) {
    ProfileVariable v(c.value);
    EXPECT_EQ(gc_mem_profile_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(MemProfiler, ResidentSetIsRead) {
  RssKib r = read_rss_kib();
  EXPECT_GT(r.resident, 0u);
  EXPECT_GE(r.high_water, r.resident);
}

std::string profile_output(const char* label) {
  ::testing::internal::CaptureStderr();
  {
    MemoryProfile p = start_gc_mem_profiler(label, 1ms);
    // Filling 8 MiB with ones writes to the pages, so they become resident. Declared after the
    // profile, the vector is freed before the profile ends.
    std::vector<char> work(8 << 20, 1);  // touch some memory while sampling
    EXPECT_EQ(work[4096], 1);
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(MemProfiler, ProfilePrintsOneSummaryLine) {
  ProfileVariable v("0");
  EXPECT_THAT(profile_output("rebuild_kv"),
              ::testing::MatchesRegex("\\[gc-mem\\] rebuild_kv: baseline_rss=[0-9]+ MB "
                                    "peak_rss=[0-9]+ MB end_rss=[0-9]+ MB delta_hwm=[0-9]+ MB "
                                    "elapsed=[0-9.]+(s|ms|\u00b5s|ns)\n"));
}

TEST(MemProfiler, NothingIsPrintedWhenOffOrSwitchedOffMeanwhile) {
  {
    ProfileVariable v(nullptr);
    MemoryProfile p = start_gc_mem_profiler("create_snapshot", 1ms);
    EXPECT_FALSE(p.sampling());
  }
  {
    ProfileVariable v("");
    EXPECT_EQ(profile_output("create_snapshot"), "");
  }
  ProfileVariable v("1");
  ::testing::internal::CaptureStderr();
  {
    MemoryProfile p = start_gc_mem_profiler("create_snapshot", 1ms);
    EXPECT_TRUE(p.sampling());
    // Cleared while the profile is still sampling: the variable has to be looked at again at the
    // end for the output to stay empty.
    unsetenv("FENNDB_GC_MEM_PROFILE");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A moved profile reports once, from where it ends.
TEST(MemProfiler, MovedProfileReportsOnce) {
  ProfileVariable v("1");
  ::testing::internal::CaptureStderr();
  {
    MemoryProfile outer = [] { return start_gc_mem_profiler("moved", 1ms); }();
    // The moved-from outer profile is destroyed after inner and must print nothing, or a second
    // newline would be counted below.
    MemoryProfile inner(std::move(outer));
    EXPECT_TRUE(inner.sampling());
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace fenndb::engine
