// The order of release versions the update check uses.
//
// parse_version: the first three "."-separated pieces (anything after a
// third "." is ignored), each an optional single "+" and one or more ASCII
// digits that fit 32 bits unsigned; otherwise none.
//
// version_is_newer: when both texts parse, (major, minor, patch) compared
// as numbers; otherwise the texts compared byte by byte, a proper prefix
// being the smaller. So "0.1.10" is newer than "0.1.3", but "0.1.3-beta" is
// newer than "0.1.3" and "0.9" newer than "0.10" (neither parses).
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fenndb::update {

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text);
bool version_is_newer(std::string_view latest, std::string_view current);

}  // namespace fenndb::update
