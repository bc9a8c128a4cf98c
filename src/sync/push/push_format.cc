#include "sync/push/push_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace fenndb::sync {
namespace {

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += kTextJoin;
    out += p;
  }
  return out;
}

std::string printf_text(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

std::string format_count(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_count_noun(uint64_t n, std::string_view noun) {
  std::string out = format_count(n) + " " + std::string(noun);
  if (n != 1) out += 's';
  return out;
}

std::string format_duration_ms(uint64_t ms) {
  char buf[64];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%llums", static_cast<unsigned long long>(ms));
  } else if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  } else if (ms < 3600000) {
    std::snprintf(buf, sizeof buf, "%llum %02llus", static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned long long>(ms % 60000 / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%lluh %02llum", static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms % 3600000 / 60000));
  }
  return buf;
}

std::string format_bytes(uint64_t bytes, bool two_decimals) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < 4) {
    v /= 1024.0;
    ++unit;
  }
  const char* fmt = two_decimals || v < 10 ? "%.2f" : v < 100 ? "%.1f" : "%.0f";
  return printf_text(fmt, v) + " " + kUnits[unit];
}

std::optional<std::string> format_rate(uint64_t bytes, uint64_t ms) {
  if (bytes == 0 || ms == 0) return std::nullopt;
  double rate = static_cast<double>(bytes) / static_cast<double>(ms) * 1000.0;
  return format_bytes(to_u64(rate), false) + "/s";
}

