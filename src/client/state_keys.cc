/*
 * Screens a relationship id for use as one key segment and builds document keys by plain
 * substitution. The builders neither check nor escape what they insert, bucket and path hash
 * included, so the check has to come before them.
 */
#include "client/state_keys.h"

#include <fmt/format.h>

namespace fenndb::client {
namespace {

// Takes an unsigned char so that the bytes of multi-byte UTF-8 text, 0x80 and up, pass; as
// negative signed values they would fall below 0x20 and be refused.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// The first matching test supplies the reason, and a `why` still empty at the end means the id is
// accepted. Only the exact names "." and ".." are refused, so "..." or "a.b" passes.
ClientResult<void> check_relationship_id(std::string_view id) {
  std::string_view why;
  if (id.empty()) {
    why = "it is empty";
  } else if (id == "." || id == "..") {
    why = "it is \".\" or \"..\"";
  } else if (id.find_first_of("/\\") != std::string_view::npos) {
    why = "it holds \"/\" or \"\\\"";
  } else {
    for (unsigned char c : id) {
      if (is_control(c)) {
        why = "it holds NUL or a control character";
        break;
      }
    }
  }
  if (why.empty()) return {};
  return ClientError::bad_request(fmt::format("invalid relationship id: {}", why));
}

std::string checkpoint_key(std::string_view id) { return fmt::format("/sync/meta/{}.json", id); }
std::string migration_key(std::string_view id) { return fmt::format("/sync/migrations/{}.json", id); }
std::string root_identity_key(std::string_view id) { return fmt::format("/sync/roots/{}.json", id); }
std::string pull_ledger_key(std::string_view id) { return fmt::format("/sync/state/{}.json", id); }
std::string file_meta_dir(std::string_view id) { return fmt::format("/sync/files-v2/{}/", id); }
std::string file_meta_manifest_key(std::string_view id) {
  return fmt::format("/sync/files-v2/{}/manifest.json", id);
}
std::string file_meta_bucket_key(std::string_view id, std::string_view bucket) {
  return fmt::format("/sync/files-v2/{}/{}.json", id, bucket);
}
std::string files_index_key(std::string_view id) { return fmt::format("/sync/files-index/{}.json", id); }
std::string per_file_meta_dir(std::string_view id) { return fmt::format("/sync/files/{}/", id); }
std::string per_file_meta_key(std::string_view id, std::string_view path_hash) {
  return fmt::format("/sync/files/{}/{}.json", id, path_hash);
}
std::string activity_dir(std::string_view id) { return fmt::format("/sync/activity/{}/", id); }

}  // namespace fenndb::client
