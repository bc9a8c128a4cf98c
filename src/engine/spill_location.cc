/*
 * Works out the candidate folders for an emergency spill, the name of the spill's own folder and
 * the limit on copied log bytes. The folders run from the most specific choice to the temporary
 * one, and a setting that cannot be used is passed over or replaced by a default instead of being
 * reported. The folder name takes the last component of the database path through lossy_utf8 and
 * then sanitize_spill_name; that order matters, because the second steps through its text by UTF-8
 * lead bytes.
 */
#include "engine/spill_location.h"

#include <fmt/format.h>

#include <cstdlib>

#include "engine/binary_utils.h"
#include "platform/known_folders.h"

namespace fenndb::engine {
namespace {

bool is_utf8(std::string_view s) { return is_valid_utf8(as_bytes(s)); }

// A variable set to nothing gives an empty view, not nullopt. The view points into the process
// environment, so it must be used or copied before the environment changes.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Width of the UTF-8 sequence led by `lead`. REQUIRES: valid UTF-8.
size_t sequence_width(uint8_t lead) {
  if (lead < 0x80) return 1;
  // A continuation byte (0x80 to 0xBF) would also land here, so callers must start at the first
  // byte of a character.
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// `i` must be at a lead byte and `width` must come from sequence_width. The mask strips the length
// marker, then each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and ends as
// 0x3000. Widths start at 1, so entry 0 of the table is a filler.
uint32_t decode_at(std::string_view s, size_t i, size_t width) {
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<uint8_t>(s[i]) & kLeadMask[width];
  for (size_t k = 1; k < width; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// The Unicode White_Space characters.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// REQUIRES: valid UTF-8.
bool only_white_space(std::string_view s) {
  // An empty text passes through without a step and gives true, which makes an empty variable
  // count as unset.
  for (size_t i = 0; i < s.size();) {
    size_t w = sequence_width(static_cast<uint8_t>(s[i]));
    if (!is_white_space(decode_at(s, i, w))) return false;
    i += w;
  }
  return true;
}

std::optional<std::filesystem::path> configured_spill_dir() {
  auto v = env(kSpillDirVariable);
  // The order matters: only_white_space decodes characters and needs the UTF-8 test to have
  // passed.
  if (!v || !is_utf8(*v) || only_white_space(*v)) return std::nullopt;
  return std::filesystem::path(std::string(*v));
}

std::optional<std::filesystem::path> user_spill_dir() {
  auto base = user_state_dir();
  if (!base) base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / "FennDB" / "emergency-spill";
}

// The last named component, as a path's file name: trailing separators and
// "." components do not count; "..", the root or nothing gives none.
std::optional<std::string> final_component(const std::filesystem::path& p) {
  std::optional<std::filesystem::path> last;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // Only the last component left is judged: "/data/app.db/" gives "app.db" and "a/../b" gives "b",
  // while "/data/.." and "/" give none.
  if (!last || *last == ".." || *last == p.root_directory()) return std::nullopt;
  return last->native();
}

}  // namespace

std::vector<std::filesystem::path> emergency_spill_base_dirs() {
  return emergency_spill_base_dirs(std::nullopt);
}

std::vector<std::filesystem::path> emergency_spill_base_dirs(
    const std::optional<std::filesystem::path>& first) {
  std::vector<std::filesystem::path> out;
  // Paths are compared by their components, without looking at the disk: "/a/b" and "/a//b" are
  // equal, but "/a/./b" is kept as a separate entry.
  auto add = [&out](std::filesystem::path p) {
    for (const auto& have : out)
      if (have == p) return;
    out.push_back(std::move(p));
  };
  // An empty `first` counts as not given. A usable one replaces the variable, which is then not
  // read at all.
  if (first && !first->empty()) {
    add(*first);
  } else if (auto dir = configured_spill_dir()) {
    add(*dir);
  }
  if (auto dir = user_spill_dir()) add(*dir);
  // Added without a condition, so the list has at least one entry.
  add(temp_dir() / "fenndb-emergency-spill");
  return out;
}

uint64_t parse_wal_spill_max_bytes(std::optional<std::string_view> value) {
  if (!value) return kDefaultWalSpillMaxBytes;
  std::string_view digits = *value;
  // One sign is dropped, so "+12" is 12 while "++1" meets the digit test and gives the default.
  // Leading zeros are accepted: "007" is 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultWalSpillMaxBytes;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultWalSpillMaxBytes;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. With n = 1844674407370955161, a next
    // digit of 5 gives exactly the 64-bit maximum and passes; a 6 gives the default.
    if (n > (UINT64_MAX - d) / 10) return kDefaultWalSpillMaxBytes;
    n = n * 10 + d;
  }
  return n;
}

uint64_t wal_spill_max_bytes() { return parse_wal_spill_max_bytes(env(kWalSpillMaxVariable)); }

std::string sanitize_spill_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    // A character of several bytes becomes a single "_", since the step below skips its whole
    // sequence: "ä/b c" gives "__b_c". Path separators are replaced too, so the result stays one
    // component.
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += sequence_width(c);
  }
  if (out.empty()) return "unknown";
  return out;
}

std::string spill_directory_name(const std::optional<std::filesystem::path>& db_path,
                                 int64_t millis, int64_t pid) {
  std::optional<std::string> component;
  if (db_path) component = final_component(*db_path);
  // File names may hold any bytes, so they are made valid UTF-8 first. "/data/my db.fenn" with
  // 1000 and 42 gives "my_db.fenn-1000-42".
  std::string name = component ? sanitize_spill_name(lossy_utf8(*component)) : "unknown-db";
  return fmt::format("{}-{}-{}", name, millis, pid);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Each round copies the valid start and replaces one fault: "a", FF, "b" gives "a", U+FFFD,
    // "b", the last part being copied when no fault is left.
    auto fault = check_utf8(as_bytes(bytes));
    if (!fault) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // Without an error_len the whole rest is dropped, so the one U+FFFD just added stands for all
    // of it and the loop ends.
    bytes.remove_prefix(fault->error_len ? fault->valid_up_to + *fault->error_len : bytes.size());
  }
  return out;
}

}  // namespace fenndb::engine
