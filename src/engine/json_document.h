// The engine's JSON documents (merge-patched files, snapshot metadata, the
// lifecycle configuration) as generic values, and their compact text.
//
// DocumentJson objects keep their members in ascending byte order of the
// keys: nlohmann's default map compares std::string keys with
// char_traits<char>, which orders bytes as unsigned char, so UTF-8 keys sort
// by code point and a byte 0x80 sorts after 0x7F.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace fenndb::engine {

using DocumentJson = nlohmann::json;

// Parses one whole JSON text (no comments, nothing after the value). On
// failure gives the reader's message, such as "parse error at line 1,
// column 1: syntax error while parsing value - invalid literal; last read: 'n'".
Result<DocumentJson, std::string> parse_json_text(ByteView text);

// The value as compact JSON: no white space between tokens, object members
// in ascending byte order, non-ASCII text as UTF-8. Fails with the writer's
// message when a text of the value is not valid UTF-8.
Result<std::string, std::string> compact_json_text(const DocumentJson& value);

// The message of a JSON library exception without its "[json.exception...] "
// prefix.
std::string json_error_message(const nlohmann::json::exception& e);

}  // namespace fenndb::engine
