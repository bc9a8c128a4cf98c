// error_of(result): the debugging form of a result's error, or "ok", so that
// a failed expectation prints what came back instead of aborting on error().
#pragma once

#include <string>

#include "engine/engine_error.h"

namespace fenndb::engine {

template <class T>
std::string error_of(const EngineResult<T>& r) {
  return r.ok() ? std::string("ok") : r.error().debug_string();
}

inline std::string corrupt(uint64_t offset, std::string reason) {
  return EngineError::corrupt_entry(offset, std::move(reason)).debug_string();
}
inline std::string invalid_input(std::string text) {
  return EngineError::invalid_input(std::move(text)).debug_string();
}
inline const std::string kEof = EngineError::unexpected_eof().debug_string();

}  // namespace fenndb::engine
