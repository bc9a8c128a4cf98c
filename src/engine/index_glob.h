// The glob of index configurations (the "glob" member of indexes.json), also
// the path test of the recursive listing's patterns. Its dialect is fixed by
// the stored documents that use it, and differs from the name matcher of
// platform/glob_match.h:
//
// Pattern and text are split at "/" with empty segments dropped ("a//b" is
// "a/b", "/x/" is "x"). A pattern segment "**" matches any number of text
// segments, none included; every other pattern segment matches exactly one
// text segment, byte by byte: "?" any one byte, "*" any run of bytes. No
// classes, braces or escapes; no case folding.
//
//   index_config_matches("**", "")            true
//   index_config_matches("a/**/b", "a/x/y/b") true
//   index_config_matches("*.json", "a/b.json") false
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace fenndb::engine {

bool index_config_matches(std::string_view pattern, std::string_view text);

}  // namespace fenndb::engine
