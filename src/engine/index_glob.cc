#include "engine/index_glob.h"

#include <vector>

namespace fenndb::engine {

namespace {

std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One segment against one segment: on a mismatch the most recent "*" takes
// one byte more.
bool segment_matches(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

class SegmentMatcher {
 public:
  SegmentMatcher(std::vector<std::string_view> pat, std::vector<std::string_view> text)
      : pat_(std::move(pat)),
        text_(std::move(text)),
        tried_((pat_.size() + 1) * (text_.size() + 1)) {}

  bool match(size_t pi, size_t ti) {
    // A success ends the whole search, so a position met again has failed
    // before: remembering that keeps many "**" from multiplying the work.
    char& tried = tried_[pi * (text_.size() + 1) + ti];
    if (tried) return false;
    tried = 1;
    for (; pi < pat_.size(); ++pi, ++ti) {
      if (pat_[pi] == "**") {
        for (size_t k = ti; k <= text_.size(); ++k)
          if (match(pi + 1, k)) return true;
        return false;
      }
      if (ti == text_.size() || !segment_matches(pat_[pi], text_[ti])) return false;
    }
    return ti == text_.size();
  }

 private:
  std::vector<std::string_view> pat_;
  std::vector<std::string_view> text_;
  std::vector<char> tried_;
};

}  // namespace

bool index_config_matches(std::string_view pattern, std::string_view text) {
  return SegmentMatcher(segments(pattern), segments(text)).match(0, 0);
}

}  // namespace fenndb::engine
