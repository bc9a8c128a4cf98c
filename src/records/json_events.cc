// JSON text to events, as RFC 8259 defines the text:
//
//   text   = ws value ws
//   value  = object / array / string / number / "true" / "false" / "null"
//   object = "{" ws [ string ws ":" ws value *( ws "," ws string ws ":" ws value ) ] ws "}"
//   array  = "[" ws [ value *( ws "," ws value ) ] ws "]"
//
// Strings must be well-formed UTF-8 with their escapes; a number that does
// not fit a 64-bit integer is read as a double, and one beyond the doubles is
// refused. The tokens come from nlohmann-json's SAX parser; a counting input
// iterator tells how far into the text each token reached.
#include "records/json_events.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "records/number_format.h"

namespace fenndb::records {
namespace {

// An input iterator over the text that records how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // `reached` is a place shared by every copy of the iterator, so progress is recorded whichever
  // copy the parser advances. A default-constructed iterator has no such place and must be
  // assigned before it is incremented.
  CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *reached_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** reached_ = nullptr;
};

// Tests membership in the number alphabet, not whether a number is well formed. number() uses it
// to tell whether the last character read belongs to the token.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The handler the SAX parser calls for each token. Callbacks append one event each and return true
// to go on or false to stop the parse. `stack_`, `after_key_` and `top_done_` follow the structure
// alongside, because classify() needs to know where in the text a fault occurred.
class EventCollector {
 public:
  EventCollector(std::string_view text, std::vector<JsonEvent>* out)
      : text_(text), out_(out), reached_(text.data()) {}

  // Hands out the address of a member, so the collector must stay in place while iterators built
  // from it are in use.
  const char** reached() { return &reached_; }

