// The kinds of the YAML record reader that need no template.
#include "records/yaml_form.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace fenndb::records::yaml_detail {
namespace {

using E = YamlEventType;

Status wrong_type(YamlCursor& c, const YamlEvent& e, std::string_view expected) {
  return c.error_at(e, invalid_type(describe_yaml(e), expected));
}

// A scalar the boolean and integer kinds may take: plain (whatever its tag),
// or a literal block carrying the kind's own tag.
bool typed_scalar(const YamlEvent& e, std::string_view literal_tag) {
  if (!e.is_scalar()) return false;
  if (e.style == ScalarStyle::kPlain) return true;
  // Quoted and folded scalars give false even with the tag, so a quoted "true" is a wrong type for
  // a boolean.
  return e.style == ScalarStyle::kLiteral && e.has_tag && e.tag == literal_tag;
}

}  // namespace

// Style and tag are ignored, so a plain null read here becomes the text "null". For an optional
// text, read() calls take_null first, which turns that same plain null into an absent value.
Status read_text(YamlCursor& c, std::string& out) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (!e->is_scalar()) return wrong_type(c, *e, "a string");
  out = e->value;
  return {};
}

Status read_bool(YamlCursor& c, bool& out) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (typed_scalar(*e, kYamlBoolTag) && parse_yaml_bool(e->value, &out)) return {};
  return wrong_type(c, *e, "a boolean");
}

Status read_unsigned(YamlCursor& c, uint64_t max, std::string_view name, uint64_t& out) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (!typed_scalar(*e, kYamlIntTag)) return wrong_type(c, *e, name);
  auto n = parse_yaml_integer(e->value, false);
  // Text that is no integer is a wrong type, while an integer out of range is an invalid value:
  // with max 255, abc fails here and 256 fails in the next check.
  if (!n) return wrong_type(c, *e, name);
  if (n->overflow || n->magnitude > max) {
    return c.error_at(*e, invalid_value(describe_integer(e->value), name));
  }
  out = n->magnitude;
  return {};
}

Status read_signed(YamlCursor& c, int64_t min, int64_t max, std::string_view name, int64_t& out) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (!typed_scalar(*e, kYamlIntTag)) return wrong_type(c, *e, name);
  auto n = parse_yaml_integer(e->value, true);
  if (!n) return wrong_type(c, *e, name);
  // The magnitude bound of the negative side is one more than the positive.
  const uint64_t bound =
      n->negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  // With min -128 and max 127, the bound is 127 + 1 = 128 for a negative number and 127 otherwise,
  // so -128 passes and 128 does not. Adding 1 to min before negating avoids overflow when min is
  // the lowest int64_t.
  if (n->overflow || n->magnitude > bound) {
    return c.error_at(*e, invalid_value(describe_integer(e->value), name));
  }
  // The subtraction wraps in uint64_t: a magnitude of 128 gives 2^64 - 128, which converts to
  // -128. This also covers 2^63, which no positive int64_t can hold.
  out = n->negative ? static_cast<int64_t>(0 - n->magnitude) : static_cast<int64_t>(n->magnitude);
  return {};
}

Status read_double(YamlCursor& c, double& out) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (!typed_scalar(*e, "tag:yaml.org,2002:float") || !looks_like_yaml_number(e->value)) {
    return wrong_type(c, *e, "f64");
  }
  std::string_view s = e->value;
  const bool neg = !s.empty() && s[0] == '-';
  std::string_view u = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? s.substr(1) : s;
  if (u == ".inf" || u == ".Inf" || u == ".INF") {
    out = neg ? -INFINITY : INFINITY;
  } else if (u == ".nan" || u == ".NaN" || u == ".NAN") {
    out = NAN;
  } else if (auto n = parse_yaml_integer(s, true); n && !n->overflow) {
    out = n->negative ? -static_cast<double>(n->magnitude) : static_cast<double>(n->magnitude);
  } else {
    errno = 0;
    // Fractions, exponents and integers marked as overflowing get here. The copy supplies the
    // terminating zero that strtod needs and a string_view does not promise.
    out = std::strtod(std::string(s).c_str(), nullptr);
    // strtod returns infinity for a number beyond the range of double. It is refused, but out has
    // already been overwritten by then.
    if (!std::isfinite(out)) return c.error_at(*e, invalid_value(describe_float(s), "f64"));
  }
  return {};
}

