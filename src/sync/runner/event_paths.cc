/*
 * Turns the raw bytes of an event stream into the changed paths they report.
 * SseFrameSplitter::push cuts the bytes into frames and keeps an unfinished tail in buffer_ for
 * the next call; extract_event_paths then reads one frame and holds no state. A frame without a
 * usable event, payload or matching path gives nullopt, not an error.
 */
#include "sync/runner/event_paths.h"

#include <nlohmann/json.hpp>

#include "records/utf8.h"

namespace fenndb::sync {
namespace {

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  // Empty or blank text has no character to keep; without this return, substr would throw on npos.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::vector<ServerChange>> extract_event_paths(std::string_view frame,
                                                             const std::vector<std::string>& prefixes) {
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
  size_t pos = 0;
  while (pos < frame.size()) {
    size_t nl = frame.find('\n', pos);
    std::string_view line = frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? frame.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event: ")) {
      event = trim_ascii_space(line.substr(7));
    } else if (line.starts_with("data: ")) {
      data = trim_ascii_space(line.substr(6));
    }
  }
  if (!event || !data) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, tested next.
  nlohmann::json payload = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  // The paths stand in a top-level `entries`, or in the `payload`'s.
  auto entries = payload.find("entries");
  if (entries == payload.end() || !entries->is_array()) {
    auto inner = payload.find("payload");
    if (inner == payload.end() || !inner->is_object()) return std::nullopt;
    entries = inner->find("entries");
    if (entries == inner->end() || !entries->is_array()) return std::nullopt;
  }
  std::vector<ServerChange> out;
  for (const auto& element : *entries) {
    // A malformed element is skipped alone; the rest of the frame still counts.
    if (!element.is_object()) continue;
    auto p = element.find("path");
    if (p == element.end() || !p->is_string()) continue;
    const std::string& path = p->get_ref<const std::string&>();
    bool pass = prefixes.empty();
    for (const auto& prefix : prefixes) {
      if (std::string_view(path).starts_with(prefix)) {
        pass = true;
        break;
      }
    }
    if (pass) out.push_back(ServerChange{std::string(*event), path});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool SseFrameSplitter::push(std::string_view bytes, std::vector<std::string>& frames) {
  buffer_.append(bytes);
  size_t start = 0;
  for (;;) {
    // Resume one byte back: a "\n" that ended the previous read may pair
    // with one at the start of this read.
    size_t from = scanned_ > start ? scanned_ - 1 : start;
    if (from < start) from = start;
    size_t end = buffer_.find("\n\n", from);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      break;
    }
    frames.push_back(records::to_utf8_lossy(std::string_view(buffer_).substr(start, end - start)));
    start = end + 2;
    scanned_ = start;
  }
  if (start > 0) {
    // Positions shift with the erased bytes. After "abc\n", a read of "\ndef" resumes the search
    // at 3, yields "abc", drops 5 bytes and leaves "def" with scanned_ at 3.
    buffer_.erase(0, start);
    scanned_ -= start;
  }
  // Complete frames are already out, so the bound is held against the tail alone, and frames found
  // in this call are delivered even when it returns false.
  return buffer_.size() <= max_pending_;
}

}  // namespace fenndb::sync
