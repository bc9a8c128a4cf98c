// The server's answers as the client reads them: the JSON of the sync diff,
// the chunks (their Base64 too), the blob check and configuration, the
// listings, one event, and an event-stream frame as the listener decodes it.
// Any bytes give a value or the reader's error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "records/server_records.h"
#include "remote/remote_client.h"
#include "sync/runner/event_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus covers them all.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      (void)records::sync_diff_response_from_json(text);
      break;
    case 1:
      if (auto chunks = records::chunks_response_from_json(text))
        for (const auto& c : chunks->chunks) (void)decode_base64_strict(c.data);
      break;
    case 2:
      (void)records::blob_check_response_from_json(text);
      break;
    case 3:
      (void)records::blob_config_from_json(text);
      break;
    case 4:
      (void)records::directory_listing_from_json(text);
      break;
    case 5:
      (void)records::items_wrapper_from_json(text);
      break;
    case 6:
      (void)records::remote_event_from_json(text);
      break;
    case 7:
      (void)sync::extract_event_paths(text, std::vector<std::string>{"/", "/docs"});
      break;
  }
  return 0;
}
