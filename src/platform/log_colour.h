// Whether the log is written with colour: only on a terminal, and never
// while NO_COLOR is set to a non-empty value. A log redirected to a file or
// a pipe is read by tools, not people.
//
// Thread safety: pure.
#pragma once

namespace fenndb::log {

bool colour_wanted(bool stdout_is_terminal, const char* no_color);

}  // namespace fenndb::log
