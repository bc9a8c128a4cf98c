/*
 * Tests a listed child against a pattern by its name, its path below the listing's root and its
 * full path, where one match is enough.
 */
#include "engine/listing_pattern.h"

#include "engine/index_glob.h"

namespace fenndb::engine {

std::string_view path_relative_to(std::string_view root, std::string_view full_path) {
  std::string_view rel = full_path;
  if (root == "/") {
    if (rel.starts_with('/')) rel.remove_prefix(1);
    return rel;
  }
  while (root.ends_with('/')) root.remove_suffix(1);
  // Root "/docs/" has become "/docs" here, so "/docs/a/b.md" leaves "/a/b.md" and, after the next
  // step, "a/b.md".
  if (rel.starts_with(root)) rel.remove_prefix(root.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return rel;
}

bool ListingPattern::matches(std::string_view root, std::string_view full_path,
                             std::string_view name) const {
  return name_glob_.matches(name) ||
         index_config_matches(text_, path_relative_to(root, full_path)) ||
         index_config_matches(text_, full_path);
}

bool pattern_matches_child(std::string_view pattern, std::string_view root,
                           std::string_view full_path, std::string_view name) {
  // Compiles the name matcher on each call.
  return ListingPattern(pattern).matches(root, full_path, name);
}

}  // namespace fenndb::engine
