// The working state one pull pass hands between its stages: the inputs, the
// open local folder, the records of the last sync, and the result being
// counted. Internal to the pull (pull*.cc).
//
// Thread safety: owned by the pass's thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "platform/rooted_dir.h"
#include "records/config_records.h"
#include "records/server_records.h"
#include "records/state_records.h"
#include "sync/path_warnings.h"
#include "sync/pull/pull.h"
#include "sync/pull/pull_ports.h"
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
  // The records of the last sync, by server path: all of them, or, when
  // `look_up_each`, those looked up so far (a pass that names few paths
  // reads only theirs).
  std::map<std::string, records::FileSyncMeta> records;
  bool hold_checkpoint = false;
  // The ledger as the pass found it, and the failures of paths (by server
  // path) as this pass leaves them.
  records::PullLedger ledger;
  std::map<std::string, records::PullFailure> prior_failures;
  std::map<std::string, records::PullFailure> failures;
  std::set<std::string> failed_now;
  // The files the push put on the server that this pass could not settle;
  // the next pass asks about them again.
  std::vector<records::PushedFile> pushed_left;
  // The files this pass put in place. While the checkpoint stays behind
  // them, the diff from it may net a later server change of one away (a
  // deletion, a move), so they join the ledger as pushed files do.
  std::vector<records::PushedFile> placed;
  std::set<std::string> removed;  // the files this pass deleted here
  bool records_loaded = false;      // false: `records` may lack some that are stored
  // Records to remove, written together once a stage's deletions are done
  // (one write per bucket, not one per file).
  std::vector<std::string> forgotten;
  // Each path's warning reaches the log once until its text changes; the
  // counts and the error list still hold it on every pass.
  PathWarnings* warnings = nullptr;
  bool look_up_each = false;
  std::set<std::string> without_record;  // looked up and absent

  // A change failed: warn, list, count. kNo: trying again cannot help (a
  // refused path). kYes: a later try may pass, so the checkpoint is held
  // back. kStands: the failure cannot heal by itself.
  enum class Retry : uint8_t { kNo, kYes, kStands };
  void fail(std::string message, Retry retry);
  // The same for the change of one server path. A kYes failure of a path
  // that failed on the passes before holds the checkpoint only until its
  // kPassesBeforeStanding-th pass in a row; from then on, as a kStands
  // failure at once, it is a standing error of the path: listed on every
  // pass until the path is applied, and tried again whenever the server
  // lists it (a change of the path, a force-resync).
  void fail(const std::string& path, std::string message, Retry retry);
  // The change of `path` was applied: any failure it had is over.
  void settle(const std::string& path);
  // The failure of one path that trying again cannot help.
  void fail_once(const std::string& path, std::string message);
  // Listed and warned, but not counted as a failure.
  void note(std::string message);
  // The same for one path, warned once until its text changes.
  void note(const std::string& path, std::string message);

  // Null when the path has no record, or none could be read.
  const records::FileSyncMeta* record_of(const std::string& remote_path);
  // False when the records could not be read, so a path may have one.
  bool record_known(const std::string& remote_path);
  void remember(const records::FileSyncMeta& meta);
  void forget_record(const std::string& remote_path);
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

inline constexpr uint32_t kPassesBeforeStanding = 3;

// A link inside the folder stays until the user moves it: trying again
// cannot help. A name too long for the folder, a refused permission, a file
// or folder where the other is needed, a read-only file system: these stay
// until someone changes the folder. Every other file-system failure may
// pass.
Pass::Retry retry_for(const IoError& e);

// The ledger: read at the start of the pass (with the sweep of temporary
// files an unfinished pass left), marked open before files are written,
// and stored at the end with the failures the pass leaves, each standing
// one listed in the result. A pass that holds its checkpoint back keeps
// every file the ledger named and adds those it placed: the next diff
// still starts from the old checkpoint.
void open_ledger(Pass& pass);
void mark_writing(Pass& pass);
void close_ledger(Pass& pass);

// The files of the ledger (pushed since the checkpoint, or placed by a pull
// that kept it) that the diff does not name, and
// that the server no longer holds as pushed, join `changes`: as modified
// files when the server holds another version, else as deletions.
// `diff_lists_all`: the diff is a listing of the whole tree. `restored`: it
// came in place of a diff whose root the server refused, so the server may
// be one restored from an older copy, and a pushed file it lacks is no
// deletion to carry into the folder. A listing from no checkpoint names
// every file the server holds: a synced record it leaves out is a deletion
// too.
void check_pushed(Pass& pass, records::RemoteSyncChanges& changes, bool diff_lists_all, bool restored);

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
