// YAML text to events (libyaml's parser), one document of YAML 1.1/1.2 block
// or flow style. Anchors are recorded as event ranges when their node ends;
// an alias stores the range it replays. Scalar grammars used by the reader:
//
//   null word  = "~" / "null" / "Null" / "NULL"
//   boolean    = "true" / "True" / "TRUE" / "false" / "False" / "FALSE"
//   integer    = ["+" / "-"] ( "0" / %x31-39 *DIGIT / "0x" 1*HEXDIG
//                             / "0o" 1*%x30-37 / "0b" 1*BIT )
//   number     = integer / ["+" / "-"] ( 1*DIGIT ["." *DIGIT] / "." 1*DIGIT )
//                [("e" / "E") ["+" / "-"] 1*DIGIT]
//              / ["+" / "-"] (".inf" / ".Inf" / ".INF") / ".nan" / ".NaN" / ".NAN"
#include "records/yaml_events.h"

#include <yaml.h>

#include <map>
#include <memory>

namespace fenndb::records {
namespace {

constexpr char kSecondDocument[] =
    "deserializing from YAML containing more than one document is not supported";

ReadError syntax_error(std::string message, TextPosition where) {
  ReadError e;
  e.category = ReadError::Category::kSyntax;
  e.message = std::move(message);
  e.position = where;
  return e;
}

// libyaml counts lines and columns from zero; reported positions start at one.
TextPosition position_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// Absent and empty text look alike in the result, which is why the loader records has_tag
// separately.
std::string text_of(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

ReadError parser_error(const yaml_parser_t& p) {
  std::string problem = p.problem ? p.problem : "malformed YAML";
  // Reader errors concern the raw bytes and come with a byte offset instead of a mark, so the
  // offset goes into the message and the position is cleared.
  if (p.error == YAML_READER_ERROR) {
    ReadError e = syntax_error(problem + " at byte " + std::to_string(p.problem_offset), {});
    e.position.reset();
    return e;
  }
  if (p.error == YAML_MEMORY_ERROR) problem = "YAML reader ran out of memory";
  return syntax_error(problem, position_of(p.problem_mark));
}

// yaml_parser_delete frees what the parser holds but not the struct itself, which came from new.
struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

// Frees the event's memory on every way out of a loop pass, including continue and the error
// returns. Text must therefore be copied out of the event before the pass ends.
struct EventGuard {
  yaml_event_t ev{};
  ~EventGuard() { yaml_event_delete(&ev); }
};

// A collection whose end has not been read yet: the index of its start event and its anchor, empty
// if it has none.
struct OpenNode {
  size_t start;
  std::string anchor;
};

}  // namespace

Result<YamlDocument, ReadError> YamlDocument::load(std::string_view text) {
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    // Initialization failed, so there is nothing for yaml_parser_delete to free; release()
    // bypasses the deleter and only the struct is deleted.
    delete parser.release();
    return syntax_error("YAML reader could not start", {});
  }
  // libyaml keeps a pointer to the text rather than a copy, so the text must stay alive until
  // parsing ends, which is within this call.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());

