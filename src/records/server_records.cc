// Readers of the server wire records. The grammar of every body:
//
//   body    := ws value ws
//   value   := object | array               (the record's two forms)
//   object  := "{" [ key ":" any ("," key ":" any)* ] "}"
//              keys of the record once each, unknown keys with any value
//   array   := "[" field ("," field)* "]"   fields in declaration order;
//              it may end only before omissible fields
//
// nested no deeper than 127 arrays and objects, the record's own brackets
// counting as the first level.
#include "records/server_records.h"

#include "records/json_form.h"

namespace fenndb::records {

Result<BlobConfig, ReadError> blob_config_from_json(std::string_view text) {
  return from_json<BlobConfig>(text);
}

Result<BlobCheckResponse, ReadError> blob_check_response_from_json(std::string_view text) {
  return from_json<BlobCheckResponse>(text);
}

Result<ChunksResponse, ReadError> chunks_response_from_json(std::string_view text) {
  return from_json<ChunksResponse>(text);
}

Result<RemoteSyncDiffResponse, ReadError> sync_diff_response_from_json(std::string_view text) {
  return from_json<RemoteSyncDiffResponse>(text);
}

Result<DirectoryListingResponse, ReadError> directory_listing_from_json(std::string_view text) {
  return from_json<DirectoryListingResponse>(text);
}

Result<ItemsWrapper, ReadError> items_wrapper_from_json(std::string_view text) {
  return from_json<ItemsWrapper>(text);
}

Result<RemoteEvent, ReadError> remote_event_from_json(std::string_view text) {
  return from_json<RemoteEvent>(text);
}

}  // namespace fenndb::records
