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

}  // namespace

// Pattern segments are taken from the last to the first, keeping for every
// text position whether the rest of the pattern matches the rest of the text:
// no recursion, so a pattern of many "**" cannot exhaust the stack, and
// memory in the number of text segments only.
bool index_config_matches(std::string_view pattern, std::string_view text) {
  const std::vector<std::string_view> pat = segments(pattern);
  const std::vector<std::string_view> txt = segments(text);
  const size_t n = txt.size();
  // rest[t]: the pattern segments after the current one match txt[t..].
  std::vector<char> rest(n + 1, 0), here(n + 1, 0);
  rest[n] = 1;
  for (size_t i = pat.size(); i-- > 0;) {
    if (pat[i] == "**") {
      char any = 0;  // "**" skips any number of text segments
      for (size_t t = n + 1; t-- > 0;) here[t] = any = static_cast<char>(any | rest[t]);
    } else {
      here[n] = 0;
      for (size_t t = 0; t < n; ++t) here[t] = rest[t + 1] && segment_matches(pat[i], txt[t]);
    }
    rest.swap(here);
  }
  return rest[0] != 0;
}

}  // namespace fenndb::engine
