// The update apply: from the status the routes hold (never the shared one)
// to a staged, verified executable and a running relauncher, reporting each
// step on the progress channel.
//
//   1 latest_version          "no latest_version in update info"
//   2 manifest verified again "manifest signature verify failed at apply time"
//   3 manifest read           "parse signed envelope"
//   4 this platform's entry   "signed envelope has no entry for platform {key}"
//     a safe file name        "signed envelope has an unsafe file name for platform {key}"
//   5 {download base}{file}, the entry's sha256 (its size is not used)
//   6 the running executable  "failed to determine current exe path"
//   7 the process id
//   8 the staged path, "fenndb-client.new" beside it  "current_exe has no parent"
//   9 download (downloading)  "download {url} -> {staged}"
//  10 verifying               "sha256 verify failed for {staged}"
//  11 staging: the executable's mode, then the relauncher  "failed to spawn relauncher"
//  12 complete
// The first failure sends {"phase":"error"} with its message alone and
// closes the channel; the client runs on and may try again. After complete
// the channel is closed, 500 ms pass, the line "update applied — exiting to
// let relauncher swap in new binary" is logged (info, target
// fenndb_client_lib::api::routes::update) and `on_complete` runs: the
// caller ends the process through its shutdown sequence, for which the
// relauncher waits.
//
// A file name is unsafe when it is empty or ".", or holds "/", "\", "..",
// "?", "#", white space or a control character: it enters the address.
//
// The staged file is created 0600 (O_NOFOLLOW: a planted link fails the
// download), written, synced, checked, and only then given the mode of the
// running executable; nothing downloaded runs unless both the signature and
// the digest passed. A failed download or check leaves it, not executable,
// for the next apply to overwrite.
//
// The download has an HTTP client of its own: 600 s for the whole
// exchange, up to 10 redirects, loopback without a proxy; `downloading`
// with 0 first, then at most one each 100 ms, and one with the final count.
//
// Thread safety: run_update_apply blocks for the whole apply; run it on a
// blocking pool, one at a time (UpdateState::try_begin_apply).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/update_records.h"
#include "update/update_progress.h"

namespace fenndb::update {

inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(600);
inline constexpr std::chrono::milliseconds kProgressInterval = std::chrono::milliseconds(100);
inline constexpr std::chrono::milliseconds kExitDelay = std::chrono::milliseconds(500);
inline constexpr const char* kApplyLogTarget = "fenndb_client_lib::api::routes::update";

struct ApplyHooks {
  // Polled during the download; false abandons it (shutdown).
  std::function<bool()> keep_going;
  // After a successful apply (the process is to end now).
  std::function<void()> on_complete;
};

// Whether a manifest's `file` may stand in the download address.
bool safe_download_name(std::string_view file);

// True after a successful apply (on_complete has run).
bool run_update_apply(const records::UpdateStatus& status, std::shared_ptr<ProgressChannel> progress,
                      const ApplyHooks& hooks);

}  // namespace fenndb::update
