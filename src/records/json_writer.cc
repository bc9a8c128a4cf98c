/*
 * Turns a sequence of calls into JSON text appended to a borrowed string. Value calls pass through
 * before_value, while key places its own separator; both decide on commas and line breaks from one
 * flag per open container and a flag for a key whose value is still due. Calls must nest: key and
 * the end calls read the innermost container's flag, so one has to be open.
 */
#include "records/json_writer.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "records/number_format.h"
#include "records/utf8.h"

namespace fenndb::records {

void append_json_string(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
    // ASCII.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            *out += buf;
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      *out += "\xEF\xBF\xBD";
      // Only one byte is given up, so a well-formed character right after a broken one is kept.
      ++i;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

void JsonWriter::newline_indent() {
  out_->push_back('\n');
  out_->append(has_items_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // key has already written the comma and indentation, so the value follows on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // the outermost value
  if (has_items_.back()) out_->push_back(',');
  if (pretty_) newline_indent();
  has_items_.back() = true;
}

void JsonWriter::key(std::string_view k) {
  if (has_items_.back()) out_->push_back(',');
  if (pretty_) newline_indent();
  has_items_.back() = true;
  append_json_string(out_, k);
  *out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_->push_back('{');
  // Pushed after before_value, which must mark this container as an item of its parent, not of
  // itself.
  has_items_.push_back(false);
}

void JsonWriter::begin_array() {
  before_value();
  out_->push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::close(char c) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  // The flag is popped first, so the closing bracket is indented like the line that opened the
  // container; an empty one stays on one line.
  if (pretty_ && had_items) newline_indent();
  out_->push_back(c);
}

void JsonWriter::end_object() { close('}'); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::boolean(bool b) {
  before_value();
  *out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  *out_ += "null";
}

void JsonWriter::u64(uint64_t v) {
  before_value();
  *out_ += std::to_string(v);
}

void JsonWriter::i64(int64_t v) {
  before_value();
  *out_ += std::to_string(v);
}

void JsonWriter::f64(double v) {
  // The check also keeps the precondition of format_double, which takes finite values only.
  before_value();
  *out_ += std::isfinite(v) ? format_double(v) : "null";
}

void JsonWriter::json(const JsonValue& root) {
  // Iterative, so that no nesting depth can exhaust the stack.
  struct Frame {
    const JsonValue* container;
    JsonValue::const_iterator it;
  };
  std::vector<Frame> stack;
  // `v` is the value to write next, or null when the innermost container must move on. For
  // {"a":[1]} the object is opened, then key a and the array, then 1; after that both frames are
  // found at their end and closed in turn.
  const JsonValue* v = &root;
  while (true) {
    if (v) {
      switch (v->type()) {
        case JsonValue::value_t::object:
          begin_object();
          stack.push_back({v, v->cbegin()});
          break;
        case JsonValue::value_t::array:
          begin_array();
          stack.push_back({v, v->cbegin()});
          break;
        case JsonValue::value_t::string:
          string(v->get_ref<const std::string&>());
          break;
        case JsonValue::value_t::boolean:
          boolean(v->get<bool>());
          break;
        case JsonValue::value_t::number_integer:
          i64(v->get<int64_t>());
          break;
        case JsonValue::value_t::number_unsigned:
          u64(v->get<uint64_t>());
          break;
        case JsonValue::value_t::number_float:
          f64(v->get<double>());
          break;
        default:
          null();
          break;  // null, discarded, binary
      }
      v = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      if (top.container->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) key(top.it.key());
    v = &*top.it;
    // Advanced before the child is written, because opening a child pushes a frame and may move
    // the stack, leaving `top` dangling; `v` points into the JSON tree and stays valid.
    ++top.it;
  }
}

std::string write_json_value(const JsonValue& v, JsonStyle style) {
  std::string out;
  JsonWriter w(&out, style);
  w.json(v);
  return out;
}

}  // namespace fenndb::records
