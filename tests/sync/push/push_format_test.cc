/*
 * Pins the exact text and numbers that a push shows to users. The first two tests check the small
 * formatters for counts, durations, sizes, rates and percentages, and the last one checks the
 * longer sentences assembled from them. A change of rounding or unit in a small formatter
 * therefore shows up in both places. Nothing is shared between the tests, so they can run in any
 * order.
 */
#include "sync/push/push_format.h"

#include <gtest/gtest.h>

namespace fenndb::sync {
namespace {

TEST(PushFormatTest, CountsDurationsBytesRates) {
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(1234), "1,234");
  EXPECT_EQ(format_count(1234567), "1,234,567");
  EXPECT_EQ(format_count_noun(1, "file"), "1 file");
  EXPECT_EQ(format_count_noun(0, "file"), "0 files");
  EXPECT_EQ(format_count_noun(1024, "remote update"), "1,024 remote updates");
  EXPECT_EQ(format_duration_ms(999), "999ms");
  EXPECT_EQ(format_duration_ms(1500), "1.5s");
  EXPECT_EQ(format_duration_ms(61000), "1m 01s");
  // 3,660 seconds are 61 minutes. From an hour up the seconds are dropped, and minutes keep two
  // digits.
  EXPECT_EQ(format_duration_ms(3660000), "1h 01m");
  EXPECT_EQ(format_bytes(1023, false), "1023 B");
  EXPECT_EQ(format_bytes(1024, false), "1.00 KB");
  EXPECT_EQ(format_bytes(1536, false), "1.50 KB");
  // Decimals shrink as the number grows: 1.50, then 15.0, then 100. Passing true keeps two
  // decimals, as the next line shows for the same size.
  EXPECT_EQ(format_bytes(102400, false), "100 KB");
  EXPECT_EQ(format_bytes(102400, true), "100.00 KB");
  EXPECT_EQ(format_bytes(15728640, false), "15.0 MB");
  // 2^50 bytes stay 1024 TB because the units end at TB.
  EXPECT_EQ(format_bytes(1125899906842624ull, false), "1024 TB");
  // 1,310,720 bytes in 2.4 s are about 546,133 bytes per second, and divided by 1,024 that is 533.
  EXPECT_EQ(format_rate(1310720, 2400), "533 KB/s");
  EXPECT_EQ(format_rate(0, 10), std::nullopt);
  EXPECT_EQ(format_rate(10, 0), std::nullopt);
}

TEST(PushFormatTest, Percentages) {
  // A total of zero counts as finished, which also avoids dividing by zero.
  EXPECT_DOUBLE_EQ(percent_of(0, 0), 100.0);
  EXPECT_DOUBLE_EQ(percent_of(5, 4), 100.0);
  EXPECT_DOUBLE_EQ(percent_of(1, 3), 100.0 / 3.0);
  EXPECT_EQ(percent_text(0, 0), "100%");
  EXPECT_EQ(percent_text(1, 1000), "<1%");
  EXPECT_EQ(percent_text(0, 1000), "0%");
  EXPECT_EQ(percent_text(2000, 1000), "100%");
  // 12.5 becomes 12 while 37.5 on the next line becomes 38, so ties round to the even number.
  EXPECT_EQ(percent_text(1, 8), "12%");
  EXPECT_EQ(percent_text(3, 8), "38%");
  // The first argument is the chunk in progress, counted from 1: two whole chunks plus half of the
  // third are 2.5 of 10.
  EXPECT_DOUBLE_EQ(chunk_upload_percent(3, 10, 5, 10), 25.0);
  EXPECT_DOUBLE_EQ(chunk_upload_percent(0, 10, 10, 10), 10.0);
  EXPECT_DOUBLE_EQ(chunk_upload_percent(3, 10, 50, 200), 22.5);
  EXPECT_DOUBLE_EQ(chunk_upload_percent(3, 0, 1, 2), 100.0);
  // 10 started less 4 in flight, plus 1 of those finished and half of another, is 7.5 of 20.
  EXPECT_DOUBLE_EQ(direct_upload_percent(10, 20, 4, 1, 50, 100), 37.5);
  EXPECT_DOUBLE_EQ(direct_upload_percent(10, 20, 3, 1, 50, 100), 42.5);
  EXPECT_DOUBLE_EQ(direct_upload_percent(0, 20, 4, 0, 0, 100), 0.0);
  EXPECT_DOUBLE_EQ(direct_upload_percent(10, 20, 4, 1, 0, 0), 40.0);
  EXPECT_DOUBLE_EQ(direct_upload_percent(10, 0, 4, 1, 0, 0), 100.0);
}

TEST(PushFormatTest, ProgressAndBatchTexts) {
  // 200 entries took 60 s, so the remaining 800 need 240 s, shown as 4m 00s.
  PushProgressCounts c{200, 1000, 150, 40, 10, 0, 12582912, 60000};
  EXPECT_EQ(push_progress_text(c),
            "Uploading 200 of 1,000 entries (20%) · 150 committed · totaling 12.0 MB · 40 unchanged · 10 failed · "
            "~4m 00s remaining");
  EXPECT_EQ(push_progress_text({}), "Uploading 0 of 0 entries (100%)");
  EXPECT_EQ(batch_progress_text(1, 100, 1, 0, 0),
            "Committing 1 file from 1 chunk checked · totaling 100 B · all chunks already present");
  // 10 checked less 4 missing leaves 6 reused, and 10 MB less 4 MB sent is the 6 MB saved. The
  // rate divides by the full 3.0 s, not by the 2.5 s of chunk upload.
  PushBatchStats chunked{2, 10485760, 10, 4, 4194304, 100, 2500, 300, 3000, false};
  EXPECT_EQ(batch_summary_text(chunked),
            "Checked 10 chunks · committed 2 files (totaling 10.00 MB) in 3.0s · 4.00 MB sent · 1.33 MB/s · 4 "
            "missing chunks uploaded · 6 chunks reused (6.00 MB saved) · chunk upload took 2.5s");
  PushBatchStats direct{2, 104857600, 0, 0, 104857600, 0, 50000, 0, 50000, true};
  EXPECT_EQ(batch_summary_text(direct),
            "Streamed 2 files (totaling 100.00 MB) in 50.0s · 100.00 MB sent · 2.00 MB/s · direct file upload used "
            "for oversized blob manifest");
  EXPECT_EQ(scan_phase3_text(ScanMode::kLite, 0, 0, 3, 1500),
            "Lite scan phase 3/3: syncing symlinks · symlink work 0 of 0 (100%) · 3 files queued for "
            "hashing/checking · 1.5s elapsed");
  EXPECT_EQ(scan_phase1_discovery_text(ScanMode::kFull, "/data", 1234, 30000),
            "Full scan phase 1/3: discovering local entries in /data · found 1,234 so far · 30.0s elapsed");
  EXPECT_EQ(scan_phase1_inspect_text(ScanMode::kLite, 1, 1000, 0, 10),
            "Lite scan phase 1/3: inspecting filesystem entries · entry scan 1 of 1,000 (<1%) · 0 queued for "
            "hashing/checking · 10ms elapsed");
  EXPECT_EQ(scan_phase2_text(ScanMode::kLite, 1, 8, 20, 10),
            "Lite scan phase 2/3: processing queued files · queued-file work 1 of 8 (12%) · from 20 inspected "
            "entries · hashing, uploading, and committing as needed · 10ms elapsed");
}

}  // namespace
}  // namespace fenndb::sync