Status read_timestamp(YamlCursor& c, Timestamp& out) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (!e->is_scalar()) return wrong_type(c, *e, "an RFC 3339 formatted date and time string");
  auto t = parse_rfc3339(e->value);
  if (!t) return c.error_at(*e, t.error());
  out = *t;
  return {};
}

Status read_variant(YamlCursor& c, std::string_view enum_name,
                    std::span<const std::string_view> texts, size_t& index) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (!e->is_scalar()) return wrong_type(c, *e, "enum " + std::string(enum_name));
  // `!pull_only` with nothing after it names the variant by its tag.
  std::string_view text = e->value;
  // The size test guards the read of tag[1]. A lone ! or a tag starting with !! leaves the text
  // empty.
  if (e->has_tag && e->value.empty() && e->tag.size() > 1 && e->tag[0] == '!' && e->tag[1] != '!') {
    text = std::string_view(e->tag).substr(1);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      // read() casts this index straight to the enum, so texts must follow the enumerator values,
      // counted from 0.
      index = i;
      return {};
    }
  }
  return c.error_at(*e, unknown_variant(text, texts));
}

// The cursor must stand at the start of a node. depth counts open collections: a scalar ends after
// one pass, and [1, [2]] goes 1, 1, 2, 2, 1, 0. Starting on an end event would wrap the unsigned
// depth.
Status skip_node(YamlCursor& c) {
  size_t depth = 0;
  do {
    const YamlEvent* e = FENNDB_TRY(c.next());
    switch (e->type) {
      case E::kMappingStart:
      case E::kSequenceStart:
        ++depth;
        break;
      case E::kMappingEnd:
      case E::kSequenceEnd:
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
  return {};
}

Result<bool, ReadError> begin_mapping(YamlCursor& c, std::string_view expected) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  if (e->type == E::kMappingStart) return true;
  if (e->is_empty_value()) return false;
  return c.error_at(*e, invalid_type(describe_yaml(*e), expected));
}

Result<bool, ReadError> begin_sequence(YamlCursor& c, std::string_view expected) {
  const YamlEvent* e = FENNDB_TRY(c.next());
  // After true the caller must consume the sequence end itself; after false there is no end event
  // to look for.
  if (e->type == E::kSequenceStart) return true;
  if (e->is_empty_value()) return false;
  return c.error_at(*e, invalid_type(describe_yaml(*e), expected));
}

Result<const YamlEvent*, ReadError> next_key(YamlCursor& c) {
  const YamlEvent* k = FENNDB_TRY(c.next());
  // The end event is consumed here, so the caller has nothing left to close. After a key, its
  // value must be read or skipped before the next call, or it would be taken for a key.
  if (k->type == E::kMappingEnd) return static_cast<const YamlEvent*>(nullptr);
  if (!k->is_scalar()) return c.error_at(*k, invalid_type(describe_yaml(*k), "field identifier"));
  return k;
}

Result<bool, ReadError> take_null(YamlCursor& c) {
  // Peeking leaves a node that is not null in place, so read() can still take it as the value.
  const YamlEvent* e = FENNDB_TRY(c.peek());
  if (!e->is_scalar() || e->style != ScalarStyle::kPlain) return false;
  if (!e->has_tag) {
    if (!e->value.empty() && !is_yaml_null_word(e->value)) return false;
  } else if (e->tag != kYamlNullTag) {
    return false;
  } else if (!is_yaml_null_word(e->value)) {
    FENNDB_TRY(c.next());
    return c.error_at(*e, invalid_value(describe_string(e->value), "null"));
  }
  FENNDB_TRY(c.next());
  return true;
}

}  // namespace fenndb::records::yaml_detail
