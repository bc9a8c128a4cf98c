// The kinds of the JSON record reader that need no template.
#include "records/json_form.h"

#include <algorithm>
#include <vector>

namespace fenndb::records::json_detail {
namespace {

using T = JsonEventType;

// `e` must be the event just consumed, because data_error() takes its position from the last one
// consumed.
Status wrong_type(JsonCursor& c, const JsonEvent& e, std::string_view expected) {
  return c.data_error(invalid_type(describe_event(e), expected));
}

}  // namespace

// The event is consumed even when its type does not match.
Status expect(JsonCursor& c, JsonEventType type, std::string_view expected) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  if (e->type != type) return wrong_type(c, *e, expected);
  return {};
}

Status read_string(JsonCursor& c, std::string& out) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  if (e->type != T::kString) return wrong_type(c, *e, "a string");
  out = e->text;
  return {};
}

Status read_bool(JsonCursor& c, bool& out) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  if (e->type != T::kBool) return wrong_type(c, *e, "a boolean");
  out = e->bool_value;
  return {};
}

// A number token with no fraction and no exponent: an integer that did not
// fit 64 bits and was read as a double.
bool is_integer_token(std::string_view t) {
  // "-12" passes; "1e3", "2.5" and a lone "-" do not.
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// An integer beyond 64 bits is out of range, not of another type.
Status wrong_integer(JsonCursor& c, const JsonEvent& e, std::string_view name) {
  // 18446744073709551616 is reported as an invalid value for `name`, whereas 2.5 is reported as an
  // invalid type.
  if (e.type == T::kFloat && is_integer_token(e.text)) {
    return c.data_error(invalid_value(describe_integer(e.text), name));
  }
  return wrong_type(c, e, name);
}

Status read_unsigned(JsonCursor& c, uint64_t max, std::string_view name, uint64_t& out) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  switch (e->type) {
    case T::kUint:
      // With a `max` of 255, 255 is accepted and 256 is refused; `out` is written only on success.
      if (e->uint_value > max) return c.data_error(invalid_value(describe_event(*e), name));
      out = e->uint_value;
      return {};
    // A kInt is negative by construction, so it is out of range whatever its value.
    case T::kInt:
      return c.data_error(invalid_value(describe_event(*e), name));
    default:
      return wrong_integer(c, *e, name);
  }
}

Status read_signed(JsonCursor& c, int64_t min, int64_t max, std::string_view name, int64_t& out) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  switch (e->type) {
    case T::kUint:
      // Each branch checks one bound only: a kUint cannot lie below `min` and a kInt cannot lie
      // above `max`. This holds as long as `min` is at most zero and `max` is not negative; a
      // negative `max` would turn into a huge unsigned bound.
      if (e->uint_value > static_cast<uint64_t>(max)) {
        return c.data_error(invalid_value(describe_event(*e), name));
      }
      out = static_cast<int64_t>(e->uint_value);
      return {};
    case T::kInt:
      if (e->int_value < min) return c.data_error(invalid_value(describe_event(*e), name));
      out = e->int_value;
      return {};
    default:
      return wrong_integer(c, *e, name);
  }
}

Status read_double(JsonCursor& c, double& out) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  switch (e->type) {
    case T::kUint:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(e->uint_value);
      return {};
    case T::kInt:
      out = static_cast<double>(e->int_value);
      return {};
    case T::kFloat:
      out = e->float_value;
      return {};
    default:
      return wrong_type(c, *e, "f64");
  }
}

Status read_timestamp(JsonCursor& c, Timestamp& out) {
  const JsonEvent* e = FENNDB_TRY(c.next());
  if (e->type != T::kString) {
    return wrong_type(c, *e, "an RFC 3339 formatted date and time string");
  }
  auto t = parse_rfc3339(e->text);
  // A string that is no valid timestamp fails with the parser's own message, placed at this value.
  if (!t) return c.data_error(t.error());
  out = *t;
  return {};
}

