// The lifecycle document, as saved:
//
//   {
//     "snapshot_writes_enabled": true,
//     "snapshot_retention": {
//       "auto_months": 0,
//       "manual_months": 0
//     }
//   }
//
// (no line break after the last brace). Read leniently in layout and member
// order, strictly in types: a bad document is reported, never half applied.
#include "engine/lifecycle_config.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

#include "engine/json_document.h"
#include "platform/log.h"

namespace fenndb::engine {

namespace {

constexpr const char* kWritesEnabled = "snapshot_writes_enabled";
constexpr const char* kRetention = "snapshot_retention";
constexpr const char* kAutoMonths = "auto_months";
constexpr const char* kManualMonths = "manual_months";

// Thrown out of the parser callback to abandon the parse, and caught in parse_lifecycle_config,
// which turns the name into its message.
struct DuplicateField {
  std::string name;
};

// Objects met while parsing: a known member given twice in the top level or
// in its "snapshot_retention" object is refused; other objects are not ours.
class DuplicateCheck {
 public:
  // Keeps one frame per open object or array, so the top of the stack is the container the next
  // key belongs to. Parsing goes through this check because the finished DocumentJson holds one
  // value per key and would no longer show a repeat.
  bool on_event(DocumentJson::parse_event_t event, const DocumentJson& parsed) {
    using Event = DocumentJson::parse_event_t;
    switch (event) {
      case Event::object_start:
        // child_kind must run before the push, since it judges the new object by the frame that
        // encloses it.
        frames_.push_back(Frame{child_kind()});
        break;
      case Event::array_start:
        // An array gets a frame too, so that objects inside it have an Other parent and are not
        // taken for the top level.
        frames_.push_back(Frame{Kind::Other});
        break;
      case Event::object_end:
      case Event::array_end:
        frames_.pop_back();
        break;
      case Event::key:
        on_key(parsed.get<std::string>());
        break;
      case Event::value:
        break;
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  }

 private:
  enum class Kind { Top, Retention, Other };
  struct Frame {
    explicit Frame(Kind k) : kind(k) {}

    Kind kind;
    // The key whose value comes next; child_kind reads it when that value turns out to be an
    // object.
    std::string last_key;
    std::set<std::string> seen;
  };

  // For {"snapshot_retention": {"x": {}}} the outer object is Top, the next one Retention and the
  // innermost Other. The same member name deeper down gives Other, because its parent is not Top.
  Kind child_kind() const {
    if (frames_.empty()) return Kind::Top;
    const Frame& parent = frames_.back();
    return parent.kind == Kind::Top && parent.last_key == kRetention ? Kind::Retention
                                                                     : Kind::Other;
  }

  static bool is_known(Kind kind, const std::string& key) {
    if (kind == Kind::Top) return key == kWritesEnabled || key == kRetention;
    if (kind == Kind::Retention) return key == kAutoMonths || key == kManualMonths;
    return false;
  }

  void on_key(std::string key) {
    Frame& frame = frames_.back();
    // Only known keys enter the set, so a repeated unknown member passes, as does a repeat of
    // "auto_months" outside the retention object.
    if (is_known(frame.kind, key) && !frame.seen.insert(key).second) throw DuplicateField{key};
    frame.last_key = std::move(key);
  }

  std::vector<Frame> frames_;
};

// How the reader names a value it did not expect.
std::string describe(const DocumentJson& v) {
  switch (v.type()) {
    case DocumentJson::value_t::null:
      return "null";
    case DocumentJson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case DocumentJson::value_t::string:
      // dump keeps the JSON quotes and escapes, so the message reads: string "yes".
      return fmt::format("string {}", v.dump());
    case DocumentJson::value_t::number_integer:
    case DocumentJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case DocumentJson::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case DocumentJson::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const DocumentJson& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The parser stores a non-negative integer as unsigned and a negative one as signed. Thus 12 is
// accepted, while 4294967296 and -1 both fall through to the "invalid value" message, and 1.0, a
// float, gets "invalid type".
Result<uint32_t, std::string> read_months(const DocumentJson& v) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= kMax)
    return static_cast<uint32_t>(v.get<uint64_t>());
  // True for signed and unsigned integers alike, which is how a too large number ends up here.
  if (v.is_number_integer())
    return fmt::format("invalid value: integer `{}`, expected u32", v.dump());
  return invalid_type(v, "u32");
}

Result<SnapshotRetention, std::string> read_retention(const DocumentJson& v) {
  if (!v.is_object()) return invalid_type(v, "struct SnapshotRetention");
  SnapshotRetention r;
  // A missing member leaves the field at its default; a bad one ends the read, and the partly
  // filled struct is dropped.
  if (auto it = v.find(kAutoMonths); it != v.end()) r.auto_months = FENNDB_TRY(read_months(*it));
  if (auto it = v.find(kManualMonths); it != v.end())
    r.manual_months = FENNDB_TRY(read_months(*it));
  return r;
}

Result<LifecycleConfig, std::string> read_config(const DocumentJson& v) {
  if (!v.is_object()) return invalid_type(v, "struct LifecycleConfig");
  LifecycleConfig c;
  if (auto it = v.find(kWritesEnabled); it != v.end()) {
    // No conversion is tried: 1 or "true" is an error here, not true.
    if (!it->is_boolean()) return invalid_type(*it, "a boolean");
    c.snapshot_writes_enabled = it->get<bool>();
  }
  if (auto it = v.find(kRetention); it != v.end())
    c.snapshot_retention = FENNDB_TRY(read_retention(*it));
  return c;
}

}  // namespace

Result<LifecycleConfig, std::string> parse_lifecycle_config(ByteView document) {
  DuplicateCheck check;
  DocumentJson value;
  try {
    // The callback sees each key while the text is being read, so a repeated member stops the
    // parse at once, even if the text after it is not valid JSON.
    value =
        DocumentJson::parse(document.begin(), document.end(),
                            [&check](int, DocumentJson::parse_event_t event, DocumentJson& parsed) {
                              return check.on_event(event, parsed);
                            });
  } catch (const DuplicateField& d) {
    return fmt::format("duplicate field `{}`", d.name);
  } catch (const nlohmann::json::exception& e) {
    return json_error_message(e);
  }
  // Types are checked once the whole text has parsed, so a syntax error or a duplicate is reported
  // ahead of a wrong type.
  return read_config(value);
}

LifecycleConfig lifecycle_config_or_defaults(ByteView document) {
  auto parsed = parse_lifecycle_config(document);
  if (parsed.ok()) return *parsed;
  // The logger is fetched on the first failure and then reused; a document that parses does not
  // get this far.
  static const auto logger = log::get("fenndb::engine::lifecycle_config");
  logger->warn("Failed to parse {}: {} \u2014 using defaults", kLifecycleConfigPath,
               parsed.error());
  return LifecycleConfig{};
}

std::string encode_lifecycle_config(const LifecycleConfig& config) {
  // Doubled braces are the format string's escape for single ones. A bool prints as true or false,
  // which is also its JSON form, so parse_lifecycle_config reads the result back to an equal
  // config.
  return fmt::format(
      "{{\n"
      "  \"snapshot_writes_enabled\": {},\n"
      "  \"snapshot_retention\": {{\n"
      "    \"auto_months\": {},\n"
      "    \"manual_months\": {}\n"
      "  }}\n"
      "}}",
      config.snapshot_writes_enabled, config.snapshot_retention.auto_months,
      config.snapshot_retention.manual_months);
}

}  // namespace fenndb::engine
