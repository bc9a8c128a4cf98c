// ReadError: why a JSON or YAML text (or a parsed JSON value) did not read as
// a record, and where. KeyPath: the key path a reader keeps while it descends.
//
// The message texts follow one pattern shared by every record, for example
//   missing field `delete_propagation`
//   duplicate field `path`
//   unknown variant `PULL_ONLY`, expected one of `bidirectional`, `pull_only`, `push_only`
//   invalid type: integer `1`, expected a string
//   invalid value: integer `-1`, expected u64
//   invalid length 1, expected struct RemoteEntry with 10 elements
// and to_string() puts the path in front and the place in the text behind:
//   paths[1]: invalid type: integer `3`, expected a string at line 1 column 19
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenndb::records {

struct TextPosition {
  size_t line = 1;    // 1-based
  size_t column = 0;  // JSON: bytes read on the line; YAML: 1-based column
  bool operator==(const TextPosition&) const = default;
};

struct ReadError {
  // kSyntax and kEof are faults of the text itself (not well-formed JSON or
  // YAML, trailing characters, nesting too deep); kData is a well-formed text
  // that does not fit the record. The local API answers 400 for the first two
  // and 422 for kData.
  enum class Category : uint8_t { kSyntax, kEof, kData };

  Category category = Category::kData;
  std::string path;                      // "" for a fault of the outermost record itself
  std::string message;                   // the fault, without path or position
  std::optional<TextPosition> position;  // none when read from a parsed value

  bool is_data() const { return category == Category::kData; }
  // "{path}: {message} at line {line} column {column}", leaving out the parts
  // that are empty.
  std::string to_string() const;
};

// The keys and list positions from the outermost value inward. Keys are held
// as views: the caller keeps the texts alive while the path is in use.
class KeyPath {
 public:
  void push_key(std::string_view key) { segments_.push_back({key, 0, false}); }
  void push_index(size_t index) { segments_.push_back({{}, index, true}); }
  void pop() { segments_.pop_back(); }
  // Keys joined by ".", a list position in brackets after its list:
  // "relationships[0].delete_propagation".
  std::string to_string() const;

 private:
  struct Segment {
    std::string_view key;
    size_t index;
    bool is_index;
  };
  std::vector<Segment> segments_;
};

// Message builders shared by the JSON and YAML readers.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// "struct Name" and "struct Name with N elements" ("1 element").
std::string struct_expectation(std::string_view record_name);
std::string struct_length_expectation(std::string_view record_name, size_t fields);

// How a found value is named in the messages: string "a\"b" (escaped as in
// source code), integer `5`, floating point `2.5`, boolean `true`.
std::string describe_string(std::string_view text);
std::string describe_integer(std::string_view digits);
std::string describe_float(std::string_view text);
std::string describe_bool(bool value);

}  // namespace fenndb::records
