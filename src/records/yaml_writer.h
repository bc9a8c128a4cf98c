// YamlWriter: emits one YAML document in block style through libyaml's
// emitter. The record writer (yaml_form.h) drives it.
//
// Layout: two spaces of indentation per mapping level; a sequence's items
// start with "- " at the indentation of its key; an empty sequence is "[]"
// and an empty mapping "{}"; no "---" marker; the text ends with a line
// break. For the default configuration:
//
//   connections: []
//   relationships: []
//   settings:
//     sync_interval_seconds: 60
//     auto_start_sync: true
//     auto_start_system: false
//     client_name: null
//
// Texts are written plain when they read back as the same text; in single
// quotes when plain they would read as null, a boolean or a number (and for
// the empty text); as a literal block when they hold a line break; double
// quoted, with escapes, when they hold a carriage return or another control
// or line-separator character. libyaml may pick a quoted style for a text
// that cannot be written plain (such as one starting with "- ").
//
// The first failure of the emitter (a text that is not UTF-8, say) is kept;
// later calls do nothing and finish() returns it.
//
// Thread safety: one writer per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace fenndb::records {

struct WriteError {
  std::string message;
};

class YamlWriter {
 public:
  YamlWriter();
  ~YamlWriter();
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  void begin_mapping();
  void end_mapping();
  void empty_mapping();  // {}
  void begin_sequence();
  void end_sequence();
  void empty_sequence();  // []

  void text(std::string_view s);  // a key or a text value, quoted as needed
  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void plain(std::string_view s);  // written as is (variant names, timestamps)

  // Ends the document and returns its text, or the first failure.
  Result<std::string, WriteError> finish();

 private:
  struct State;
  void scalar(std::string_view s, int style);
  std::unique_ptr<State> state_;
};

}  // namespace fenndb::records
