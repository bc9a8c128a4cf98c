// A small in-process blob server behind the push's PushServer interface: it
// keeps chunks, files and links as a FennDB server does (a commit assembles
// files from stored chunks and refuses missing ones), counts requests,
// tracks how many chunk uploads run at once, and fails chosen requests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/blake3.h"
#include "platform/bytes.h"
#include "sync/push/push_paths.h"
#include "sync/push/push_server.h"
#include "sync/push/upload_prepare.h"

namespace fenndb::sync::test {

using client::ClientError;
using client::ClientResult;

// One mutex guards the maps and the request logs, because chunk uploads may arrive on several
// threads at once. The check, chunk, commit, delete and rename hooks run with that mutex held, so
// a hook must not call file_text or any other method that locks it; the mutex is not recursive.
class FakePushServer : public PushServer {
 public:
  // The prefix here goes into the hash that upload_chunk recomputes, so a caller that hashes
  // chunks with a different prefix is refused.
  records::BlobConfig config{"blake3", 4096, "fenn:"};
  // Hooks: a returned error fails that request before it has any effect.
  std::function<std::optional<ClientError>()> fail_config, fail_check, fail_commit;
  std::function<std::optional<ClientError>(const std::string& path)> fail_stream, fail_rename;
  // The argument counts from 1 over the life of the object and includes uploads that fail. With
  // parallel uploads the number follows the order in which threads get the lock.
  std::function<std::optional<ClientError>(int nth_chunk)> fail_chunk;
  // A returned status is answered as it is and the path stays stored; nullopt lets the delete go
  // ahead.
  std::function<std::optional<uint16_t>(const std::string& path)> delete_status;
  std::chrono::milliseconds chunk_delay{0};

  std::mutex mu;
  std::map<std::string, Bytes> chunks;
  std::map<std::string, Bytes> files;
  std::map<std::string, std::string> links;
  std::vector<size_t> check_group_sizes;
  // Commit bodies and deletes are logged before their hooks run, so refused requests count too. A
  // streamed path is logged only once its body has been read and the hook has let it pass.
  std::vector<std::string> commit_bodies, streamed, deleted, inspected, linked, queries;
  std::vector<std::pair<std::string, std::string>> renames;
  int chunk_uploads = 0;
  // Atomic because upload_chunk changes both counters before it takes the mutex.
  std::atomic<int> chunks_in_flight{0};
  std::atomic<int> max_chunks_in_flight{0};

  // Every version each path held, oldest first (a restore adds one too).
  std::map<std::string, std::vector<Bytes>> history;
  std::vector<std::pair<std::string, std::string>> restores;

  void put_file(const std::string& path, std::string_view content) { store(path, to_bytes(content)); }
  // Takes no lock: the request methods that call it already hold the mutex, and locking again
  // would deadlock. The history gets its copy first, since the next line moves the content away.
  void store(const std::string& path, Bytes content) {
    history[path].push_back(content);
    files[path] = std::move(content);
  }
  // Looks at files only, so a path that holds a link gives nullopt.
  std::optional<std::string> file_text(const std::string& path) {
    std::lock_guard l(mu);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return std::string(as_text(it->second));
  }
  static Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  ClientResult<records::BlobConfig> blob_config() override {
    if (fail_config)
      if (auto e = fail_config()) return *e;
    return config;
  }

  ClientResult<records::BlobCheckResponse> blob_check(const std::vector<std::string>& hashes) override {
    std::lock_guard l(mu);
    // Logged ahead of the hook, so a failed check still shows its group size.
    check_group_sizes.push_back(hashes.size());
    if (fail_check)
      if (auto e = fail_check()) return *e;
    records::BlobCheckResponse r;
    // Each hash goes to one of the two lists in the order asked, and a repeated hash is answered
    // each time.
    for (const auto& h : hashes) (chunks.contains(h) ? r.have : r.needed).push_back(h);
    return r;
  }

