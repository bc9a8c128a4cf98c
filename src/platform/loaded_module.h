// Code loaded at run time from an image the executable carries: parts that
// need large libraries (the desktop shell needs GTK and WebKitGTK) stay out
// of the process, and out of its memory, unless they are used. The image
// is loaded from an anonymous in-memory file, so the executable stays one
// file: what replaces it replaces the part too.
//
// The loaded code finds the executable's own functions by name: the
// executable exports them (ENABLE_EXPORTS).
//
// Errors are texts: "cannot load {name}: {reason}".
//
// Thread safety: safe from any thread. A module is never unloaded: its
// objects and threads may live to the end of the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.h"

namespace fenndb {

// Loads `image` (a shared object) under `name` and returns the address of
// its function `symbol`.
Result<void*, std::string> load_module_symbol(std::span<const uint8_t> image, const std::string& name,
                                              const char* symbol);

}  // namespace fenndb
