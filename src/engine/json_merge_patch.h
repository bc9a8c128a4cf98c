// JSON merge patches of stored documents: RFC 7396 (Full), a plain
// replacement (Replace) and two depth-limited merges, as pure functions over
// JSON values. Reading the stored document and storing the result belong to
// the file tree; this is the step between them.
//
//   mode            depth 0                   below `depth` object levels
//   Full            (depth ignored: merged at every level)
//   Replace         (depth ignored: the patch replaces the document)
//   LimitedReplace  the patch replaces it     an object member replaces its counterpart
//   LimitedKeep     the document is kept      an object member is ignored
//
// With depth 1 only the top-level members are merged; with depth 2 the
// members of top-level objects too, and so on. At any depth a null member
// removes its key and any non-object value (arrays included) replaces the
// target's value whole.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_error.h"
#include "engine/json_document.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: callers and stored batches carry these numbers.
enum class MergePatchMode : uint32_t {
  Full = 0,
  Replace = 1,
  LimitedReplace = 2,
  LimitedKeep = 3,
};

// Members of one object member of a patch given as their compact texts
// (as compact_json_text writes each value) instead of as values, so that a
// caller holding records can hand them on without building values that
// would only be written out again. The patch they belong to stands for that
// patch with patch[member][name] set to each parsed text, in order (a name
// given twice: the later text).
struct PatchMemberTexts {
  std::string member;
  std::vector<std::pair<std::string, std::string>> texts;  // name, compact text
};

// `patch` with `texts` folded in as values. REQUIRES: `patch` is an object
// (or null, taken as {}) whose member `texts.member`, if present, is an
// object; every text is one whole JSON text.
DocumentJson with_member_texts(DocumentJson patch, PatchMemberTexts texts);

// One element of a batch of patches.
struct JsonMergePatch {
  std::string path;  // any form normalize_path accepts
  DocumentJson patch;
  MergePatchMode mode = MergePatchMode::Full;
  uint32_t depth = 0;  // object levels merged by the Limited modes
  // More members of `patch`, as texts (see PatchMemberTexts).
  std::optional<PatchMemberTexts> member_texts = std::nullopt;
};

// One element of a batch's answer.
struct MergePatchResult {
  std::string path;   // normalised
  uint64_t size = 0;  // bytes of the stored merged document
  bool created = false;

  bool operator==(const MergePatchResult&) const = default;
};

// Merges `patch` into `target` in place; the patch is consumed. Members of a
// patch object are applied in ascending key order. Cannot fail.
// REQUIRES: `mode` is one of the four values above.
void apply_merge_patch(DocumentJson& target, DocumentJson patch, MergePatchMode mode,
                       uint32_t depth);

// The member merge below the top of a document: merges the members of the
// object `patch` into `target` (made an object first when it is not one)
// with `levels` object levels left, as apply_merge_patch does one level
// down. `mode` Full ignores `levels`. REQUIRES: `patch` is an object; `mode`
// is Full, LimitedReplace or LimitedKeep.
void merge_patch_members(DocumentJson& target, DocumentJson patch, MergePatchMode mode,
                         uint32_t levels);

// The stored content of a document as a merge target: zero bytes are an empty
// object. Text that is not JSON gives InvalidInput
// "stored file at {path} is not valid JSON: {reader's message}".
EngineResult<DocumentJson> parse_json_document(ByteView content, std::string_view path);

// The stored form of a merged document: compact JSON with object members in
// ascending byte order. A text that is not UTF-8 gives InvalidInput
// "merged document failed to serialize: {writer's message}".
EngineResult<Bytes> serialize_json_document(const DocumentJson& document);

// Parse, merge and serialise in one step: `existing` is the stored content, or
// none when no file record exists at `path` (then the target is {}). Only a
// missing record may be passed as none: a record whose content cannot be read
// is the caller's error, never a reason to start from {}.
// `path` is the normalised path, used in the error text.
EngineResult<Bytes> merge_json_document(std::optional<ByteView> existing, std::string_view path,
                                        DocumentJson patch, MergePatchMode mode, uint32_t depth);

}  // namespace fenndb::engine
