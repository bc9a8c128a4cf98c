// The event stream the YAML record reader works on (from libyaml), and the
// cursor that walks it, following aliases, while keeping the key path.
//
// The reader needs what a YAML library's node tree loses: each scalar's style
// (plain, quoted, block) and tag decide together with the field's kind what
// the scalar means, so `true` plain is a boolean for a boolean field and the
// text "true" for a text field, while "true" quoted is never a boolean.
//
// Loading refuses a text with a second document ("deserializing from YAML
// containing more than one document is not supported"), malformed YAML and
// bytes that are not UTF-8 (libyaml's message), nesting deeper than 127
// levels ("recursion limit exceeded"), an alias of an anchor not defined
// before it ("unknown anchor"), and aliases that would replay more than ten
// times the document's own events ("repetition limit exceeded").
//
// Thread safety: a document is immutable after loading; a cursor belongs to
// one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/read_error.h"

namespace fenndb::records {

inline constexpr size_t kMaxYamlDepth = 127;

enum class YamlEventType : uint8_t {
  kScalar,
  kSequenceStart,
  kSequenceEnd,
  kMappingStart,
  kMappingEnd,
  kAlias,
};

enum class ScalarStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

inline constexpr std::string_view kYamlNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kYamlBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kYamlIntTag = "tag:yaml.org,2002:int";

struct YamlEvent {
  YamlEventType type = YamlEventType::kScalar;
  ScalarStyle style = ScalarStyle::kPlain;
  bool has_tag = false;
  std::string tag;    // resolved: "!!bool" is "tag:yaml.org,2002:bool"
  std::string value;  // a scalar's text
  TextPosition position;
  // An alias: the events of its anchored node, [alias_begin, alias_end).
  size_t alias_begin = 0;
  size_t alias_end = 0;

  bool is_scalar() const { return type == YamlEventType::kScalar; }
  // Nothing written after the colon or hyphen: a plain, untagged, empty scalar.
  bool is_empty_value() const {
    return is_scalar() && style == ScalarStyle::kPlain && !has_tag && value.empty();
  }
};

class YamlDocument {
 public:
  // The one document of `text`. A text without a document (empty, or only
  // comments) gives a document whose root is an empty value.
  static Result<YamlDocument, ReadError> load(std::string_view text);

  const std::vector<YamlEvent>& events() const { return events_; }

 private:
  std::vector<YamlEvent> events_;
};

class YamlCursor {
 public:
  // REQUIRES: `doc` outlives the cursor.
  explicit YamlCursor(const YamlDocument& doc);

  // The next event (an alias is replaced by the events of its node).
  Result<const YamlEvent*, ReadError> next();
  Result<const YamlEvent*, ReadError> peek();

  KeyPath& path() { return path_; }
  // An error with the current path, placed at `at`.
  ReadError error_at(const YamlEvent& at, std::string message) const;

 private:
  struct Frame {
    size_t pos;
    size_t end;
  };
  Result<void, ReadError> settle();

  const std::vector<YamlEvent>& events_;
  std::vector<Frame> frames_;
  size_t replayed_ = 0;
  size_t replay_limit_;
  KeyPath path_;
};

// How a scalar is named in "invalid type" messages. A plain untagged scalar
// is named by what it would be in YAML (null, boolean `true`, integer `5`,
// floating point `1.5`, string "x"); any other scalar is a string.
std::string describe_yaml(const YamlEvent& e);

// Scalar rules shared by the YAML reader.
bool is_yaml_null_word(std::string_view s);  // ~ null Null NULL
// The plain forms of true and false: lower case, capitalised or all capitals.
bool parse_yaml_bool(std::string_view s, bool* out);
// The integer forms: an optional "+" (and "-" when `allow_minus`), then
// decimal digits without a leading zero (0 alone is allowed), or "0x", "0o"
// or "0b" and digits of that base (prefixes in lower case). None when the
// text is no integer; `overflow` when the magnitude exceeds 64 bits.
struct YamlInteger {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<YamlInteger> parse_yaml_integer(std::string_view s, bool allow_minus);
// Digits with a leading zero after an optional sign ("060", "-031"): no
// integer here, though other YAML readers take them for octal numbers.
bool is_zero_led_digits(std::string_view s);
// A plain scalar that reads back as a number of the YAML core schema
// (integers in any of the forms above, decimals, exponents, .inf, .nan).
bool looks_like_yaml_number(std::string_view s);

}  // namespace fenndb::records