  ClientResult<void> upload_chunk(const std::string& hash, ByteView bytes) override {
    int now = ++chunks_in_flight;
    int seen = max_chunks_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now at 3 and seen at
    // 2, if another thread stores 4 first, seen becomes 4 and the loop ends without lowering it.
    while (now > seen && !max_chunks_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Sleeps before locking, so that uploads can overlap; under the mutex they would run one by
    // one.
    if (chunk_delay.count() > 0) std::this_thread::sleep_for(chunk_delay);
    std::lock_guard l(mu);
    // Comes before every return, so a refused upload does not stay counted as in flight.
    --chunks_in_flight;
    int nth = ++chunk_uploads;
    if (fail_chunk)
      if (auto e = fail_chunk(nth)) return *e;
    if (chunk_hash_hex(config.chunk_hash_prefix, bytes) != hash) {
      return ClientError::upstream_rejected(400, "engine refused /blobs/chunks/" + hash + ": hash mismatch");
    }
    chunks[hash] = Bytes(bytes.begin(), bytes.end());
    return {};
  }

  ClientResult<void> blob_commit(const std::string& body) override {
    std::lock_guard l(mu);
    commit_bodies.push_back(body);
    if (fail_commit)
      if (auto e = fail_commit()) return *e;
    auto doc = nlohmann::json::parse(body);
    // Files are built here first and stored only after the whole batch has passed, so one missing
    // chunk or wrong hash leaves every file as it was. An empty chunk list gives an empty file.
    std::map<std::string, Bytes> assembled;
    for (const auto& f : doc["files"]) {
      Bytes content;
      for (const auto& h : f["chunks"]) {
        auto it = chunks.find(h.get<std::string>());
        if (it == chunks.end()) return ClientError::upstream_rejected(400, "engine refused /blobs/commit: missing chunk");
        append(content, it->second);
      }
      // The hash covers the joined chunks without the prefix, and a file sent without content_hash
      // is not checked.
      if (f.contains("content_hash") && to_hex(blake3(content)) != f["content_hash"].get<std::string>()) {
        return ClientError::upstream_rejected(400, "engine refused /blobs/commit: content hash mismatch");
      }
      assembled[f["path"].get<std::string>()] = std::move(content);
    }
    for (auto& [p, c] : assembled) store(p, std::move(c));
    return {};
  }

  ClientResult<void> upload_file_stream(const std::string& remote_path, const std::optional<std::string>&,
                                        const BodyReader& body) override {
    if (fail_stream)
      if (auto e = fail_stream(remote_path)) return *e;
    Bytes content;
    uint8_t buf[8192];
    for (;;) {
      size_t n = FENNDB_TRY(body(std::span<uint8_t>(buf, sizeof buf)));
      if (n == 0) break;
      content.insert(content.end(), buf, buf + n);
    }
    // The lock waits until the body is fully read, so a slow reader does not block other requests.
    std::lock_guard l(mu);
    streamed.push_back(remote_path);
    store(remote_path, std::move(content));
    return {};
  }

  Result<HttpAnswer, std::string> delete_file(const std::string& remote_path) override {
    std::lock_guard l(mu);
    deleted.push_back(remote_path);
    if (delete_status)
      if (auto s = delete_status(remote_path)) return HttpAnswer{*s, {}};
    // The sum makes both erases run, where a logical or would skip the second. History is kept, so
    // a deleted file can still be restored.
    bool had = files.erase(remote_path) + links.erase(remote_path) > 0;
    return HttpAnswer{static_cast<uint16_t>(had ? 200 : 404), {}};
  }

  Result<HttpAnswer, std::string> inspect_link(const std::string& remote_path) override {
    std::lock_guard l(mu);
    inspected.push_back(remote_path);
    auto it = links.find(remote_path);
    // A regular file at this path also answers 404, since only links are searched.
    if (it == links.end()) return HttpAnswer{404, {}};
    return HttpAnswer{200, {{"x-fenndb-symlink-target", it->second}}};
  }

  Result<HttpAnswer, std::string> put_link(const std::string& remote_path, const std::string& target) override {
    std::lock_guard l(mu);
    linked.push_back(remote_path);
    links[remote_path] = target;
    return HttpAnswer{201, {}};
  }

  ClientResult<void> rename_remote_path(const std::string& from, const std::string& to) override {
    std::lock_guard l(mu);
    renames.emplace_back(from, to);
    if (fail_rename)
      if (auto e = fail_rename(from)) return *e;
    auto it = files.find(from);
    if (it == files.end()) return ClientError::server("remote returned HTTP 404 Not Found for rename " + from + " to " + to);
    // Adding the new key leaves the iterator valid, as std::map guarantees. History stays under
    // the old path and the new one gains no entry.
    files[to] = std::move(it->second);
    files.erase(from);
    return {};
  }

  ClientResult<bool> query_hashes(const std::string& scope, const std::string& path,
                                  const std::string& hash) override {
    std::lock_guard l(mu);
    queries.push_back(path);
    auto it = files.find(path);
    // An unknown path, one outside the scope or different content all give false rather than an
    // error; the first test also guards the use of the iterator.
    return it != files.end() && is_same_or_under(path, scope) && to_hex(blake3(it->second)) == hash;
  }
  // Every file as added: a whole listing, whatever the root asked from.
  ClientResult<records::RemoteSyncDiffResponse> sync_diff(const std::optional<std::string>&) override {
    std::lock_guard l(mu);
    records::RemoteSyncDiffResponse out;
    // The root hash is fixed, so it does not show whether files have changed.
    out.root_hash = "fake-head";
    for (const auto& [path, bytes] : files) out.changes.files_added.push_back({path, to_hex(blake3(bytes)), bytes.size(), {}, {}});
    return out;
  }
  ClientResult<std::vector<ServerFileVersion>> version_history(const std::string& remote_path) override {
    std::lock_guard l(mu);
    std::vector<ServerFileVersion> out;
    // The content hash doubles as the version id that restore_version looks up, so versions with
    // equal content share one id. An unknown path yields an empty list.
    for (const Bytes& v : history[remote_path]) out.push_back({to_hex(blake3(v)), to_hex(blake3(v)), 0});
    return out;
  }
  ClientResult<void> restore_version(const std::string& remote_path, const std::string& version_id) override {
    std::lock_guard l(mu);
    restores.emplace_back(remote_path, version_id);
    for (const Bytes& v : history[remote_path]) {
      if (to_hex(blake3(v)) == version_id) {
        // The copy is needed because store appends to the very vector that v refers to, which may
        // move its elements. Returning at once also keeps the loop from using stale iterators.
        // Restoring A after A, B leaves A, B, A.
        store(remote_path, Bytes(v));
        return {};
      }
    }
    return ClientError::server("remote returned HTTP 404 Not Found for restore_file");
  }
};

// The state documents of a push in memory.
class FakePushState : public PushState {
 public:
  std::map<std::string, records::FileSyncMeta> metas;  // one relationship is enough for tests
  std::optional<records::SyncPathMigration> migration;
  // Counts saves with at least one record, including those that fail_save then refuses.
  int save_calls = 0;
  int whole_loads = 0;  // reads of every record
  std::function<std::optional<ClientError>()> fail_save;

  ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(const std::string&) override {
    ++whole_loads;
    std::vector<records::FileSyncMeta> out;
    for (auto& [p, m] : metas) out.push_back(m);
    return out;
  }
  ClientResult<std::vector<records::FileSyncMeta>> find_file_metas(const std::string&,
                                                                    const std::vector<std::string>& paths) override {
    std::vector<records::FileSyncMeta> out;
    // The set drops repeated paths and sorts the result; paths without a record are left out. This
    // does not count as a whole load.
    for (const auto& p : std::set<std::string>(paths.begin(), paths.end()))
      if (auto it = metas.find(p); it != metas.end()) out.push_back(it->second);
    return out;
  }
  ClientResult<void> save_file_metas(const std::string&, const std::vector<records::FileSyncMeta>& list) override {
    // Returns before the counter and the hook, so an empty save is neither counted nor failed.
    if (list.empty()) return {};
    ++save_calls;
    if (fail_save)
      if (auto e = fail_save()) return *e;
    // Replaces the record of a path already known and leaves the others alone.
    for (const auto& m : list) metas[m.path] = m;
    return {};
  }
  ClientResult<void> delete_file_meta(const std::string&, const std::string& path) override {
    // Erasing a path without a record is still a success.
    metas.erase(path);
    return {};
  }
  std::optional<records::SyncPathMigration> get_path_migration(const std::string&) override { return migration; }
  ClientResult<void> clear_path_migration(const std::string&) override {
    migration.reset();
    return {};
  }
  // No method here writes it, so a test sets it directly.
  std::optional<records::SyncCheckpoint> checkpoint;
  std::optional<records::SyncCheckpoint> get_checkpoint(const std::string&) override { return checkpoint; }
  std::optional<records::SyncRootIdentity> root;
  std::optional<records::SyncRootIdentity> get_root_identity(const std::string&) override { return root; }
  ClientResult<void> set_root_identity(const records::SyncRootIdentity& identity) override {
    root = identity;
    return {};
  }
  // Grows across calls and keeps repeats, so it shows every noted push in order.
  std::vector<records::PushedFile> pushed;
  ClientResult<void> note_pushed(const std::string&, const std::vector<records::PushedFile>& files) override {
    pushed.insert(pushed.end(), files.begin(), files.end());
    return {};
  }
};

}  // namespace fenndb::sync::test
