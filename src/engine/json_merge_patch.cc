/*
 * Merges a JSON patch into a document by walking the patch's objects recursively, moving values
 * out of it as it goes. The whole-document path parses the stored bytes, picks the merge by mode
 * and depth, and writes the result as compact text; the steps before and after the merge can fail,
 * and their errors go back to the caller.
 */
#include "engine/json_merge_patch.h"

#include <fmt/format.h>

namespace fenndb::engine {

namespace {

// How far the member merge goes: unlimited for Full, else `levels` more
// object levels, after which an object member of the patch replaces its
// counterpart (LimitedReplace) or is dropped (LimitedKeep).
struct MergeLimit {
  bool limited = false;
  bool replace_below = false;
};

void merge_members(DocumentJson& target, DocumentJson patch, uint32_t levels, MergeLimit limit) {
  // levels - 1, floored at 0, is the number left for the members' values.
  const uint32_t below = levels == 0 ? 0 : levels - 1;
  // With depth 2 the top call has below = 1 and still recurses; the next has levels = 1, below =
  // 0, and is the last. With depth 1 the top call is the last already.
  const bool last = limit.limited && below == 0;
  for (auto& [name, value] : patch.get_ref<DocumentJson::object_t&>()) {
    if (value.is_null()) {
      target.erase(name);
    } else if (!value.is_object()) {
      target[name] = std::move(value);
    } else if (!last) {
      // A missing member starts as null and becomes {} before the recursion, so nulls inside a new
      // object are stripped: {"a":{"b":null}} merged into {} gives {"a":{}}.
      DocumentJson& slot = target[name];
      if (!slot.is_object()) slot = DocumentJson::object();
      merge_members(slot, std::move(value), below, limit);
    } else if (limit.replace_below) {
      target[name] = std::move(value);  // null members inside stay nulls
    }
  }
}

void merge_root(DocumentJson& target, DocumentJson patch, uint32_t levels, MergeLimit limit) {
  if (!patch.is_object()) {
    // A patch that is an array, a scalar or null replaces the whole document, under LimitedKeep
    // too once depth is at least 1.
    target = std::move(patch);
    return;
  }
  if (!target.is_object()) target = DocumentJson::object();
  merge_members(target, std::move(patch), levels, limit);
}

}  // namespace

void apply_merge_patch(DocumentJson& target, DocumentJson patch, MergePatchMode mode,
                       uint32_t depth) {
  switch (mode) {
    case MergePatchMode::Full:
      merge_root(target, std::move(patch), 0, MergeLimit{});
      return;
    case MergePatchMode::Replace:
      target = std::move(patch);
      return;
    case MergePatchMode::LimitedReplace:
      // Depth 0 has to be settled here: merge_members floors the level count, so it would treat 0
      // like 1 and merge the top members.
      if (depth == 0) {
        target = std::move(patch);
        return;
      }
      merge_root(target, std::move(patch), depth, MergeLimit{true, true});
      return;
    case MergePatchMode::LimitedKeep:
      if (depth == 0) return;
      merge_root(target, std::move(patch), depth, MergeLimit{true, false});
      return;
  }
}

void merge_patch_members(DocumentJson& target, DocumentJson patch, MergePatchMode mode,
                         uint32_t levels) {
  if (!target.is_object()) target = DocumentJson::object();
  const MergeLimit limit{mode != MergePatchMode::Full, mode == MergePatchMode::LimitedReplace};
  // Full passes 0 because an unlimited merge never looks at the count.
  merge_members(target, std::move(patch), limit.limited ? levels : 0, limit);
}

DocumentJson with_member_texts(DocumentJson patch, PatchMemberTexts texts) {
  if (!patch.is_object()) patch = DocumentJson::object();
  // The member is made an object even when there are no texts, so the patch then still carries it
  // as {}.
  DocumentJson& into = patch[texts.member];
  if (!into.is_object()) into = DocumentJson::object();
  for (auto& [name, text] : texts.texts) into[std::move(name)] = DocumentJson::parse(text);
  return patch;
}

EngineResult<DocumentJson> parse_json_document(ByteView content, std::string_view path) {
  // The parser rejects an empty text, so zero bytes are answered before it runs.
  if (content.empty()) return DocumentJson::object();
  auto parsed = parse_json_text(content);
  if (!parsed.ok()) {
    return EngineError::invalid_input(
        fmt::format("stored file at {} is not valid JSON: {}", path, parsed.error()));
  }
  return std::move(*parsed);
}

EngineResult<Bytes> serialize_json_document(const DocumentJson& document) {
  auto text = compact_json_text(document);
  if (!text.ok())
    return EngineError::invalid_input("merged document failed to serialize: " + text.error());
  return to_bytes(*text);
}

EngineResult<Bytes> merge_json_document(std::optional<ByteView> existing, std::string_view path,
                                        DocumentJson patch, MergePatchMode mode, uint32_t depth) {
  DocumentJson target = DocumentJson::object();
  // The stored text is parsed under every mode, so one that is not JSON fails even a Replace,
  // which would discard it.
  if (existing) target = FENNDB_TRY(parse_json_document(*existing, path));
  apply_merge_patch(target, std::move(patch), mode, depth);
  return serialize_json_document(target);
}

}  // namespace fenndb::engine