double percent_of(uint64_t done, uint64_t total) {
  if (total == 0) return 100.0;
  return std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

std::string percent_text(uint64_t done, uint64_t total) {
  if (total == 0) return "100%";
  double p = percent_of(done, total);
  if (done > 0 && p < 1.0) return "<1%";
  return printf_text("%.0f", std::nearbyint(p)) + "%";
}

double chunk_upload_percent(uint64_t processed, uint64_t total, uint64_t uploaded, uint64_t to_upload) {
  if (total == 0) return 100.0;
  if (to_upload == 0) return percent_of(processed, total);
  double before = processed > 0 ? static_cast<double>(processed - 1) : 0.0;
  double frac = std::min(1.0, static_cast<double>(uploaded) / static_cast<double>(to_upload));
  return std::min(100.0, (before + frac) / static_cast<double>(total) * 100.0);
}

double direct_upload_percent(uint64_t processed, uint64_t total, uint64_t batch_files, uint64_t index,
                             uint64_t sent, uint64_t size) {
  if (total == 0) return 100.0;
  double frac = size == 0 ? 1.0 : std::min(1.0, static_cast<double>(sent) / static_cast<double>(size));
  uint64_t step = batch_files == 0 ? 1 : batch_files;
  double before = processed > step ? static_cast<double>(processed - step) : 0.0;
  double p = (before + static_cast<double>(std::min(batch_files, index)) + frac) /
             static_cast<double>(total) * 100.0;
  return std::clamp(p, 0.0, 100.0);
}

std::string_view scan_mode_label(ScanMode mode) { return mode == ScanMode::kFull ? "Full" : "Lite"; }

std::string scan_phase1_discovery_text(ScanMode mode, std::string_view folder, uint64_t found,
                                       uint64_t elapsed_ms) {
  return std::string(scan_mode_label(mode)) + " scan phase 1/3: discovering local entries in " +
         std::string(folder) + std::string(kTextJoin) + "found " + format_count(found) + " so far" +
         std::string(kTextJoin) + format_duration_ms(elapsed_ms) + " elapsed";
}

std::string scan_phase1_inspect_text(ScanMode mode, uint64_t done, uint64_t total, uint64_t queued,
                                     uint64_t elapsed_ms) {
  return join_parts({std::string(scan_mode_label(mode)) + " scan phase 1/3: inspecting filesystem entries",
                     "entry scan " + format_count(done) + " of " + format_count(total) + " (" +
                         percent_text(done, total) + ")",
                     format_count(queued) + " queued for hashing/checking",
                     format_duration_ms(elapsed_ms) + " elapsed"});
}

std::string scan_phase2_text(ScanMode mode, uint64_t done, uint64_t total, uint64_t inspected,
                             uint64_t elapsed_ms) {
  return join_parts({std::string(scan_mode_label(mode)) + " scan phase 2/3: processing queued files",
                     "queued-file work " + format_count(done) + " of " + format_count(total) + " (" +
                         percent_text(done, total) + ")",
                     "from " + format_count(inspected) + " inspected entries",
                     "hashing, uploading, and committing as needed",
                     format_duration_ms(elapsed_ms) + " elapsed"});
}

std::string scan_phase3_text(ScanMode mode, uint64_t done, uint64_t total, uint64_t queued,
                             uint64_t elapsed_ms) {
  return join_parts({std::string(scan_mode_label(mode)) + " scan phase 3/3: syncing symlinks",
                     "symlink work " + format_count(done) + " of " + format_count(total) + " (" +
                         percent_text(done, total) + ")",
                     format_count(queued) + " files queued for hashing/checking",
                     format_duration_ms(elapsed_ms) + " elapsed"});
}

std::string push_progress_text(const PushProgressCounts& c) {
  std::vector<std::string> parts;
  parts.push_back("Uploading " + format_count(c.processed) + " of " + format_count(c.total) + " entries (" +
                  printf_text("%.0f", percent_of(c.processed, c.total)) + "%)");
  if (c.pushed > 0) {
    parts.push_back(format_count(c.pushed) + " committed");
    parts.push_back("totaling " + format_bytes(c.bytes, false));
  }
  if (c.skipped > 0) parts.push_back(format_count(c.skipped) + " unchanged");
  if (c.deleted > 0) parts.push_back(format_count(c.deleted) + " deleted");
  if (c.failed > 0) parts.push_back(format_count(c.failed) + " failed");
  if (c.elapsed_ms > 0 && c.processed > 0 && c.processed < c.total) {
    double remaining = static_cast<double>(c.total - c.processed) *
                       (static_cast<double>(c.elapsed_ms) / static_cast<double>(c.processed));
    parts.push_back("~" + format_duration_ms(to_u64(remaining)) + " remaining");
  }
  return join_parts(parts);
}

std::string batch_progress_text(uint64_t files, uint64_t file_bytes, uint64_t checked,
                                uint64_t uploaded_chunks, uint64_t uploaded_bytes) {
  std::vector<std::string> parts{
      "Committing " + format_count_noun(files, "file") + " from " + format_count_noun(checked, "chunk") +
          " checked",
      "totaling " + format_bytes(file_bytes, true)};
  if (uploaded_chunks > 0) {
    parts.push_back(format_count_noun(uploaded_chunks, "missing chunk") + " uploaded");
    parts.push_back(format_bytes(uploaded_bytes, false) + " sent");
  } else {
    parts.push_back("all chunks already present");
  }
  return join_parts(parts);
}

std::string batch_summary_text(const PushBatchStats& s) {
  std::vector<std::string> parts;
  if (s.direct_upload) {
    parts.push_back("Streamed " + format_count_noun(s.files, "file") + " (totaling " +
                    format_bytes(s.file_bytes, true) + ") in " + format_duration_ms(s.total_ms));
    parts.push_back(format_bytes(s.uploaded_bytes, true) + " sent");
    if (auto rate = format_rate(s.uploaded_bytes, s.total_ms)) parts.push_back(*rate);
    parts.push_back("direct file upload used for oversized blob manifest");
    return join_parts(parts);
  }
  parts.push_back("Checked " + format_count_noun(s.checked_chunks, "chunk") + std::string(kTextJoin) +
                  "committed " + format_count_noun(s.files, "file") + " (totaling " +
                  format_bytes(s.file_bytes, true) + ") in " + format_duration_ms(s.total_ms));
  if (s.uploaded_chunks > 0) {
    parts.push_back(format_bytes(s.uploaded_bytes, false) + " sent");
    if (auto rate = format_rate(s.uploaded_bytes, s.total_ms)) parts.push_back(*rate);
    parts.push_back(format_count(s.uploaded_chunks) + " missing chunks uploaded");
  } else {
    parts.push_back("no chunk upload needed");
  }
  if (s.checked_chunks > s.uploaded_chunks) {
    uint64_t saved = s.file_bytes > s.uploaded_bytes ? s.file_bytes - s.uploaded_bytes : 0;
    parts.push_back(format_count(s.checked_chunks - s.uploaded_chunks) + " chunks reused (" +
                    format_bytes(saved, true) + " saved)");
  }
  if (s.check_ms >= 2000) parts.push_back("check took " + format_duration_ms(s.check_ms));
  if (s.uploaded_chunks > 0 && s.upload_ms >= 2000) {
    parts.push_back("chunk upload took " + format_duration_ms(s.upload_ms));
  }
  if (s.commit_ms >= 2000) parts.push_back("commit took " + format_duration_ms(s.commit_ms));
  return join_parts(parts);
}

}  // namespace fenndb::sync
