/*
 * Reads loosely shaped JSON without throwing on a missing or mistyped member, and lays out text in
 * columns. The typed lookups share one member search that gives null for a non-object or an absent
 * key.
 */
#include "cli/output.h"

namespace fenndb::cli {

using nlohmann::json;

void print_json(std::ostream& out, const json& value) {
  std::string text;
  try {
    // Serialized in full before anything is written, so a failure cannot leave half a document on
    // the stream.
    text = value.dump(2);
  } catch (const json::exception&) {
    text.clear();
  }
  out << text << '\n';
}

namespace {
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::string text_member(const json& object, std::string_view key, std::string_view fallback) {
  const json* m = member(object, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

bool has_count(const json& object, std::string_view key) {
  const json* m = member(object, key);
  // The library stores signed and unsigned integers as different types, so a signed 5 passes the
  // second test while -1 and 5.0 fail.
  return m != nullptr && (m->is_number_unsigned() || (m->is_number_integer() && m->get<int64_t>() >= 0));
}

uint64_t count_member(const json& object, std::string_view key) {
  return has_count(object, key) ? member(object, key)->get<uint64_t>() : 0;
}

bool true_member(const json& object, std::string_view key) {
  const json* m = member(object, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

size_t text_width(std::string_view text) {
  size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars;
}

std::string pad(std::string_view text, size_t width) {
  const size_t chars = text_width(text);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace fenndb::cli
