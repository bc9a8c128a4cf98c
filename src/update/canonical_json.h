// The canonical form of a JSON value by RFC 8785 (JSON Canonicalization
// Scheme): the bytes an update manifest is signed over.
//
//   object   "{" member ("," member)* "}"   members sorted by their names as
//            UTF-16 code units (not by bytes: the two orders part above
//            U+FFFF), member = string ":" value
//   array    "[" value ("," value)* "]"
//   string   '"' chars '"'   only '"', '\', \b \f \n \r \t and, as \u00xx
//            in lower case, the other controls below U+0020 are escaped;
//            everything else is written as its UTF-8 bytes
//   number   the ECMAScript form: shortest round-trip digits, plain from
//            1e-6 up to below 1e21, else d[.ddd]e(+|-)n; -0 is 0
//   literal  null, true, false
// No white space anywhere.
//
// The value is taken as it was read (records::JsonValue); nothing is parsed
// or written again, so what is verified is what the reader later reads.
// Integers held as integers must lie within +-(2^53 - 1), where a double
// holds them exactly; one outside fails the whole value.
//
// Thread safety: pure function.
#pragma once

#include <string>

#include "platform/result.h"
#include "records/record.h"

namespace fenndb::update {

// The canonical bytes, or why the value has none.
Result<std::string, std::string> canonical_json(const records::JsonValue& value);

// One number in the ECMAScript form. REQUIRES: `v` is finite.
std::string ecmascript_number(double v);

}  // namespace fenndb::update
