// The answer to POST /sync/chunks read into chunk bytes:
//
//   {"chunks":[{"hash":"ab12...","data":"aGVsbG8="}, ...]}
//
// The answers servers send, one object whose only key is "chunks" and
// entries of exactly "hash" and "data" with no escapes, are read in one
// pass over the text: each "data" is decoded straight into its chunk's
// buffer, nothing else is copied but the hash. Any other text (key order
// aside) goes through the generic ChunksResponse reader, so both ways take
// and refuse the same texts with the same results.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "remote/remote_client.h"

namespace fenndb::remote {

// The entries in answer order, or the message of the first fault:
// "sync_chunks parse: ..." when `body` is no ChunksResponse, else
// "sync_chunks base64 decode {hash}: ..." for the first entry whose data is
// not canonical Base64 (decode_base64_strict).
Result<std::vector<FetchedChunk>, std::string> read_chunk_answer(std::string_view body);

}  // namespace fenndb::remote
