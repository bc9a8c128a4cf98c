// Small in-process fakes of what the pull pass needs: a server that keeps
// chunks by name and answers one diff, and a state store in memory (or in a
// file, for the crash tests). They behave like the real ones on the paths
// the tests take and can be told to fail.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sync/push/push_test_files.h"
#include "records/json_form.h"
#include "sync/chunk_codec.h"
#include "sync/pull/pull.h"

namespace fenndb::sync::test {

class FakeServer : public PullServer {
 public:
  explicit FakeServer(uint64_t chunk_size = 4, std::string prefix = "chunk:")
      : config_{"blake3", chunk_size, std::move(prefix)} {}

  // Stores `content` as chunks and returns its diff entry.
  records::RemoteSyncFileEntry publish(std::string path, std::string_view content) {
    records::RemoteSyncFileEntry e;
    e.path = std::move(path);
    e.hash = content_hash_hex(as_bytes(content));
    e.size = content.size();
    const uint64_t cs = config_.chunk_size;
    for (uint64_t off = 0; off < content.size(); off += cs) {
      const auto piece = content.substr(off, cs);
      const std::string h = chunk_hash_hex(config_.chunk_hash_prefix, as_bytes(piece));
      chunks_[h] = std::string(piece);
      e.chunk_hashes.push_back(h);
    }
    return e;
  }
  std::string chunk_name(std::string_view piece) const {
    return chunk_hash_hex(config_.chunk_hash_prefix, as_bytes(piece));
  }

  // What the next diff answers.
  records::RemoteSyncDiffResponse diff{"root-1", {}};

  // Faults.
  std::optional<client::ClientError> blob_config_error;
  std::optional<client::ClientError> diff_error;
  int fail_chunk_request = 0;             // 1-based request number that fails
  std::set<std::string> omit;             // hashes left out of answers
  std::map<std::string, std::string> tamper;  // hash -> bytes sent instead
  std::vector<std::string> extra_unasked;  // hashes sent without being asked

  // What was asked.
  std::vector<std::optional<std::string>> diff_requests;
  std::vector<std::vector<std::string>> chunk_requests;
  std::vector<uint64_t> chunk_request_expected;

  client::ClientResult<records::BlobConfig> blob_config() override {
    if (blob_config_error) return *blob_config_error;
    return config_;
  }
  client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(
      const std::optional<std::string>& since) override {
    diff_requests.push_back(since);
    if (diff_error) return *diff_error;
    return diff;
  }
  client::ClientResult<bool> query_hashes(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  client::ClientResult<std::vector<PulledChunk>> sync_chunks(const std::vector<std::string>& hashes,
                                                             uint64_t expected, uint64_t) override {
    chunk_requests.push_back(hashes);
    chunk_request_expected.push_back(expected);
    if (static_cast<int>(chunk_requests.size()) == fail_chunk_request)
      return client::ClientError::server("sync_chunks returned HTTP 503 Service Unavailable: busy");
    std::vector<PulledChunk> r;
    for (const auto& h : hashes) {
      if (omit.contains(h) || !chunks_.contains(h)) continue;
      r.push_back({h, to_bytes(tamper.contains(h) ? tamper[h] : chunks_[h])});
    }
    for (const auto& h : extra_unasked) r.push_back({h, to_bytes("unasked")});
    return r;
  }

  size_t hashes_requested() const {
    size_t n = 0;
    for (const auto& r : chunk_requests) n += r.size();
    return n;
  }

 private:
  records::BlobConfig config_;
  std::map<std::string, std::string> chunks_;
};

class FakeState : public PullState {
 public:
  std::optional<records::SyncCheckpoint> checkpoint;
  std::map<std::string, records::FileSyncMeta> metas;  // by path
  std::optional<records::PullLedger> ledger;
  bool fail_set_checkpoint = false;
  bool fail_save = false;
  bool fail_load = false;
  int checkpoint_writes = 0;
  int save_calls = 0;

  std::optional<records::SyncCheckpoint> get_checkpoint(const std::string&) override { return checkpoint; }
  client::ClientResult<void> set_checkpoint(const records::SyncCheckpoint& c) override {
    if (fail_set_checkpoint) return client::ClientError::server("failed to store /sync/meta/r.json in state database: full");
    ++checkpoint_writes;
    checkpoint = c;
    return {};
  }
  std::optional<records::PullLedger> get_pull_ledger(const std::string&) override { return ledger; }
  client::ClientResult<void> set_pull_ledger(const records::PullLedger& l) override {
    ledger = l;
    return {};
  }
  client::ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(const std::string&) override {
    if (fail_load) return client::ClientError::server("failed to list");
    std::vector<records::FileSyncMeta> out;
    for (const auto& [p, m] : metas) out.push_back(m);
    return out;
  }
  client::ClientResult<void> save_file_metas(const std::string&, const std::vector<records::FileSyncMeta>& ms) override {
    ++save_calls;
    if (fail_save) return client::ClientError::server("failed to store JSON batch in state database: full");
    for (const auto& m : ms) metas[m.path] = m;
    return {};
  }
  client::ClientResult<void> delete_file_meta(const std::string&, const std::string& path) override {
    metas.erase(path);
    return {};
  }
};

// Records kept in a file, one JSON line per save, each forced to disk before
// the save returns: what a crashed child leaves is what it recorded.
class FileState final : public FakeState {
 public:
  explicit FileState(std::filesystem::path file) : file_(std::move(file)) {}
  // The ledger in a file beside the records, replaced whole and forced to
  // disk, so that a killed child's mark is what the next pass reads.
  std::optional<records::PullLedger> get_pull_ledger(const std::string&) override {
    std::ifstream in(ledger_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto l = records::from_json<records::PullLedger>(ss.str());
    if (!l.ok()) return std::nullopt;
    return *l;
  }
  client::ClientResult<void> set_pull_ledger(const records::PullLedger& l) override {
    const std::string text = records::to_json(l);
    const std::string tmp = ledger_file().string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    std::filesystem::rename(tmp, ledger_file());
    return FakeState::set_pull_ledger(l);
  }
  client::ClientResult<void> save_file_metas(const std::string& rel,
                                             const std::vector<records::FileSyncMeta>& ms) override {
    std::string line;
    for (const auto& m : ms) line += records::to_json(m) + "\n";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    return FakeState::save_file_metas(rel, ms);
  }
  static std::map<std::string, records::FileSyncMeta> read(const std::filesystem::path& file) {
    std::map<std::string, records::FileSyncMeta> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      auto m = records::file_sync_meta_from_json(line);
      if (m) out[m->path] = *m;
    }
    return out;
  }

 private:
  std::filesystem::path ledger_file() const { return file_.string() + ".ledger"; }
  std::filesystem::path file_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline records::FileSyncMeta meta_for(const std::string& path, std::string_view content) {
  records::FileSyncMeta m;
  m.path = path;
  m.content_hash = content_hash_hex(as_bytes(content));
  m.size = content.size();
  return m;
}

}  // namespace fenndb::sync::test
