/*
 * Turns a series of calls into YAML text by building one libyaml event per step and handing it to
 * an emitter that appends to a string. The constructor opens the stream and the document, the
 * calls in between add collections and scalars, and finish() closes both and hands the string
 * over. Keys and values are both plain scalar events, so the caller must alternate them inside a
 * mapping and balance each begin with its end. Emitter, output and first error live in one shared
 * State, and once it has failed, further events are dropped.
 */
#include "records/yaml_writer.h"

#include <yaml.h>

#include <cmath>

#include "records/number_format.h"
#include "records/yaml_events.h"

namespace fenndb::records {
namespace {

// libyaml calls this with the State's output string as data; returning 1 reports success.
int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// True when a plain scalar `s` would not read back as the text `s`.
bool plain_reads_as_other(std::string_view s) {
  // The parsed boolean is not needed, just whether parsing succeeds. Without this check the text
  // true would be written bare and read back as a boolean.
  bool b;
  if (s.empty() || is_yaml_null_word(s) || parse_yaml_bool(s, &b)) return true;
  return looks_like_yaml_number(s) || is_zero_led_digits(s);
}

// Characters that YAML folds or normalises inside single-quoted and block
// scalars: any control character but tab and line feed, and NEL, LS, PS.
bool needs_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

// The order of the tests matters: a text with both a carriage return and a line feed must be
// double quoted, since a literal block would normalise the carriage return. The last case leaves
// the choice to libyaml, which quotes what cannot stand plain.
yaml_scalar_style_t text_style(std::string_view s) {
  if (needs_escapes(s)) return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  if (s.find('\n') != std::string_view::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (plain_reads_as_other(s)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return YAML_ANY_SCALAR_STYLE;
}

}  // namespace

struct YamlWriter::State {
  yaml_emitter_t emitter{};
  std::string out;
  std::string error;
  bool ok = true;

  void emit(yaml_event_t* ev, bool initialized) {
    if (!ok) {
      // An event that was built but not passed to the emitter still owns its memory and must be
      // freed here.
      if (initialized) yaml_event_delete(ev);
      return;
    }
    if (!initialized) {
      fail("YAML writer could not build an event (a text that is not UTF-8?)");
      return;
    }
    if (!yaml_emitter_emit(&emitter, ev)) {  // the emitter frees the event either way
      fail(emitter.problem ? emitter.problem : "YAML writer failed");
    }
  }
  void fail(std::string why) {
    ok = false;
    error = std::move(why);
  }
};

YamlWriter::YamlWriter() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!yaml_emitter_initialize(&s.emitter)) {
    s.fail("YAML writer could not start");
    return;
  }
  // The emitter keeps this pointer to out, so the State must stay at one address; it lives on the
  // heap behind state_.
  yaml_emitter_set_output(&s.emitter, append_output, &s.out);
  yaml_emitter_set_unicode(&s.emitter, 1);
  yaml_emitter_set_width(&s.emitter, -1);  // never fold long lines
  yaml_emitter_set_indent(&s.emitter, 2);
  yaml_emitter_set_break(&s.emitter, YAML_LN_BREAK);
  yaml_event_t ev;
  s.emit(&ev, yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING));
  s.emit(&ev, yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1));
}

// Defined here because State is an incomplete type in the header, and unique_ptr needs the full
// type to destroy it.
YamlWriter::~YamlWriter() { yaml_emitter_delete(&state_->emitter); }

void YamlWriter::begin_mapping() {
  yaml_event_t ev;
  state_->emit(
      &ev, yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE));
}

void YamlWriter::end_mapping() {
  yaml_event_t ev;
  state_->emit(&ev, yaml_mapping_end_event_initialize(&ev));
}

void YamlWriter::empty_mapping() {
  yaml_event_t ev;
  state_->emit(
      &ev, yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_FLOW_MAPPING_STYLE));
  // The pair is closed here, so callers must not add an end_mapping() of their own.
  end_mapping();
}

void YamlWriter::begin_sequence() {
  yaml_event_t ev;
  state_->emit(&ev, yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1,
                                                         YAML_BLOCK_SEQUENCE_STYLE));
}

void YamlWriter::end_sequence() {
  yaml_event_t ev;
  state_->emit(&ev, yaml_sequence_end_event_initialize(&ev));
}

void YamlWriter::empty_sequence() {
  yaml_event_t ev;
  state_->emit(&ev, yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1,
                                                         YAML_FLOW_SEQUENCE_STYLE));
  end_sequence();
}

void YamlWriter::scalar(std::string_view s, int style) {
  yaml_event_t ev;
  // No tag is given, so both implicit flags are 1; with neither flag nor tag libyaml refuses the
  // scalar. The style travels as an int because the header does not include yaml.h.
  state_->emit(
      &ev, yaml_scalar_event_initialize(
               &ev, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
               static_cast<int>(s.size()), 1, 1, static_cast<yaml_scalar_style_t>(style)));
}

void YamlWriter::text(std::string_view s) { scalar(s, text_style(s)); }
void YamlWriter::plain(std::string_view s) { scalar(s, YAML_PLAIN_SCALAR_STYLE); }
void YamlWriter::null() { plain("null"); }
void YamlWriter::boolean(bool b) { plain(b ? "true" : "false"); }
void YamlWriter::u64(uint64_t v) { plain(std::to_string(v)); }
void YamlWriter::i64(int64_t v) { plain(std::to_string(v)); }

void YamlWriter::f64(double v) {
  // NaN and the infinities get YAML's own spellings, which read_double matches by text.
  if (std::isnan(v)) return plain(".nan");
  if (std::isinf(v)) return plain(v > 0 ? ".inf" : "-.inf");
  plain(format_double(v));
}

// The text is complete only after these two end events, since the emitter holds events and output
// back. The string is moved out, so call this once, as the last step.
Result<std::string, WriteError> YamlWriter::finish() {
  State& s = *state_;
  yaml_event_t ev;
  s.emit(&ev, yaml_document_end_event_initialize(&ev, 1));
  s.emit(&ev, yaml_stream_end_event_initialize(&ev));
  if (s.ok && !yaml_emitter_flush(&s.emitter)) s.fail("YAML writer could not flush");
  if (!s.ok) return WriteError{s.error};
  return std::move(s.out);
}

}  // namespace fenndb::records