  YamlDocument doc;
  // Maps an anchor to its half-open event range. Defining the name again overwrites the entry, so
  // later aliases get the newest node.
  std::map<std::string, std::pair<size_t, size_t>> anchors;
  std::vector<OpenNode> open;
  int documents = 0;
  bool done = false;
  while (!done) {
    EventGuard g;
    if (!yaml_parser_parse(parser.get(), &g.ev)) return parser_error(*parser);
    const TextPosition where = position_of(g.ev.start_mark);
    YamlEvent e;
    e.position = where;
    std::string anchor;
    switch (g.ev.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        continue;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return syntax_error(kSecondDocument, where);
        continue;
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        continue;
      case YAML_ALIAS_EVENT: {
        const std::string name = text_of(g.ev.data.alias.anchor);
        auto it = anchors.find(name);
        // An anchor is entered only when its node ends, so a node cannot alias itself. Each stored
        // range lies wholly before its alias, and replay cannot go in circles.
        if (it == anchors.end()) return syntax_error("unknown anchor", where);
        e.type = YamlEventType::kAlias;
        e.alias_begin = it->second.first;
        e.alias_end = it->second.second;
        // Storing the range instead of copying its events keeps the list in step with the text,
        // even when aliases nest.
        doc.events_.push_back(std::move(e));
        continue;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = g.ev.data.scalar;
        e.type = YamlEventType::kScalar;
        e.style = style_of(s.style);
        e.has_tag = s.tag != nullptr;
        e.tag = text_of(s.tag);
        // The explicit length keeps NUL characters that an escape may have put in the value.
        e.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        anchor = text_of(s.anchor);
        // Taken before the push, so it is the scalar's own index; its range is that one event.
        const size_t index = doc.events_.size();
        doc.events_.push_back(std::move(e));
        if (!anchor.empty()) anchors[anchor] = {index, index + 1};
        continue;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = g.ev.type == YAML_SEQUENCE_START_EVENT;
        // Counts open collections only: the 127th level is accepted and the 128th refused. Scalars
        // add no level.
        if (open.size() + 1 > kMaxYamlDepth) return syntax_error("recursion limit exceeded", where);
        e.type = seq ? YamlEventType::kSequenceStart : YamlEventType::kMappingStart;
        const yaml_char_t* tag = seq ? g.ev.data.sequence_start.tag : g.ev.data.mapping_start.tag;
        e.has_tag = tag != nullptr;
        e.tag = text_of(tag);
        open.push_back({doc.events_.size(), text_of(seq ? g.ev.data.sequence_start.anchor
                                                        : g.ev.data.mapping_start.anchor)});
        doc.events_.push_back(std::move(e));
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        e.type = g.ev.type == YAML_SEQUENCE_END_EVENT ? YamlEventType::kSequenceEnd
                                                      : YamlEventType::kMappingEnd;
        doc.events_.push_back(std::move(e));
        // libyaml pairs every end with a start, so `open` is not empty here.
        OpenNode node = std::move(open.back());
        open.pop_back();
        // The range includes both the start and end events: a two-item sequence starting at index
        // 3 ends at index 6 and is stored as {3, 7}.
        if (!node.anchor.empty()) anchors[node.anchor] = {node.start, doc.events_.size()};
        continue;
      }
    }
  }
  // Also ensures that the event list is never empty, which YamlCursor::peek relies on when it
  // takes the last event's position.
  if (doc.events_.empty()) {
    YamlEvent empty;  // no document at all: the root is an empty value
    empty.position = {1, 1};
    doc.events_.push_back(std::move(empty));
  }
  return doc;
}

// The fixed allowance lets small documents reuse anchors freely: 50 events permit 500 + 10000
// replayed ones. The first frame spans the whole document; each alias entered adds another.
YamlCursor::YamlCursor(const YamlDocument& doc)
    : events_(doc.events()), replay_limit_(10 * doc.events().size() + 10'000) {
  frames_.push_back({0, events_.size()});
}

// Brings the top frame to an event that is not an alias, dropping finished frames and entering
// aliases on the way. No frames remain once the document is used up.
Result<void, ReadError> YamlCursor::settle() {
  while (true) {
    while (!frames_.empty() && frames_.back().pos == frames_.back().end) frames_.pop_back();
    if (frames_.empty()) return {};
    const YamlEvent& e = events_[frames_.back().pos];
    if (e.type != YamlEventType::kAlias) return {};
    // Moves the outer frame past the alias before entering it, so that reading resumes after it
    // once the inner frame is dropped. `e` refers to the event list, so pushing a frame does not
    // invalidate it.
    ++frames_.back().pos;
    // The total never goes down, and an alias inside a replayed range counts again each time it is
    // reached. This stops nested aliases from multiplying without bound.
    replayed_ += e.alias_end - e.alias_begin;
    if (replayed_ > replay_limit_) return error_at(e, "repetition limit exceeded");
    frames_.push_back({e.alias_begin, e.alias_end});
  }
}

Result<const YamlEvent*, ReadError> YamlCursor::peek() {
  FENNDB_TRY(settle());
  if (frames_.empty()) {
    ReadError e = syntax_error("unexpected end of the document", events_.back().position);
    e.path = path_.to_string();
    return e;
  }
  return &events_[frames_.back().pos];
}

// peek has settled the cursor, so the top frame stands on a real event and can be advanced. The
// returned pointer refers to the document's list and stays valid after further calls.
Result<const YamlEvent*, ReadError> YamlCursor::next() {
  const YamlEvent* e = FENNDB_TRY(peek());
  ++frames_.back().pos;
  return e;
}

ReadError YamlCursor::error_at(const YamlEvent& at, std::string message) const {
  ReadError e;
  e.category = ReadError::Category::kData;
  e.path = path_.to_string();
  e.message = std::move(message);
  // For a replayed event this is where the anchored node was written, while the path tells where
  // the reader is.
  e.position = at.position;
  return e;
}

bool is_yaml_null_word(std::string_view s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// `*out` is left unchanged when the text is no boolean.
bool parse_yaml_bool(std::string_view s, bool* out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    *out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *out = false;
    return true;
  }
  return false;
}

std::optional<YamlInteger> parse_yaml_integer(std::string_view s, bool allow_minus) {
  YamlInteger r;
  // Without allow_minus a "-" stays in the text and is refused by the digit loop.
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  // At least one digit must follow the prefix; a bare "0x" falls to the next branch and is
  // refused. "0x1F" gives 1 * 16 + 15 = 31.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    return std::nullopt;  // a leading zero
  }
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses decimal digits too large for the base, as in "0b2" or "0o8".
    if (d >= base) return std::nullopt;
    // Tested before multiplying, as the product would wrap: after 1844674407370955161 a 5 still
    // fits and a 6 does not. Scanning goes on so that a later bad character still means no
    // integer; once overflow is set, the magnitude is meaningless.
    if (r.magnitude > (UINT64_MAX - d) / base) r.overflow = true;
    r.magnitude = r.magnitude * base + d;
  }
  return r;
}

