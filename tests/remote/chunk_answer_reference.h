// The chunk answer as the client first read it: the generic ChunksResponse
// reader, then the reference Base64 decoder entry by entry.
#pragma once

#include <fmt/format.h>

#include "platform/base64_reference.h"
#include "records/server_records.h"
#include "remote/http_error.h"
#include "remote/remote_client.h"

namespace fenndb::testing {

inline Result<std::vector<remote::FetchedChunk>, std::string> reference_read_chunk_answer(std::string_view body) {
  auto chunks = records::chunks_response_from_json(body);
  if (!chunks) return fmt::format("sync_chunks parse: {}", remote::HttpError::decode().description());
  std::vector<remote::FetchedChunk> out;
  for (auto& entry : chunks->chunks) {
    auto bytes = reference_decode_base64_strict(entry.data);
    if (!bytes)
      return fmt::format("sync_chunks base64 decode {}: {}", entry.hash, "invalid standard padded Base64");
    out.push_back({std::move(entry.hash), std::move(*bytes)});
  }
  return out;
}

}  // namespace fenndb::testing
