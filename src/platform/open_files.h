// The process's limit on open files: many desktops start programs with a
// soft limit of 1024, below what the local API may hold (one descriptor per
// connection, beside the database's and the watchers').
//
// Thread safety: any thread; the limit is the whole process's.
#pragma once

#include <cstddef>

namespace fenndb {

// Raises the soft limit to `wanted` when it is lower, as far as the hard
// limit allows; never lowers it. Returns the soft limit afterwards (0 when
// it cannot be read).
size_t raise_open_file_limit(size_t wanted);

}  // namespace fenndb
