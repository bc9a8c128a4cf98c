// The keys of the client's documents in its state database, built from a
// relationship id. An id becomes one key segment, so one that could name
// another place ("", ".", "..", or one holding "/", "\", NUL or a control
// character) is refused before any key is built from it.
//
//   /sync/meta/{id}.json                 checkpoint
//   /sync/migrations/{id}.json           pending path migration
//   /sync/roots/{id}.json                the local root the last push found
//   /sync/state/{id}.json                the pull's ledger beside its checkpoint
//   /sync/files-v2/{id}/manifest.json    bucketed per-file metadata: marker
//   /sync/files-v2/{id}/{bucket}.json    ... one of 4096 buckets 000..fff
//   /sync/files-index/{id}.json          older layout: one index document
//   /sync/files/{id}/{path hash}.json    oldest layout: one document per file
//   /sync/activity/{id}/                 activity events
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "client/client_error.h"

namespace fenndb::client {

// BadRequest "invalid relationship id: {why}" for an id that cannot be a key
// segment; any other text is accepted as it is.
ClientResult<void> check_relationship_id(std::string_view relationship_id);

// REQUIRES for all below: check_relationship_id(id) succeeded.
std::string checkpoint_key(std::string_view id);
std::string migration_key(std::string_view id);
std::string root_identity_key(std::string_view id);
std::string pull_ledger_key(std::string_view id);
std::string file_meta_dir(std::string_view id);  // with the trailing "/"
std::string file_meta_manifest_key(std::string_view id);
std::string file_meta_bucket_key(std::string_view id, std::string_view bucket);
std::string files_index_key(std::string_view id);
std::string per_file_meta_dir(std::string_view id);  // with the trailing "/"
std::string per_file_meta_key(std::string_view id, std::string_view path_hash);
std::string activity_dir(std::string_view id);  // with the trailing "/"

}  // namespace fenndb::client
