/*
 * Turns one progress event into one line of JSON, from fixed text except for an error's message,
 * which the JSON library writes.
 */
#include "update/update_progress.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fenndb::update {

std::string update_progress_line(const UpdateProgress& event) {
  using P = UpdateProgress::Phase;
  switch (event.phase) {
    case P::kDownloading:
      return fmt::format(R"({{"phase":"downloading","bytes":{},"total":{}}})", event.bytes, event.total) + "\n";
    case P::kVerifying: return "{\"phase\":\"verifying\"}\n";
    case P::kStaging: return "{\"phase\":\"staging\"}\n";
    case P::kComplete: return "{\"phase\":\"complete\"}\n";
    case P::kError: break;
  }
  // dump escapes quotes and line breaks, so a message stays on one line; the replace handler keeps
  // invalid UTF-8 from throwing.
  const nlohmann::json message(event.message);
  return R"({"phase":"error","message":)" + message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}\n";
}

}  // namespace fenndb::update
