/*
 * Turns the build's macros into the update origin and a one-entry key table, decoding on each
 * call.
 */
#include "update/build_settings.h"

namespace fenndb::update {

std::string_view builtin_update_origin() { return FENNDB_UPDATE_ORIGIN; }

std::vector<std::pair<std::string, Bytes>> builtin_key_table() {
  Bytes key;
  if (!from_hex(FENNDB_UPDATE_PUBLIC_KEY, key)) key.clear();
  return {{FENNDB_UPDATE_KEY_ID, std::move(key)}};
}

}  // namespace fenndb::update
