// ConflictRecord JSON, read from either of two forms:
//
//   record  := { "path": text, "conflict_type": text, "auto_winner": text,
//                "created_at": i64, "winner": version, "loser": version }
//            | [ path, conflict_type, auto_winner, created_at, winner, loser ]
//   version := { "hash": text, "virtual_time": u64, "node_id": u64,
//                "size": u64, "content_type"?: text | null }
//            | [ hash, virtual_time, node_id, size, content_type | null ]
//
// Unknown object keys are ignored; the messages follow the wording callers
// already show ("missing field `path`", "invalid length 3, expected ...").
#include "engine/conflict_record.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace fenndb::engine {
namespace {

using Json = nlohmann::json;

EngineError fail(std::string message) { return EngineError::json_parse(std::move(message)); }

// How a message names the value it did not expect.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

EngineError invalid_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// The fields of a struct given as an object (by name) or an array (by
// position, every field present).
class Fields {
 public:
  static EngineResult<Fields> of(const Json& v, std::string_view struct_name, size_t count) {
    const std::string expected = fmt::format("struct {}", struct_name);
    if (v.is_array() && v.size() != count) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), expected,
                              count));
    }
    if (!v.is_array() && !v.is_object()) return invalid_type(v, expected);
    return Fields(v);
  }

  EngineResult<const Json*> required(size_t index, const char* name) const {
    const Json* found = optional(index, name);
    if (found == nullptr) return fail(fmt::format("missing field `{}`", name));
    return found;
  }
  // Null when an object lacks the key.
  const Json* optional(size_t index, const char* name) const {
    if (v_->is_array()) return &(*v_)[index];
    auto it = v_->find(name);
    return it == v_->end() ? nullptr : &*it;
  }

 private:
  explicit Fields(const Json& v) : v_(&v) {}
  const Json* v_;
};

EngineResult<std::string> text_of(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

EngineResult<uint64_t> u64_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", n));
    return static_cast<uint64_t>(n);
  }
  return invalid_type(v, "u64");
}

EngineResult<int64_t> i64_of(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

EngineResult<std::optional<std::string>> optional_text_of(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(FENNDB_TRY(text_of(*v)));
}

// The required field `name` (at `index` in the array form), read by `reader`.
template <class Reader>
auto field(const Fields& f, size_t index, const char* name, Reader reader)
    -> decltype(reader(std::declval<const Json&>())) {
  const Json* v = FENNDB_TRY(f.required(index, name));
  return reader(*v);
}

EngineResult<ConflictVersionInfo> version_from_json(const Json& v) {
  const Fields f = FENNDB_TRY(Fields::of(v, "ConflictVersionInfo", 5));
  ConflictVersionInfo out;
  out.hash = FENNDB_TRY(field(f, 0, "hash", text_of));
  out.virtual_time = FENNDB_TRY(field(f, 1, "virtual_time", u64_of));
  out.node_id = FENNDB_TRY(field(f, 2, "node_id", u64_of));
  out.size = FENNDB_TRY(field(f, 3, "size", u64_of));
  out.content_type = FENNDB_TRY(optional_text_of(f.optional(4, "content_type")));
  return out;
}

nlohmann::ordered_json version_to_json(const ConflictVersionInfo& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hash"] = v.hash;
  out["virtual_time"] = v.virtual_time;
  out["node_id"] = v.node_id;
  out["size"] = v.size;
  out["content_type"] = v.content_type ? nlohmann::ordered_json(*v.content_type) : nullptr;
  return out;
}

}  // namespace

EngineResult<ConflictRecord> conflict_record_from_json(const Json& value) {
  const Fields f = FENNDB_TRY(Fields::of(value, "ConflictRecord", 6));
  ConflictRecord out;
  out.path = FENNDB_TRY(field(f, 0, "path", text_of));
  out.conflict_type = FENNDB_TRY(field(f, 1, "conflict_type", text_of));
  out.auto_winner = FENNDB_TRY(field(f, 2, "auto_winner", text_of));
  out.created_at = FENNDB_TRY(field(f, 3, "created_at", i64_of));
  out.winner = FENNDB_TRY(field(f, 4, "winner", version_from_json));
  out.loser = FENNDB_TRY(field(f, 5, "loser", version_from_json));
  return out;
}

nlohmann::ordered_json conflict_record_to_json(const ConflictRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = record.path;
  out["conflict_type"] = record.conflict_type;
  out["auto_winner"] = record.auto_winner;
  out["created_at"] = record.created_at;
  out["winner"] = version_to_json(record.winner);
  out["loser"] = version_to_json(record.loser);
  return out;
}

}  // namespace fenndb::engine
