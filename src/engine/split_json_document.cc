#include "engine/split_json_document.h"

#include <algorithm>
#include <cstring>

namespace fenndb::engine {
namespace {

Result<std::string, std::string> dump(const DocumentJson& value) { return compact_json_text(value); }

// Names made only of printable ASCII other than '"' and '\' are written as
// they are, between quotes; any other name goes through the JSON writer.
bool plain_name(std::string_view name) {
  for (const char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The quoted text of a name that is not plain; fails as the writer does on
// a name that is not valid UTF-8.
Result<std::string, std::string> escaped_name(std::string_view name) {
  return dump(DocumentJson(std::string(name)));
}

bool object_text(std::string_view text) { return !text.empty() && text.front() == '{'; }

// The first 8 bytes of `name`, big-endian and 0 past its end: two heads
// that differ order their names as the names themselves do.
uint64_t name_head(std::string_view name) {
  uint64_t h = 0;
  const size_t n = std::min<size_t>(name.size(), 8);
  for (size_t i = 0; i < 8; ++i) {
    h = (h << 8) | (i < n ? static_cast<uint8_t>(name[i]) : 0);
  }
  return h;
}

template <class P>
void shift(std::vector<P>& parts, size_t from, ptrdiff_t delta) {
  for (size_t i = from; i < parts.size(); ++i) parts[i].at += delta;
}

}  // namespace

std::string_view SplitJsonDocument::name_of(const Part& p, size_t base) const {
  if (!p.plain) return p.name;
  return std::string_view(text_).substr(base + p.at + 1, p.value_at - 3);
}

std::string_view SplitJsonDocument::value_of(const Part& p, size_t base) const {
  return std::string_view(text_).substr(base + p.at + p.value_at, p.len - p.value_at);
}

// Appends `"name":` to `out` and fills in the name fields of `part`.
static Result<void, std::string> append_key(std::string& out, std::string_view name,
                                            size_t object_at, auto& part) {
  part.at = out.size() - object_at;
  part.head = name_head(name);
  if (plain_name(name)) {
    out.push_back('"');
    out.append(name);
    out.push_back('"');
  } else {
    out.append(FENNDB_TRY(escaped_name(name)));
    part.plain = false;
    part.name = std::string(name);
  }
  out.push_back(':');
  part.value_at = out.size() - object_at - part.at;
  return {};
}

Result<void, std::string> SplitJsonDocument::append_object(std::string& out,
                                                           const DocumentJson& object,
                                                           std::vector<Part>& parts) {
  const size_t object_at = out.size();
  out.push_back('{');
  parts.reserve(object.size());
  for (const auto& [name, value] : object.items()) {
    if (!parts.empty()) out.push_back(',');
    Part& p = parts.emplace_back();
    FENNDB_TRY(append_key(out, name, object_at, p));
    out.append(FENNDB_TRY(dump(value)));
    p.len = out.size() - object_at - p.at;
  }
  out.push_back('}');
  return {};
}

Result<SplitJsonDocument, std::string> SplitJsonDocument::from(const DocumentJson& document) {
  SplitJsonDocument out;
  if (!document.is_object()) {
    out.object_ = false;
    out.text_ = FENNDB_TRY(dump(document));
    return out;
  }
  std::string& text = out.text_;
  text.clear();
  text.push_back('{');
  out.members_.reserve(document.size());
  for (const auto& [name, value] : document.items()) {
    if (!out.members_.empty()) text.push_back(',');
    Member& m = out.members_.emplace_back();
    FENNDB_TRY(append_key(text, name, 0, m));
    if (value.is_object()) {
      m.split = true;
      FENNDB_TRY(append_object(text, value, m.inner));
    } else {
      text.append(FENNDB_TRY(dump(value)));
    }
    m.len = text.size() - m.at;
  }
  text.push_back('}');
  return out;
}

size_t SplitJsonDocument::memory_bytes() const {
  size_t parts = 0;
  for (const Member& m : members_) parts += m.inner.size();
  return text_.size() + members_.size() * sizeof(Member) + parts * sizeof(Part);
}

template <class P>
std::pair<size_t, bool> SplitJsonDocument::find(const std::vector<P>& parts, size_t base,
                                                std::string_view name) const {
  const uint64_t head = name_head(name);
  size_t lo = 0, hi = parts.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t at = parts[mid].head;
    if (at < head || (at == head && name_of(parts[mid], base) < name)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, lo < parts.size() && parts[lo].head == head && name_of(parts[lo], base) == name};
}

// Sets member `name` of the object whose opening brace is at `base` to the
// compact text `value`: the place of its part, and how many bytes the text
// grew by.
template <class P>
Result<std::pair<size_t, ptrdiff_t>, std::string> SplitJsonDocument::set(std::vector<P>& parts,
                                                                         size_t base,
                                                                         std::string_view name,
                                                                         std::string_view value) {
  const auto [pos, found] = find(parts, base, name);
  if (found) {
    P& p = parts[pos];
    const size_t old = p.len - p.value_at;
    text_.replace(base + p.at + p.value_at, old, value);
    const ptrdiff_t delta = static_cast<ptrdiff_t>(value.size()) - static_cast<ptrdiff_t>(old);
    p.len = p.value_at + value.size();
    shift(parts, pos + 1, delta);
    return std::pair(pos, delta);
  }
  P part;
  part.head = name_head(name);
  std::string quoted;
  if (!plain_name(name)) {
    quoted = FENNDB_TRY(escaped_name(name));
    part.plain = false;
    part.name = std::string(name);
  }
  const size_t key = part.plain ? name.size() + 2 : quoted.size();
  part.value_at = key + 1;
  part.len = part.value_at + value.size();
  // A new first member goes right after the brace, any other one after a
  // comma: before the member it now precedes, or after the last one.
  bool comma_before = false;
  if (parts.empty()) {
    part.at = 1;
  } else if (pos < parts.size()) {
    part.at = parts[pos].at;
  } else {
    part.at = parts.back().at + parts.back().len + 1;
    comma_before = true;
  }
  const size_t added = part.len + (parts.empty() ? 0 : 1);
  text_.insert(base + part.at - (comma_before ? 1 : 0), added, ',');
  char* d = text_.data() + base + part.at;
  if (part.plain) {
    d[0] = '"';
    std::memcpy(d + 1, name.data(), name.size());
    d[key - 1] = '"';
  } else {
    std::memcpy(d, quoted.data(), key);
  }
  d[key] = ':';
  std::memcpy(d + part.value_at, value.data(), value.size());
  parts.insert(parts.begin() + static_cast<ptrdiff_t>(pos), std::move(part));
  shift(parts, pos + 1, static_cast<ptrdiff_t>(added));
  return std::pair(pos, static_cast<ptrdiff_t>(added));
}

// Removes member `name`, when there is one, from the object whose opening
// brace is at `base`, with the comma that separated it: how many bytes the
// text grew by (none or fewer).
template <class P>
ptrdiff_t SplitJsonDocument::erase(std::vector<P>& parts, size_t base, std::string_view name) {
  const auto [pos, found] = find(parts, base, name);
  if (!found) return 0;
  const P& p = parts[pos];
  size_t from = p.at, to = p.at + p.len;
  if (pos + 1 < parts.size()) {
    to = parts[pos + 1].at;
  } else if (pos > 0) {
    from = parts[pos - 1].at + parts[pos - 1].len;
  }
  text_.erase(base + from, to - from);
  parts.erase(parts.begin() + static_cast<ptrdiff_t>(pos));
  const ptrdiff_t delta = -static_cast<ptrdiff_t>(to - from);
  shift(parts, pos, delta);
  return delta;
}

Result<void, std::string> SplitJsonDocument::set_member(std::string_view name,
                                                        std::string_view text) {
  const auto [m, unused] = FENNDB_TRY(set(members_, 0, name, text));
  members_[m].split = false;
  members_[m].inner.clear();
  return {};
}

Result<void, std::string> SplitJsonDocument::set_member(std::string_view name, ObjectText value) {
  const auto [m, unused] = FENNDB_TRY(set(members_, 0, name, value.text));
  members_[m].split = true;
  members_[m].inner = std::move(value.parts);
  return {};
}

// The place of member `name` with an object value, made {} when it is
// missing or holds anything else.
Result<size_t, std::string> SplitJsonDocument::split_member(std::string_view name) {
  if (const auto [m, found] = find(members_, 0, name); found && members_[m].split) return m;
  FENNDB_TRY(set_member(name, ObjectText{"{}", {}}));
  return find(members_, 0, name).first;
}

// Member `m` grew by `delta` bytes: the members after it move.
void SplitJsonDocument::grew(size_t m, ptrdiff_t delta) {
  members_[m].len += delta;
  shift(members_, m + 1, delta);
}

Result<void, std::string> SplitJsonDocument::set_inner(size_t m, std::string_view name,
                                                       std::string_view text) {
  const auto [unused, delta] = FENNDB_TRY(set(members_[m].inner, member_base(m), name, text));
  grew(m, delta);
  return {};
}

void SplitJsonDocument::erase_inner(size_t m, std::string_view name) {
  grew(m, erase(members_[m].inner, member_base(m), name));
}

Result<void, std::string> SplitJsonDocument::apply(DocumentJson patch, MergePatchMode mode,
                                                   uint32_t depth) {
  switch (mode) {
    case MergePatchMode::Full:
      return merge_root(std::move(patch), 0, false, false);
    case MergePatchMode::Replace:
      *this = FENNDB_TRY(from(patch));
      return {};
    case MergePatchMode::LimitedReplace:
      if (depth == 0) {
        *this = FENNDB_TRY(from(patch));
        return {};
      }
      return merge_root(std::move(patch), depth, true, true);
    case MergePatchMode::LimitedKeep:
      if (depth == 0) return {};
      return merge_root(std::move(patch), depth, true, false);
  }
  return {};
}

Result<void, std::string> SplitJsonDocument::apply(DocumentJson patch, MergePatchMode mode,
                                                   uint32_t depth, PatchMemberTexts texts) {
  auto held = patch.is_object() ? patch.find(texts.member) : patch.end();
  const bool as_they_are = mode == MergePatchMode::LimitedReplace && depth == 2 &&
                           patch.is_object() && (held == patch.end() || held->is_object());
  if (!as_they_are) return apply(with_member_texts(std::move(patch), std::move(texts)), mode, depth);
  // A text replaces a value the patch gives under the same name.
  if (held != patch.end()) {
    for (const auto& [name, unused] : texts.texts) held->erase(name);
  }
  FENNDB_TRY(merge_root(std::move(patch), depth, true, true));
  return take_texts(std::move(texts));
}

// The member merge of merge_root and merge_into for one object member of
// the patch whose own members are at the last level of LimitedReplace: each
// text replaces its counterpart whole, null removes it.
Result<void, std::string> SplitJsonDocument::take_texts(PatchMemberTexts texts) {
  const size_t m = FENNDB_TRY(split_member(texts.member));
  for (const auto& [name, text] : texts.texts) {
    if (text == "null") {
      erase_inner(m, name);
    } else {
      FENNDB_TRY(set_inner(m, name, text));
    }
  }
  return {};
}

Result<void, std::string> SplitJsonDocument::merge_root(DocumentJson patch, uint32_t levels,
                                                        bool limited, bool replace_below) {
  if (!patch.is_object()) {
    *this = FENNDB_TRY(from(patch));
    return {};
  }
  if (!object_) *this = SplitJsonDocument();  // a document that is not an object becomes {}
  const uint32_t below = levels == 0 ? 0 : levels - 1;
  const bool last = limited && below == 0;
  for (auto& [name, value] : patch.get_ref<DocumentJson::object_t&>()) {
    if (value.is_null()) {
      erase(members_, 0, name);
    } else if (!value.is_object()) {
      FENNDB_TRY(set_member(name, FENNDB_TRY(dump(value))));
    } else if (!last) {
      const size_t m = FENNDB_TRY(split_member(name));
      FENNDB_TRY(merge_into(m, std::move(value), below, limited, replace_below));
    } else if (replace_below) {
      ObjectText object;
      FENNDB_TRY(append_object(object.text, value, object.parts));
      FENNDB_TRY(set_member(name, std::move(object)));
    }
  }
  return {};
}

Result<void, std::string> SplitJsonDocument::merge_into(size_t m, DocumentJson patch,
                                                        uint32_t levels, bool limited,
                                                        bool replace_below) {
  const uint32_t below = levels == 0 ? 0 : levels - 1;
  const bool last = limited && below == 0;
  for (auto& [name, value] : patch.get_ref<DocumentJson::object_t&>()) {
    if (value.is_null()) {
      erase_inner(m, name);
    } else if (!value.is_object() || (last && replace_below)) {
      FENNDB_TRY(set_inner(m, name, FENNDB_TRY(dump(value))));
    } else if (!last) {
      // Deeper levels are merged on values: the kept text is our own
      // compact text, so it parses.
      DocumentJson slot = DocumentJson::object();
      const auto [at, found] = find(members_[m].inner, member_base(m), name);
      if (found) {
        const std::string_view kept = value_of(members_[m].inner[at], member_base(m));
        if (object_text(kept)) slot = DocumentJson::parse(kept);
      }
      const MergePatchMode mode = !limited        ? MergePatchMode::Full
                                  : replace_below ? MergePatchMode::LimitedReplace
                                                  : MergePatchMode::LimitedKeep;
      merge_patch_members(slot, std::move(value), mode, below);
      FENNDB_TRY(set_inner(m, name, FENNDB_TRY(dump(slot))));
    }
  }
  return {};
}

}  // namespace fenndb::engine