namespace {

bool looks_like_decimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Digits may be missing on one side of the point but not both: "1." and ".5" pass, "." and "-"
  // do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// An integer too large for 64 bits counts as a number here, and so does "060", through the decimal
// form. Callers that treat zero-led digits as text must test for them first.
bool looks_like_yaml_number(std::string_view s) {
  if (parse_yaml_integer(s, true)) return true;
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  // Compared with the sign still in place, so "-.nan" is no number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  return looks_like_decimal(s);
}

bool is_zero_led_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // "0" alone is not zero-led, nor are "0x10" and "01.5", which contain other characters.
  return s.size() > 1 && s[0] == '0' && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string describe_yaml(const YamlEvent& e) {
  switch (e.type) {
    case YamlEventType::kMappingStart:
      return "map";
    case YamlEventType::kSequenceStart:
      return "sequence";
    case YamlEventType::kScalar:
      break;
    default:
      return "unexpected event";
  }
  // A tag makes even a plain scalar a string here, whatever the tag says.
  if (e.style != ScalarStyle::kPlain || e.has_tag) return describe_string(e.value);
  if (e.value.empty() || is_yaml_null_word(e.value)) return "null";
  bool b;
  if (parse_yaml_bool(e.value, &b)) return describe_bool(b);
  // An integer beyond 64 bits is passed over here and then named as a floating point number below.
  if (auto n = parse_yaml_integer(e.value, true); n && !n->overflow) {
    return describe_integer(e.value);
  }
  // The zero-led test comes first because "060" would otherwise pass as a decimal; it is named as
  // a string.
  if (!is_zero_led_digits(e.value) && looks_like_yaml_number(e.value)) {
    return describe_float(e.value);
  }
  return describe_string(e.value);
}

}  // namespace fenndb::records
