/*
 * Carries out the one command a page message may ask for, opening a URL outside the window. The
 * message is checked from the outside in (object, command, then args) and the first mismatch
 * returns its error text, so the opener runs only once every check has passed.
 */
#include "app/desktop/page_command.h"

#include <optional>

#include "app/open_external_url.h"

namespace fenndb::app::desktop {
namespace {

std::optional<std::string> property_text(JSCValue* object, const char* name) {
  if (!object || !jsc_value_is_object(object)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  // The getter handed over a new reference, dropped here whether or not the property was a string.
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

std::string run_page_command(JSCValue* message) {
  if (!jsc_value_is_object(message)) return "invalid command";
  const auto command = property_text(message, "command");
  if (!command || *command != "open_external_url") {
    return "unknown command: " + command.value_or("");
  }
  JSCValue* args = jsc_value_object_get_property(message, "args");
  const auto url = property_text(args, "url");
  if (args) g_object_unref(args);
  if (!url) return "invalid args `url` for command `open_external_url`: expected a string";
  auto opened = open_external_url(*url);
  return opened ? std::string() : opened.error();
}

}  // namespace fenndb::app::desktop
