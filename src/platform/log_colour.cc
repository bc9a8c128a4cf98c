/*
 * Combines the terminal check with NO_COLOR, where null means the variable is unset.
 */
#include "platform/log_colour.h"

namespace fenndb::log {

bool colour_wanted(bool stdout_is_terminal, const char* no_color) {
  return stdout_is_terminal && (no_color == nullptr || *no_color == '\0');
}

}  // namespace fenndb::log
