// What a build of the client trusts for its updates, set by CMake
// (src/update/CMakeLists.txt): the default origin of the update service and
// the built-in signing key table.
//
// Thread safety: constants.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace fenndb::update {

// An https origin without a trailing "/".
std::string_view builtin_update_origin();

// (key id, public key bytes) in table order. An entry whose hex text does not
// decode is kept with no bytes, so that the trusted list skips it as it
// skips any entry that is not 32 bytes long.
std::vector<std::pair<std::string, Bytes>> builtin_key_table();

}  // namespace fenndb::update
