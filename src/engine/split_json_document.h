// SplitJsonDocument: a JSON document kept as its compact text together with
// where each of its parts lies in it, two object levels deep, so that a
// merge patch re-serialises only the members it names and splices them into
// the text. A bucket document of many records patched a few records at a
// time is then neither parsed nor written out again as a whole, and its
// bytes are one copy of the text.
//
//   root object      name -> member (sorted by byte order of the names)
//   member           `"name":value` in the text; for an object value also
//                    where each of its members lies (sorted the same way)
//   anything else    the compact text of the whole document, no parts
//
// text() is exactly compact_json_text of the document the parts stand for;
// apply() gives exactly what apply_merge_patch gives on that document.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/json_document.h"
#include "engine/json_merge_patch.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace fenndb::engine {

class SplitJsonDocument {
 public:
  // The empty object {}.
  SplitJsonDocument() = default;

  // The parts of `document`. Fails with the writer's message when a text of
  // the document is not valid UTF-8.
  static Result<SplitJsonDocument, std::string> from(const DocumentJson& document);

  // Merges `patch` as apply_merge_patch does. Fails with the writer's
  // message when a text the merged document keeps is not valid UTF-8; the
  // document is then unspecified (callers drop it).
  Result<void, std::string> apply(DocumentJson patch, MergePatchMode mode, uint32_t depth);
  // The same for `patch` with `texts` folded in (with_member_texts). With
  // LimitedReplace at depth 2, where such members replace their
  // counterparts whole, the texts are taken in as they are, neither parsed
  // nor written again; otherwise they are folded in first. REQUIRES: as
  // with_member_texts.
  Result<void, std::string> apply(DocumentJson patch, MergePatchMode mode, uint32_t depth,
                                  PatchMemberTexts texts);

  // The compact text of the document.
  const std::string& text() const { return text_; }
  // The same text as bytes.
  Bytes bytes() const { return Bytes(text_.begin(), text_.end()); }

  // About how many bytes the document takes in memory.
  size_t memory_bytes() const;

 private:
  // One member of an object: `"name":value`, `at` bytes after the object's
  // opening brace.
  struct Part {
    size_t at = 0;
    size_t len = 0;       // of `"name":value`
    size_t value_at = 0;  // of `"name":`, where the value starts
    bool plain = true;    // the name is written as it is between the quotes
    // The name's first 8 bytes, big-endian, 0 past its end: most searches
    // are settled on these without reading the text.
    uint64_t head = 0;
    std::string name;     // the name, kept only when it is not plain
  };
  // A root member; when `split`, its value is an object whose members are
  // `inner`, placed from the value's opening brace.
  struct Member : Part {
    bool split = false;
    std::vector<Part> inner;
  };
  // An object value's compact text and its members.
  struct ObjectText {
    std::string text;
    std::vector<Part> parts;
  };

  static Result<void, std::string> append_object(std::string& out, const DocumentJson& object,
                                                 std::vector<Part>& parts);
  std::string_view name_of(const Part& p, size_t base) const;
  std::string_view value_of(const Part& p, size_t base) const;
  template <class P>
  std::pair<size_t, bool> find(const std::vector<P>& parts, size_t base,
                               std::string_view name) const;
  template <class P>
  Result<std::pair<size_t, ptrdiff_t>, std::string> set(std::vector<P>& parts, size_t base,
                                                        std::string_view name,
                                                        std::string_view value);
  template <class P>
  ptrdiff_t erase(std::vector<P>& parts, size_t base, std::string_view name);

  Result<void, std::string> set_member(std::string_view name, std::string_view text);
  Result<void, std::string> set_member(std::string_view name, ObjectText value);
  Result<size_t, std::string> split_member(std::string_view name);
  size_t member_base(size_t m) const { return members_[m].at + members_[m].value_at; }
  void grew(size_t m, ptrdiff_t delta);
  Result<void, std::string> set_inner(size_t m, std::string_view name, std::string_view text);
  void erase_inner(size_t m, std::string_view name);

  Result<void, std::string> merge_root(DocumentJson patch, uint32_t levels, bool limited,
                                       bool replace_below);
  Result<void, std::string> take_texts(PatchMemberTexts texts);
  Result<void, std::string> merge_into(size_t m, DocumentJson patch, uint32_t levels,
                                       bool limited, bool replace_below);

  std::string text_ = "{}";
  bool object_ = true;  // otherwise text_ is the whole document and there are no parts
  std::vector<Member> members_;
};

}  // namespace fenndb::engine