  bool null() { return scalar(event(JsonEventType::kNull)); }
  bool boolean(bool v) {
    JsonEvent e = event(JsonEventType::kBool);
    e.bool_value = v;
    return scalar(std::move(e));
  }
  bool number_integer(int64_t v) {
    JsonEvent e;
    // Keeps the rule that kInt is strictly negative: the token -0 arrives here as 0 and becomes a
    // kUint. Readers depend on this when they treat a kInt as below zero without looking at its
    // value.
    if (v >= 0) {
      e.type = JsonEventType::kUint;
      e.uint_value = static_cast<uint64_t>(v);
    } else {
      e.type = JsonEventType::kInt;
      e.int_value = v;
    }
    return number(std::move(e));
  }
  bool number_unsigned(uint64_t v) {
    JsonEvent e = event(JsonEventType::kUint);
    e.uint_value = v;
    return number(std::move(e));
  }
  bool number_float(double v, const std::string& token) {
    JsonEvent e = event(JsonEventType::kFloat);
    e.float_value = v;
    // The token is kept beside the double because the double alone cannot show how the number was
    // written. 18446744073709551616 arrives here, and its digits let the integer readers report a
    // range fault instead of a type fault.
    e.text = token;
    return number(std::move(e));
  }
  bool string(std::string& s) {
    JsonEvent e = event(JsonEventType::kString);
    // The SAX interface lets the handler move the string out, which saves a copy.
    e.text = std::move(s);
    return scalar(std::move(e));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by a JSON text
  bool start_object(size_t) { return open(JsonEventType::kBeginObject, false); }
  bool end_object() { return close(JsonEventType::kEndObject); }
  bool start_array(size_t) { return open(JsonEventType::kBeginArray, true); }
  bool end_array() { return close(JsonEventType::kEndArray); }
  bool key(std::string& k) {
    // Stays set until the value starts or ends. The key itself is not counted as a member;
    // value_done() counts the pair once its value is complete.
    after_key_ = true;
    JsonEvent e = event(JsonEventType::kKey);
    e.text = std::move(k);
    push(std::move(e));
    return true;
  }

  bool parse_error(size_t position, const std::string& last_token,
                   const nlohmann::json::exception& ex) {
    JsonEvent e;
    e.type = JsonEventType::kError;
    // The lexer also counts its attempt to read past the end, so for `[1` the position can be 3 in
    // a text of 2 bytes. The clamp keeps the offset inside the text.
    e.offset = std::min(position, text_.size());
    classify(last_token, ex, &e);
    out_->push_back(std::move(e));
    return false;
  }

 private:
  struct Open {
    bool is_array;
    // Values completed so far; a container still being read is not yet counted in its parent.
    size_t members;
  };

  static JsonEvent event(JsonEventType type) {
    JsonEvent e;
    e.type = type;
    return e;
  }

  size_t reached_offset() const { return static_cast<size_t>(reached_ - text_.data()); }

  void push(JsonEvent e) {
    // An offset already set by number() is kept; other events get the current read position.
    if (e.offset == JsonEvent::kNoOffset) e.offset = reached_offset();
    out_->push_back(std::move(e));
  }

  // Runs once per complete value, scalar or container. With no container open, that value was the
  // whole document, and a later fault can only be about what follows it.
  void value_done() {
    after_key_ = false;
    if (stack_.empty()) {
      top_done_ = true;
    } else {
      ++stack_.back().members;
    }
  }

  bool scalar(JsonEvent e) {
    push(std::move(e));
    value_done();
    return true;
  }

  // The lexer reads one character past a number before it gives the number
  // back; that character is not part of the token.
  bool number(JsonEvent e) {
    size_t off = reached_offset();
    // In `[12,3]` the lexer has consumed 4 bytes when it reports 12; byte 3 is a comma, so the
    // offset becomes 3. In the text `12` the last byte read is a digit and the offset stays 2.
    if (off > 0 && !is_number_char(text_[off - 1])) --off;
    e.offset = off;
    return scalar(std::move(e));
  }

  bool open(JsonEventType type, bool is_array) {
    after_key_ = false;
    // Checked before the bracket is recorded: with 127 containers open, the next one yields the
    // error event instead of a begin event. Returning false ends the parse without a call to
    // parse_error().
    if (stack_.size() + 1 > kMaxJsonDepth) {
      JsonEvent e;
      e.type = JsonEventType::kError;
      e.text = "recursion limit exceeded";
      push(std::move(e));
      return false;
    }
    push(event(type));
    stack_.push_back({is_array, 0});
    return true;
  }

  bool close(JsonEventType type) {
    // Popped before value_done(), so that the finished container is counted in its parent, or
    // marks the document complete if it has none.
    stack_.pop_back();
    push(event(type));
    value_done();
    return true;
  }

  // Turns the parser's exception into the message and category of the fault.
  void classify(const std::string& last_token, const nlohmann::json::exception& ex, JsonEvent* e) {
    // The checks below run from the most specific cause to the most general, and several rest on
    // the wording of the library's messages. A change in that wording would send a fault to the
    // fallback at the end.
    const std::string what = ex.what();
    e->error_category = ReadError::Category::kSyntax;
    // The library's id for a number beyond the range of double, such as 1e999. It is tested first
    // so that the cause is named even where another check would match too.
    if (ex.id == 406) {
      e->text = "number out of range";
      return;
    }
    // Must precede the end-of-input checks: in `1 "a` the open quote comes after a complete value,
    // so the text has trailing characters rather than an unfinished string.
    if (top_done_) {
      e->text = "trailing characters";
      return;
    }
    if (what.find("unexpected end of input") != std::string::npos ||
        what.find("missing closing quote") != std::string::npos) {
      e->error_category = ReadError::Category::kEof;
      // Where the text stops decides the message: `{"a":` lacks a value, `[1` is an unfinished
      // list and `{"a"` an unfinished object. A cut inside a string is named as such at any depth.
      if (what.find("missing closing quote") != std::string::npos) {
        e->text = "EOF while parsing a string";
      } else if (what.find("while parsing value") != std::string::npos || stack_.empty()) {
        e->text = "EOF while parsing a value";
      } else if (stack_.back().is_array) {
        e->text = "EOF while parsing a list";
      } else {
        e->text = "EOF while parsing an object";
      }
      return;
    }
    // A closing bracket where a key or a value must follow means a comma
    // stood before it (a mismatched bracket is reported differently).
    if (!stack_.empty() && stack_.back().members > 0 && !after_key_) {
      // `[1,]` has one finished member and fails at `]` while a value is expected, so it is a
      // trailing comma. `[1}` fails the bracket test and `[,]` has no member yet; both fall
      // through to the parser's own description.
      const bool in_array = stack_.back().is_array;
      const char last = last_token.empty() ? '\0' : last_token.back();
      if ((in_array && last == ']' && what.find("while parsing value") != std::string::npos) ||
          (!in_array && last == '}' &&
           what.find("while parsing object key") != std::string::npos)) {
        e->text = "trailing comma";
        return;
      }
    }
    if (what.find("ill-formed UTF-8") != std::string::npos) {
      e->text = "invalid unicode code point";
      return;
    }
    // Keep the parser's own description, without its "[json.exception...]
    // parse error at line L, column C: " prefix: the position is ours.
    const size_t column = what.find("column ");
    // The search starts at "column " so that an earlier colon in the prefix is not taken for its
    // end. If the prefix is not found, the whole message is kept.
    const size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
    e->text = colon == std::string::npos ? what : what.substr(colon + 2);
    // "last read" quotes the lexer's buffer, which may span earlier tokens.
    const size_t last_read = e->text.find("; last read:");
    // Erases to the end of the message, so a list of expected tokens after the quoted text goes
    // too.
    if (last_read != std::string::npos) e->text.erase(last_read);
  }

  std::string_view text_;
  std::vector<JsonEvent>* out_;
  // Written through the pointer from reached() as the parser reads; reached_offset() turns it into
  // a byte count.
  const char* reached_;
  std::vector<Open> stack_;
  bool after_key_ = false;
  bool top_done_ = false;
};

// Leaves the offset unset, so the resulting ReadError has no position.
JsonEvent error_event(std::string message) {
  JsonEvent e;
  e.type = JsonEventType::kError;
  e.text = std::move(message);
  return e;
}

}  // namespace

JsonEvents JsonEvents::scan(std::string_view text) {
  JsonEvents ev;
  ev.text_ = text;
  ev.from_text_ = true;
  // About one token per dozen bytes in typical bodies; saves most regrowth.
  ev.events_.reserve(text.size() / 16 + 8);
  // The collector writes straight into `ev.events_`, so whatever was recorded before a fault or an
  // exception stays in the result.
  EventCollector collector(text, &ev.events_);
  try {
    CountingIterator first(text.data(), collector.reached());
    CountingIterator last(text.data() + text.size(), collector.reached());
    (void)nlohmann::json::sax_parse(first, last, &collector);
  } catch (const std::exception& ex) {
    // The SAX parser reports faults through parse_error; only resource
    // exhaustion ends up here.
    ev.events_.push_back(error_event(std::string("JSON reader failed: ") + ex.what()));
  }
  return ev;
}

// Walks the value with an explicit stack, so deep nesting uses heap instead of call stack; the
// depth limit of scan() is not applied. A non-null `v` is a value to emit, a null one means
// continue with the innermost container. {"a":[1]} gives begin object, key a, begin array, 1, end
// array, end object.
JsonEvents JsonEvents::walk(const JsonValue& root) {
  JsonEvents ev;
  struct Frame {
    const JsonValue* container;
    JsonValue::const_iterator it;
  };
  std::vector<Frame> stack;
  auto& out = ev.events_;
  const JsonValue* v = &root;
  while (true) {
    if (v) {
      JsonEvent e;
      switch (v->type()) {
        case JsonValue::value_t::object:
          e.type = JsonEventType::kBeginObject;
          stack.push_back({v, v->cbegin()});
          break;
        case JsonValue::value_t::array:
          e.type = JsonEventType::kBeginArray;
          stack.push_back({v, v->cbegin()});
          break;
        case JsonValue::value_t::string:
          e.type = JsonEventType::kString;
          e.text = v->get_ref<const std::string&>();
          break;
        case JsonValue::value_t::boolean:
          e.type = JsonEventType::kBool;
          e.bool_value = v->get<bool>();
          break;
        case JsonValue::value_t::number_integer: {
          const int64_t i = v->get<int64_t>();
          // A value built in code may hold a non-negative number as signed; it is mapped to kUint,
          // the same form scan() gives.
          if (i >= 0) {
            e.type = JsonEventType::kUint;
            e.uint_value = static_cast<uint64_t>(i);
          } else {
            e.type = JsonEventType::kInt;
            e.int_value = i;
          }
          break;
        }
        case JsonValue::value_t::number_unsigned:
          e.type = JsonEventType::kUint;
          e.uint_value = v->get<uint64_t>();
          break;
        case JsonValue::value_t::number_float:
          e.type = JsonEventType::kFloat;
          e.float_value = v->get<double>();
          // Infinities get the text "NaN" as well, while `float_value` keeps the actual value.
          e.text = std::isfinite(e.float_value) ? format_double(e.float_value) : "NaN";
          break;
        // Besides null, this takes the library's binary and discarded values, which have no event
        // of their own.
        default:
          e.type = JsonEventType::kNull;
          break;
      }
      out.push_back(std::move(e));
      v = nullptr;
    }
    if (stack.empty()) return ev;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      JsonEvent e;
      e.type = top.container->is_object() ? JsonEventType::kEndObject : JsonEventType::kEndArray;
      out.push_back(std::move(e));
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) {
      JsonEvent k;
      k.type = JsonEventType::kKey;
      k.text = top.it.key();
      out.push_back(std::move(k));
    }
    v = &*top.it;
    // Advanced before the child is handled: pushing the child's frame may reallocate `stack` and
    // invalidate `top`. When the child is done, the walk resumes at its next sibling.
    ++top.it;
  }
}

