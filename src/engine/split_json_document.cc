#include "engine/split_json_document.h"

#include <utility>

namespace fenndb::engine {
namespace {

// Map nodes, string headers and allocator slack of one kept part.
constexpr size_t kPartOverhead = 96;

Result<std::string, std::string> dump(const DocumentJson& value) { return compact_json_text(value); }

// Names made only of printable ASCII other than '"' and '\' are written as
// they are, between quotes; any other name goes through the JSON writer.
bool plain_name(std::string_view name) {
  for (const char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// Fails as the writer does on a name that is not valid UTF-8.
Result<void, std::string> check_name(const std::string& name) {
  if (plain_name(name)) return {};
  FENNDB_TRY(dump(DocumentJson(name)));
  return {};
}

template <class Out>
void append(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const typename Out::value_type*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

template <class Out>
void append_name(Out& out, const std::string& name) {
  if (plain_name(name)) {
    out.push_back('"');
    append(out, name);
    out.push_back('"');
  } else {
    // Checked when the name was taken in, so the writer cannot fail here.
    append(out, DocumentJson(name).dump());
  }
  out.push_back(':');
}

bool object_text(const std::string& text) { return !text.empty() && text.front() == '{'; }

}  // namespace

Result<SplitJsonDocument::Member, std::string> SplitJsonDocument::member_of(
    const DocumentJson& value) {
  Member m;
  if (!value.is_object()) {
    m.text = FENNDB_TRY(dump(value));
    return m;
  }
  Texts& texts = m.members.emplace();
  for (const auto& [name, v] : value.items()) {
    FENNDB_TRY(check_name(name));
    texts.emplace(name, FENNDB_TRY(dump(v)));
  }
  return m;
}

Result<SplitJsonDocument, std::string> SplitJsonDocument::from(const DocumentJson& document) {
  SplitJsonDocument out;
  if (!document.is_object()) {
    out.whole_ = FENNDB_TRY(dump(document));
  } else {
    for (const auto& [name, value] : document.items()) {
      FENNDB_TRY(check_name(name));
      out.members_.emplace(name, FENNDB_TRY(member_of(value)));
    }
  }
  out.recount();
  return out;
}

Result<void, std::string> SplitJsonDocument::apply(DocumentJson patch, MergePatchMode mode,
                                                   uint32_t depth) {
  switch (mode) {
    case MergePatchMode::Full:
      FENNDB_TRY(merge_root(std::move(patch), 0, false, false));
      break;
    case MergePatchMode::Replace:
      *this = FENNDB_TRY(from(patch));
      break;
    case MergePatchMode::LimitedReplace:
      if (depth == 0) {
        *this = FENNDB_TRY(from(patch));
        break;
      }
      FENNDB_TRY(merge_root(std::move(patch), depth, true, true));
      break;
    case MergePatchMode::LimitedKeep:
      if (depth == 0) break;
      FENNDB_TRY(merge_root(std::move(patch), depth, true, false));
      break;
  }
  recount();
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
  FENNDB_TRY(take_texts(std::move(texts)));
  recount();
  return {};
}

// The member merge of merge_root and merge_into for one object member of
// the patch whose own members are at the last level of LimitedReplace: each
// text replaces its counterpart whole, null removes it.
Result<void, std::string> SplitJsonDocument::take_texts(PatchMemberTexts texts) {
  FENNDB_TRY(check_name(texts.member));
  Member& m = members_[texts.member];
  if (!m.members) {
    m.text.clear();
    m.members.emplace();
  }
  Texts& into = *m.members;
  for (auto& [name, text] : texts.texts) {
    if (text == "null") {
      if (auto it = into.find(name); it != into.end()) into.erase(it);
      continue;
    }
    FENNDB_TRY(check_name(name));
    into.insert_or_assign(std::move(name), std::move(text));
  }
  return {};
}

Result<void, std::string> SplitJsonDocument::merge_root(DocumentJson patch, uint32_t levels,
                                                        bool limited, bool replace_below) {
  if (!patch.is_object()) {
    *this = FENNDB_TRY(from(patch));
    return {};
  }
  if (whole_) {
    whole_.reset();  // a document that is not an object becomes {}
    members_.clear();
  }
  const uint32_t below = levels == 0 ? 0 : levels - 1;
  const bool last = limited && below == 0;
  for (auto& [name, value] : patch.get_ref<DocumentJson::object_t&>()) {
    if (value.is_null()) {
      if (auto it = members_.find(name); it != members_.end()) members_.erase(it);
    } else if (!value.is_object()) {
      FENNDB_TRY(check_name(name));
      members_.insert_or_assign(name, FENNDB_TRY(member_of(value)));
    } else if (!last) {
      FENNDB_TRY(check_name(name));
      Member& m = members_[name];
      if (!m.members) {
        m.text.clear();
        m.members.emplace();
      }
      FENNDB_TRY(merge_into(m, std::move(value), below, limited, replace_below));
    } else if (replace_below) {
      FENNDB_TRY(check_name(name));
      members_.insert_or_assign(name, FENNDB_TRY(member_of(value)));
    }
  }
  return {};
}

Result<void, std::string> SplitJsonDocument::merge_into(Member& member, DocumentJson patch,
                                                        uint32_t levels, bool limited,
                                                        bool replace_below) {
  Texts& texts = *member.members;
  const uint32_t below = levels == 0 ? 0 : levels - 1;
  const bool last = limited && below == 0;
  for (auto& [name, value] : patch.get_ref<DocumentJson::object_t&>()) {
    if (value.is_null()) {
      if (auto it = texts.find(name); it != texts.end()) texts.erase(it);
    } else if (!value.is_object() || (last && replace_below)) {
      FENNDB_TRY(check_name(name));
      texts.insert_or_assign(name, FENNDB_TRY(dump(value)));
    } else if (!last) {
      FENNDB_TRY(check_name(name));
      // Deeper levels are merged on values: the kept text is our own
      // compact text, so it parses.
      DocumentJson slot = DocumentJson::object();
      if (auto it = texts.find(name); it != texts.end() && object_text(it->second)) {
        slot = DocumentJson::parse(it->second);
      }
      const MergePatchMode mode = !limited        ? MergePatchMode::Full
                                  : replace_below ? MergePatchMode::LimitedReplace
                                                  : MergePatchMode::LimitedKeep;
      merge_patch_members(slot, std::move(value), mode, below);
      texts.insert_or_assign(name, FENNDB_TRY(dump(slot)));
    }
  }
  return {};
}

template <class Out>
void SplitJsonDocument::write_text(Out& out) const {
  if (whole_) {
    append(out, *whole_);
    return;
  }
  out.reserve(text_bytes_);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, m] : members_) {
    if (!first) out.push_back(',');
    first = false;
    append_name(out, name);
    if (!m.members) {
      append(out, m.text);
      continue;
    }
    out.push_back('{');
    bool first_inner = true;
    for (const auto& [inner, text] : *m.members) {
      if (!first_inner) out.push_back(',');
      first_inner = false;
      append_name(out, inner);
      append(out, text);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

std::string SplitJsonDocument::text() const {
  std::string out;
  write_text(out);
  return out;
}

Bytes SplitJsonDocument::bytes() const {
  Bytes out;
  write_text(out);
  return out;
}

void SplitJsonDocument::recount() {
  size_t text = whole_ ? whole_->size() : 2;
  size_t parts = 0;
  for (const auto& [name, m] : members_) {
    text += name.size() + m.text.size() + 4;
    ++parts;
    if (m.members) {
      text += 2;
      for (const auto& [inner, t] : *m.members) {
        text += inner.size() + t.size() + 4;
        ++parts;
      }
    }
  }
  text_bytes_ = text;
  memory_bytes_ = text + parts * kPartOverhead;
}

}  // namespace fenndb::engine
