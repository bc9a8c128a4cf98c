// Texts and percentages of the push: counts, sizes, durations and rates as
// people read them, the percentage rules of progress records, and the
// progress, heartbeat and batch texts. Parts of one text are joined with
// " · " (a blank, U+00B7, a blank).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenndb::sync {

inline constexpr std::string_view kTextJoin = " \u00B7 ";

// 1234567 -> "1,234,567".
std::string format_count(uint64_t n);
// "1 file", "0 files", "2 local files".
std::string format_count_noun(uint64_t n, std::string_view noun);
// 999 -> "999ms", 1500 -> "1.5s", 61000 -> "1m 01s", 3660000 -> "1h 01m".
std::string format_duration_ms(uint64_t ms);
// Units B, KB, MB, GB, TB by 1024. Adaptive: two decimals below 10, one below
// 100, none from 100; `two_decimals` always gives two.
std::string format_bytes(uint64_t bytes, bool two_decimals);
// "{bytes per second}/s" with adaptive format_bytes, or nullopt when either is 0.
std::optional<std::string> format_rate(uint64_t bytes, uint64_t ms);

// 100 when total is 0, else done / total * 100 capped at 100.
double percent_of(uint64_t done, uint64_t total);
// "100%" for a total of 0, "<1%" for a share above 0 below 1, else the whole
// percent rounded half to even.
std::string percent_text(uint64_t done, uint64_t total);
// The pass's percent while a batch's chunks upload (`processed` counts it).
double chunk_upload_percent(uint64_t processed, uint64_t total, uint64_t uploaded, uint64_t to_upload);
// The pass's percent while one file of a streamed batch uploads.
double direct_upload_percent(uint64_t processed, uint64_t total, uint64_t batch_files, uint64_t index,
                             uint64_t sent, uint64_t size);

enum class ScanMode : uint8_t { kLite, kFull };
std::string_view scan_mode_label(ScanMode mode);  // "Lite", "Full"

std::string scan_phase1_discovery_text(ScanMode mode, std::string_view folder, uint64_t found,
                                       uint64_t elapsed_ms);
std::string scan_phase1_inspect_text(ScanMode mode, uint64_t done, uint64_t total, uint64_t queued,
                                     uint64_t elapsed_ms);
std::string scan_phase2_text(ScanMode mode, uint64_t done, uint64_t total, uint64_t inspected,
                             uint64_t elapsed_ms);
std::string scan_phase3_text(ScanMode mode, uint64_t done, uint64_t total, uint64_t queued,
                             uint64_t elapsed_ms);

// The summary of a pass's progress record ("Uploading 200 of 1,000 entries
// (20%) · 150 committed · ...").
struct PushProgressCounts {
  uint64_t processed = 0, total = 0, pushed = 0, skipped = 0, failed = 0, deleted = 0, bytes = 0,
           elapsed_ms = 0;
};
std::string push_progress_text(const PushProgressCounts& c);

// What one batch did (also for a streamed batch).
struct PushBatchStats {
  uint64_t files = 0;
  uint64_t file_bytes = 0;
  uint64_t checked_chunks = 0;
  uint64_t uploaded_chunks = 0;
  uint64_t uploaded_bytes = 0;
  uint64_t check_ms = 0;
  uint64_t upload_ms = 0;
  uint64_t commit_ms = 0;
  uint64_t total_ms = 0;
  bool direct_upload = false;
  // Files the commit guard held back: not sent, not to be recorded.
  std::vector<std::string> held_back;
  // Files whose bytes, as streamed, were not what the scan hashed: sent but
  // not to be recorded. By remote path, the hash of what was sent.
  std::map<std::string, std::string> changed_while_sent;
  bool operator==(const PushBatchStats&) const = default;
};
std::string batch_progress_text(uint64_t files, uint64_t file_bytes, uint64_t checked,
                                uint64_t uploaded_chunks, uint64_t uploaded_bytes);
std::string batch_summary_text(const PushBatchStats& stats);

}  // namespace fenndb::sync