// Counts newlines from the start of the text on each call, so the cost grows with the offset. The
// column counts bytes since the last newline: offset 5 in a text starting with `{`, a newline, two
// spaces and `1` gives column 3.
std::optional<TextPosition> JsonEvents::position_of(size_t offset) const {
  if (!from_text_ || offset == JsonEvent::kNoOffset) return std::nullopt;
  offset = std::min(offset, text_.size());
  TextPosition p;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

Result<const JsonEvent*, ReadError> JsonCursor::next() {
  // On an error this returns before `pos_` moves, so an error event is never consumed and later
  // calls report it again. The returned pointer refers into the events object and stays valid
  // after further calls.
  const JsonEvent* e = FENNDB_TRY(peek());
  ++pos_;
  last_offset_ = e->offset;
  return e;
}

Result<const JsonEvent*, ReadError> JsonCursor::peek() {
  const auto& ev = events_.events();
  if (pos_ >= ev.size()) {
    return error(ReadError::Category::kEof, "EOF while parsing a value");
  }
  const JsonEvent& e = ev[pos_];
  if (e.type == JsonEventType::kError) return event_error(e);
  return &e;
}

Result<void, ReadError> JsonCursor::finish() {
  const auto& ev = events_.events();
  if (pos_ >= ev.size()) return {};
  if (ev[pos_].type == JsonEventType::kError) return event_error(ev[pos_]);
  return error(ReadError::Category::kSyntax, "trailing characters");
}

ReadError JsonCursor::error(ReadError::Category category, std::string message) const {
  ReadError err;
  err.category = category;
  err.path = path_.to_string();
  err.message = std::move(message);
  // Before the first event is consumed there is no last offset, and the error carries no position.
  err.position = events_.position_of(last_offset_);
  return err;
}

ReadError JsonCursor::event_error(const JsonEvent& e) const {
  ReadError err;
  err.category = e.error_category;
  err.path = path_.to_string();
  err.message = e.text;
  err.position = events_.position_of(e.offset);
  return err;
}

std::string describe_event(const JsonEvent& e) {
  switch (e.type) {
    case JsonEventType::kNull:
      return "null";
    case JsonEventType::kBool:
      return describe_bool(e.bool_value);
    case JsonEventType::kInt:
      return describe_integer(std::to_string(e.int_value));
    case JsonEventType::kUint:
      return describe_integer(std::to_string(e.uint_value));
    case JsonEventType::kFloat:
      return describe_float(e.text);
    case JsonEventType::kString:
      return describe_string(e.text);
    case JsonEventType::kBeginObject:
      return "map";
    case JsonEventType::kBeginArray:
      return "sequence";
    // Keys, end events and error events, which are not values in themselves.
    default:
      return "unexpected token";
  }
}

}  // namespace fenndb::records
