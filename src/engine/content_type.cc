#include "engine/content_type.h"

#include <magic.h>

#include <algorithm>
#include <mutex>

#include "engine/binary_utils.h"

namespace fenndb::engine {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// libmagic by signature only: its text, encoding, JSON and CSV guesses would
// take over the decision that the text check below makes.
constexpr int kMagicFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING |
                            MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV;

class Detector {
 public:
  Detector() {
    cookie_ = magic_open(kMagicFlags);
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
    if (cookie_) magic_getparam(cookie_, MAGIC_PARAM_BYTES_MAX, &bytes_max_);
  }
  ~Detector() {
    if (cookie_) magic_close(cookie_);
  }

  std::optional<std::string> sniff(ByteView data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cookie_) return std::nullopt;
    // libmagic reads no further than bytes_max of a file; a buffer gets the same.
    const char* type = magic_buffer(cookie_, data.data(), std::min(data.size(), bytes_max_));
    if (!type) return std::nullopt;
    return std::string(type);
  }

 private:
  std::mutex mu_;
  magic_t cookie_ = nullptr;  // guarded by mu_ after construction
  size_t bytes_max_ = 1 << 20;
};

Detector& detector() {
  static Detector d;
  return d;
}

bool is_text_byte(uint8_t b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

bool looks_like_text(ByteView data) {
  if (data.empty()) return false;
  ByteView head = data.first(std::min(data.size(), kTextSniffLimit));
  if (!is_valid_utf8(head)) return false;
  return std::all_of(head.begin(), head.end(), is_text_byte);
}

std::string resolve_detected_type(std::optional<std::string_view> detected, ByteView data) {
  const std::string_view type = detected.value_or(kOctetStream);
  if (type == "application/mp4") return "video/mp4";
  if (type == "application/x-empty" || type == kOctetStream) {
    return looks_like_text(data) ? "text/plain" : std::string(kOctetStream);
  }
  return std::string(type);
}

std::optional<std::string> sniff_media_type(ByteView data) { return detector().sniff(data); }

std::string detect_content_type(ByteView data, std::optional<std::string_view> given) {
  if (given && !given->empty() && *given != kOctetStream) return std::string(*given);
  std::optional<std::string> detected = sniff_media_type(data);
  return resolve_detected_type(detected, data);
}

}  // namespace fenndb::engine
