/*
 * Wraps nlohmann's throwing parse and dump so that callers get a Result whose error is the
 * exception's message without its bracketed prefix.
 */
#include "engine/json_document.h"

namespace fenndb::engine {

std::string json_error_message(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    // The first "] " ends the prefix; a text that has none is passed on whole.
    const size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

Result<DocumentJson, std::string> parse_json_text(ByteView text) {
  try {
    return DocumentJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return unexpected(json_error_message(e));
  }
}

Result<std::string, std::string> compact_json_text(const DocumentJson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(json_error_message(e));
  }
}

}  // namespace fenndb::engine
