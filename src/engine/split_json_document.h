// SplitJsonDocument: a JSON document kept as the compact texts of its parts,
// two object levels deep, so that a merge patch re-serialises only the
// members it names. A bucket document of many records patched a few records
// at a time is then neither parsed nor written out again as a whole.
//
//   root object      name -> member (sorted by byte order of the names)
//   member           the compact text of its value, or, for an object value,
//                    name -> compact text of each of its members
//   anything else    the compact text of the whole document
//
// text() is exactly compact_json_text of the document the parts stand for;
// apply() gives exactly what apply_merge_patch gives on that document.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
  std::string text() const;
  // The same text as bytes, written straight into them.
  Bytes bytes() const;

  // About how many bytes the parts take in memory.
  size_t memory_bytes() const { return memory_bytes_; }

 private:
  using Texts = std::map<std::string, std::string, std::less<>>;
  struct Member {
    std::string text;              // when the value is not kept split
    std::optional<Texts> members;  // an object value's members
  };
  using Members = std::map<std::string, Member, std::less<>>;

  static Result<Member, std::string> member_of(const DocumentJson& value);
  Result<void, std::string> merge_root(DocumentJson patch, uint32_t levels, bool limited,
                                       bool replace_below);
  Result<void, std::string> take_texts(PatchMemberTexts texts);
  Result<void, std::string> merge_into(Member& member, DocumentJson patch, uint32_t levels,
                                       bool limited, bool replace_below);
  void recount();
  template <class Out>
  void write_text(Out& out) const;

  std::optional<std::string> whole_;  // a document that is not an object
  Members members_;
  size_t memory_bytes_ = 0;
  size_t text_bytes_ = 2;  // about the length of text()
};

}  // namespace fenndb::engine
