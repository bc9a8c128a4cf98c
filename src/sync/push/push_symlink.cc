/*
 * Brings one symbolic link on the server up to date with the local one. Unless the scan is full,
 * the remote target is fetched and hashed with the path, and a match with the queued hash ends the
 * work without a write. In every other case the link is put, and that answer alone decides between
 * pushed and failed. The queued item travels back inside the result.
 */
#include "sync/push/push_symlink.h"

#include <boost/beast/http/status.hpp>

#include "platform/log.h"
#include "sync/push/push_paths.h"
#include "sync/push/push_progress.h"

namespace fenndb::sync {
namespace {

using client::ClientError;

// Accepts tab and 0x20 to 0x7E, so a target holding a UTF-8 byte such as 0xC3 is refused; an empty
// value passes.
bool printable_header(const std::string& v) {
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The remote link's target, nullopt when none is there, or the failure.
Result<std::optional<std::string>, ClientError> inspect(PushServer& server, const std::string& path) {
  auto answer = server.inspect_link(path);
  if (!answer) return ClientError::server("failed to inspect remote symlink " + path + ": " + answer.error());
  // A missing link is an ordinary answer, kept apart from the other non-2xx codes, which become
  // errors.
  if (answer->status == 404) return std::optional<std::string>();
  if (answer->status < 200 || answer->status > 299) {
    return ClientError::server("remote returned HTTP " + status_with_reason(answer->status) +
                               " while inspecting symlink " + path);
  }
  const auto& h = answer->headers;
  auto it = h.find("x-fenndb-symlink-target");
  if (it == h.end()) it = h.find("x-fenndb-link-target");
  // A 2xx answer without a usable target counts as no link, which makes the caller go on to the
  // put.
  if (it == h.end() || !printable_header(it->second)) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

}  // namespace

std::string status_with_reason(uint16_t status) {
  // Boost maps a code it doesn't know, such as 599, to its unknown status, whose placeholder
  // reason is replaced below.
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  std::string text(reason.data(), reason.size());
  if (text.empty() || text == "<unknown-status>") text = "<unknown status code>";
  return std::to_string(status) + " " + text;
}

SymlinkResult push_symlink(PushServer& server, QueuedSymlink item, bool full) {
  if (!full) {
    auto remote = inspect(server, item.remote_path);
    // Inspection only saves a write, so its failure is logged and the put still runs.
    if (!remote) {
      log::get(kPushLogTarget)
          ->debug("failed to inspect remote symlink {} before push; falling back to create/update: {}",
                  item.remote_path, remote.error().display());
    } else if (*remote && symlink_link_hash(item.remote_path, **remote) == item.link_hash) {
      return {std::move(item), SymlinkOutcome::kAlreadyCurrent, std::nullopt};
    }
  }
  auto answer = server.put_link(item.remote_path, item.target);
  if (!answer) {
    // The message is built before item is moved into the result, because it reads
    // item.remote_path.
    auto err = ClientError::server("failed to create symlink " + item.remote_path + ": " + answer.error());
    return {std::move(item), SymlinkOutcome::kFailed, std::move(err)};
  }
  if (answer->status < 200 || answer->status > 299) {
    auto err = ClientError::server("remote returned HTTP " + status_with_reason(answer->status) + " for symlink " +
                                   item.remote_path);
    return {std::move(item), SymlinkOutcome::kFailed, std::move(err)};
  }
  return {std::move(item), SymlinkOutcome::kPushed, std::nullopt};
}

records::FileSyncMeta synced_file_meta(const QueuedSymlink& link) {
  // The last value is the time of this call, so records made twice from one link can differ there.
  return records::FileSyncMeta{link.remote_path, link.link_hash, 0, link.modified_ms, records::SyncStatus::kSynced,
                               unix_now_ms()};
}

}  // namespace fenndb::sync