Status read_variant(JsonCursor& c, std::span<const std::string_view> texts, size_t& index) {
  // Compares exactly, case included, and stores the position in `texts`. In the object form
  // `index` is set before the rest is checked, so it may have changed even when the read fails.
  auto match = [&](const std::string& text) -> Status {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) {
        index = i;
        return {};
      }
    }
    return c.data_error(unknown_variant(text, texts));
  };
  const JsonEvent* e = FENNDB_TRY(c.next());
  if (e->type == T::kString) return match(e->text);
  if (e->type == T::kBeginObject) {
    // {"variant": null}
    const JsonEvent* k = FENNDB_TRY(c.next());
    // An empty object ends up here, since its next event is the end and not a key.
    if (k->type != T::kKey) return c.data_error(invalid_value("map", "map with a single key"));
    FENNDB_TRY(match(k->text));
    const JsonEvent* v = FENNDB_TRY(c.next());
    if (v->type != T::kNull) return wrong_type(c, *v, "unit variant");
    const JsonEvent* end = FENNDB_TRY(c.next());
    // A second key in the object is refused here.
    if (end->type != T::kEndObject) {
      return c.data_error(invalid_value("map", "map with a single key"));
    }
    return {};
  }
  if (c.from_text()) return c.error(ReadError::Category::kSyntax, "expected value");
  return wrong_type(c, *e, "string or map");
}

// The cursor must stand at the start of a value, as an end event would make `depth` wrap. A scalar
// ends the loop after one round; for {"a":[1]} the depth runs 1, 1, 2, 2, 1, 0.
Status skip_value(JsonCursor& c) {
  size_t depth = 0;
  do {
    const JsonEvent* e = FENNDB_TRY(c.next());
    switch (e->type) {
      case T::kBeginObject:
      case T::kBeginArray:
        ++depth;
        break;
      case T::kEndObject:
      case T::kEndArray:
        --depth;
        break;
      default:
        break;  // scalars and keys
    }
  } while (depth > 0);
  return {};
}

// Called once `fields` elements of an array have been read, to require that the array ends there.
Status finish_positional(JsonCursor& c, size_t fields) {
  const JsonEvent* e = FENNDB_TRY(c.peek());
  if (e->type == T::kEndArray) {
    FENNDB_TRY(c.next());
    return {};
  }
  if (c.from_text()) return c.error(ReadError::Category::kSyntax, "trailing characters");
  // For a walked value the surplus elements are counted for the message: with 2 fields and an
  // array of 4, the reported length is 4.
  size_t length = fields;
  while (true) {
    e = FENNDB_TRY(c.peek());
    if (e->type == T::kEndArray) break;
    FENNDB_TRY(skip_value(c));
    ++length;
  }
  FENNDB_TRY(c.next());
  return c.data_error(invalid_length(length, "fewer elements in array"));
}

// Builds the value in place, so `out` may be partly filled when an error comes back. The pointers
// in `stack` stay valid because a parent gains no new element while one of its children is open.
Status read_json_value(JsonCursor& c, JsonValue& out) {
  // Iterative: the events are already limited in depth, but the builder
  // should not lean on that for its stack.
  std::vector<JsonValue*> stack;
  // One key is enough for all levels: the event after a key is its value, which takes its slot
  // before a nested key can overwrite this.
  std::string key;
  JsonValue* slot = &out;
  do {
    const JsonEvent* e = FENNDB_TRY(c.next());
    if (e->type == T::kKey) {
      key = e->text;
      // Jumps to the loop condition, which holds because a key occurs only inside an open object.
      continue;
    }
    if (e->type == T::kEndObject || e->type == T::kEndArray) {
      stack.pop_back();
      // Closing the outermost container empties the stack, and the condition then ends the loop.
      continue;
    }
    if (!stack.empty()) {
      JsonValue& parent = *stack.back();
      if (parent.is_object()) {
        slot = &parent[key];  // a key given twice: the later value wins
      } else {
        parent.push_back(nullptr);
        slot = &parent.back();
      }
    }
    switch (e->type) {
      case T::kNull:
        *slot = nullptr;
        break;
      case T::kBool:
        *slot = e->bool_value;
        break;
      case T::kInt:
        *slot = e->int_value;
        break;
      case T::kUint:
        *slot = e->uint_value;
        break;
      case T::kFloat:
        *slot = e->float_value;
        break;
      case T::kString:
        *slot = e->text;
        break;
      case T::kBeginObject:
        *slot = JsonValue::object();
        // Pushed after the slot has become an object, since the next round asks the parent for its
        // type.
        stack.push_back(slot);
        break;
      case T::kBeginArray:
        *slot = JsonValue::array();
        stack.push_back(slot);
        break;
      default:
        break;
    }
  } while (!stack.empty());
  return {};
}

}  // namespace fenndb::records::json_detail
