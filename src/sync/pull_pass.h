// The working state one pull pass hands between its stages: the inputs, the
// open local folder, the records of the last sync, and the result being
// counted. Internal to the pull (pull*.cc).
//
// Thread safety: owned by the pass's thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "platform/rooted_dir.h"
#include "records/config_records.h"
#include "records/server_records.h"
#include "records/state_records.h"
#include "sync/pull.h"
#include "sync/pull_ports.h"
#include "sync/sync_paths.h"

namespace fenndb::sync::pull_detail {

const std::shared_ptr<spdlog::logger>& logger();

struct Pass {
  PullServer& server;
  PullState& state;
  const records::SyncRelationship& rel;
  const PullOptions& options;
  Dir& root;  // the relationship's local folder
  PullResult& result;
  std::vector<std::string> nested_roots;
  std::map<std::string, records::FileSyncMeta> records;  // by server path
  bool hold_checkpoint = false;

  // A change failed: warn, list, count. A failure that may pass on a later
  // try holds the checkpoint back.
  enum class Retry : bool { kNo, kYes };
  void fail(std::string message, Retry retry);
  // Listed and warned, but not counted as a failure.
  void note(std::string message);

  const records::FileSyncMeta* record_of(const std::string& remote_path) const;
};

// A selected added or modified file and where it goes.
struct SelectedFile {
  const records::RemoteSyncFileEntry* entry;
  LocalPlace place;
};

// The split of a relative local path into its folder and its name.
struct ParentAndName {
  std::string parent;  // "" for the folder itself
  std::string name;
};
ParentAndName split_relative(std::string_view relative);

// A link inside the folder stays until the user moves it: trying again
// cannot help. Every other file-system failure may pass.
Pass::Retry retry_for(const IoError& e);

// The text of a refused server path.
std::string refused_text(std::string_view remote, PathRefusal why);

// Maps a server path of a deletion or link; reports a refusal as a
// permanent failure and passes over paths outside the root. None when the
// entry goes no further.
std::optional<LocalPlace> map_or_report(Pass& pass, std::string_view remote);

// Selection: nested roots, filter, mapping, parent folder.
std::vector<SelectedFile> select_changed_files(Pass& pass, const records::RemoteSyncChanges& changes);

// Planning, fetch and assembly of the selected files.
void pull_files(Pass& pass, const records::BlobConfig& config, const std::vector<SelectedFile>& files);

// Remote deletions (when propagated) and links.
void apply_file_deletions(Pass& pass, const std::vector<records::RemoteSyncDeletedEntry>& deleted);
void apply_symlinks(Pass& pass, const records::RemoteSyncChanges& changes);
void apply_symlink_deletions(Pass& pass, const std::vector<records::RemoteSyncDeletedEntry>& deleted);

// The plain content hash of a regular file, read without following a link;
// "" when it cannot be read.
std::string hash_local_file(const Dir& dir, std::string_view name);

int64_t now_ms();

}  // namespace fenndb::sync::pull_detail
