// The pattern test of the recursive directory listing: which children a
// pattern such as "*.meta" or "docs/*.md" keeps.
//
// Thread safety: a ListingPattern is immutable after construction; the
// functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "platform/glob_match.h"

namespace fenndb::engine {

// pattern_matches_child with the name matcher compiled once, for a listing
// that tests many children against one pattern.
class ListingPattern {
 public:
  // A "\" in an engine name is a plain character, never a separator.
  explicit ListingPattern(std::string_view pattern)
      : text_(pattern), name_glob_(pattern, TextSeparators::kSlashOnly) {}
  bool matches(std::string_view root, std::string_view full_path, std::string_view name) const;

 private:
  std::string text_;
  GlobPattern name_glob_;
};

// True when, tried in this order, the child's `name` matches `pattern` under
// the name matcher (platform/glob_match.h), its path relative to `root`
// matches under index_config_matches, or its `full_path` does. `root` is the
// listing's normalised directory; `full_path` lies below it.
bool pattern_matches_child(std::string_view pattern, std::string_view root,
                           std::string_view full_path, std::string_view name);

// `full_path` relative to `root`: without the leading "/" under the root "/";
// otherwise without `root` (its trailing "/"s removed) when it begins with it,
// and then without leading "/"s.
std::string_view path_relative_to(std::string_view root, std::string_view full_path);

}  // namespace fenndb::engine
