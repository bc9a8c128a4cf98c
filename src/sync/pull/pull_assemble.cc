// Pulled file assembly. Three stages over the selected files:
//
//   plan     each file's local copy is read once: its chunks (by name, with
//            offset and length) and its whole-content hash; every chunk it
//            lacks becomes a Need, in file order.
//   fetch    the Needs are taken in windows of at most fetch_budget_bytes
//            (estimated from the file sizes), each window in requests of at
//            most request_max_hashes hashes and request_max_bytes bytes,
//            as many in flight as the server takes; every chunk is checked
//            against its name on the thread that received it.
//   assemble files are written in plan order from reused local chunks (each
//            hashed again) and the window's chunks; a file larger than a
//            window stays open across windows. Each file is checked against
//            the server's content hash, forced to disk, a changed local copy
//            kept aside, swapped into place, its folder forced to disk, and
//            only then recorded.
//
// A failed request ends fetching: every file not yet in place is skipped,
// and a temporary file in progress is removed.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/blake3.h"
#include "platform/log_text.h"
#include "sync/chunk_codec.h"
#include "sync/conflict_name.h"
#include "sync/pull/pull_pass.h"
#include "sync/pull/pull_temp.h"

namespace fenndb::sync::pull_detail {

namespace {

using records::BlobConfig;
using records::RemoteSyncFileEntry;

struct LocalChunk {
  uint64_t offset;
  uint64_t length;
};

struct Plan {
  const SelectedFile* file;
  std::string parent;  // relative folder
  std::string name;
  std::unordered_map<std::string, LocalChunk> local_chunks;
  std::optional<EntryStat> local_stat;  // the target as planned, when present
  std::string local_hash;               // its content hash; "" when unknown
  size_t first_need = 0;
};

struct Need {
  uint32_t plan;
  uint32_t pos;
};

// A chunk's expected length, for the byte budgets: what the announced chunk
// size gives. Chunks stored under an older chunk size may be longer; only
// the file's size bounds them.
uint64_t chunk_estimate(const RemoteSyncFileEntry& e, size_t pos, uint64_t chunk_size) {
  if (chunk_size == 0) return std::max<uint64_t>(e.size, 1);
  const uint64_t start = static_cast<uint64_t>(pos) * chunk_size;
  if (start >= e.size) return chunk_size;
  return std::min(chunk_size, e.size - start);
}

// One open folder at a time: consecutive files mostly share it.
// The handle stays valid for whoever keeps it, also when the folder is
// renamed meanwhile.
class DirCache {
 public:
  explicit DirCache(const Dir& root) : root_(root) {}
  Result<const Dir*, IoError> get(const std::string& rel) {
    if (dir_ && rel_ == rel) return dir_.get();
    dir_.reset();
    auto d = root_.open_subdir(rel, /*create=*/false);
    if (!d) return d.error();
    dir_ = std::make_shared<const Dir>(std::move(*d));
    rel_ = rel;
    return dir_.get();
  }
  // The folder last given by get.
  std::shared_ptr<const Dir> held() const { return dir_; }

 private:
  const Dir& root_;
  std::shared_ptr<const Dir> dir_;
  std::string rel_;
};

// Reads the local copy in chunk_size pieces: each piece's chunk name and
// place, and the hash of the whole. Absent: empty. A failure leaves both
// empty and warns: everything is then fetched.
void read_local_copy(const BlobConfig& config, const Dir& dir, Plan& plan) {
  auto st = dir.lstat(plan.name);
  if (!st || !st->has_value()) return;
  plan.local_stat = **st;
  if ((*st)->kind != EntryKind::kRegular) return;
  auto warn = [&](const IoError& e) {
    logger()->warn("failed to hash existing local file {} (will refetch in full): {}",
                   quoted_path(plan.file->place.local), client::ClientError::io(e).display());
    plan.local_chunks.clear();
    plan.local_hash.clear();
  };
  auto file = dir.open_file(plan.name, {.read = true});
  if (!file) {
    if (file.error().kind != IoErrorKind::NotFound) warn(file.error());
    return;
  }
  Blake3 whole;
  const uint64_t piece = config.chunk_size == 0 ? (1u << 20) : config.chunk_size;
  Bytes buf(static_cast<size_t>(piece));
  uint64_t offset = 0;
  for (;;) {
    size_t filled = 0;
    while (filled < buf.size()) {
      auto n = (*file)->read_at(offset + filled, std::span(buf).subspan(filled));
      if (!n) return warn(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    if (filled == 0) break;
    const ByteView data(buf.data(), filled);
    whole.update(data);
    if (config.chunk_size != 0)
      plan.local_chunks[chunk_hash_hex(config.chunk_hash_prefix, data)] = {offset, filled};
    offset += filled;
    if (filled < buf.size()) break;
  }
  plan.local_hash = to_hex(whole.finalize());
}

std::vector<Plan> plan_files(Pass& pass, const BlobConfig& config, const std::vector<SelectedFile>& files,
                             std::vector<Need>& needs) {
  std::vector<Plan> plans;
  plans.reserve(files.size());
  DirCache dirs(pass.root);
  for (const auto& f : files) {
    auto [parent, name] = split_relative(f.place.relative);
    Plan plan{&f, std::move(parent), std::move(name), {}, {}, {}, needs.size()};
    if (auto dir = dirs.get(plan.parent)) read_local_copy(config, **dir, plan);
    const auto& hashes = f.entry->chunk_hashes;
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (!plan.local_chunks.contains(hashes[i]))
        needs.push_back({static_cast<uint32_t>(plans.size()), static_cast<uint32_t>(i)});
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// The chunks of one window, each checked against its name.
struct Window {
  std::unordered_map<std::string, Bytes> chunks;
  std::unordered_map<std::string, std::string> refused;  // hash -> why
  void clear() {
    chunks.clear();
    refused.clear();
  }
};

std::string fetch_failed(const client::ClientError& e) { return "sync_chunks failed: " + e.display(); }

// Sends one request and keeps what checks out. Returns the pass's
// chunk_fetch_error text when the request fails as a whole.
std::optional<std::string> fetch_request(Pass& pass, const BlobConfig& config,
                                         const std::vector<std::string>& hashes,
                                         const std::unordered_map<std::string, uint64_t>& bound,
                                         uint64_t expected, Window& w) {
  uint64_t most = 0;
  for (const auto& [name, size] : bound) most = most > UINT64_MAX - size ? UINT64_MAX : most + size;
  auto answer = pass.server.sync_chunks(hashes, expected, most);
  if (!answer) return fetch_failed(answer.error());
  for (auto& [name, data] : *answer) {
    auto it = bound.find(name);
    if (it == bound.end()) continue;  // not asked for in this request
    const std::string* hash = &it->first;
    if (data.size() > it->second) {
      w.refused[*hash] = fmt::format("chunk {} is longer than the file allows ({} bytes)", *hash, data.size());
    } else if (!same_hash(chunk_hash_hex(config.chunk_hash_prefix, data), *hash)) {
      w.refused[*hash] = fmt::format("chunk {} does not match its content", *hash);
    } else {
      w.refused.erase(*hash);
      w.chunks[*hash] = std::move(data);
      continue;
    }
    logger()->warn("{}", w.refused[*hash]);
  }
  return std::nullopt;
}

// One request of a window: its hashes, the largest file each may belong
// to, and the bytes they should hold.
struct Request {
  std::vector<std::string> hashes;
  std::unordered_map<std::string, uint64_t> bound;
  uint64_t bytes = 0;
};

// Sends a window's requests in order, as many at once as the server takes,
// each answer decoded and checked on the thread that sent it. The first
// failure in request order is the window's; once a failure (or a stop) is
// seen no request is sent any more, and the answers of those in flight are
// dropped.
std::optional<std::string> send_requests(Pass& pass, const BlobConfig& config,
                                         const std::vector<Request>& requests, Window& w) {
  const std::atomic<bool>* stop = pass.options.stop;
  const size_t at_once = std::min(std::max<size_t>(pass.server.chunk_requests_at_once(), 1),
                                  std::max<size_t>(requests.size(), 1));
  if (at_once == 1) {
    for (const Request& r : requests) {
      if (stop && stop->load()) return std::string("sync stopped");
      if (auto err = fetch_request(pass, config, r.hashes, r.bound, r.bytes, w)) return err;
    }
    return std::nullopt;
  }
  struct Answer {
    Window window;
    std::optional<std::string> error;
    bool sent = false;
  };
  std::vector<Answer> answers(requests.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= requests.size()) return;
      Answer& a = answers[i];
      a.sent = true;
      if (stop && stop->load()) {
        a.error = "sync stopped";
      } else {
        try {
          a.error = fetch_request(pass, config, requests[i].hashes, requests[i].bound,
                                  requests[i].bytes, a.window);
        } catch (const std::exception& e) {
          a.error = "sync_chunks failed: " + std::string(e.what());
        }
      }
      if (a.error) failed = true;
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (size_t t = 1; t < at_once; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: fewer requests at once.
  }
  work();
  for (auto& t : helpers) t.join();
  for (Answer& a : answers) {
    if (!a.sent) break;  // after a failure
    if (a.error) return a.error;
    for (auto& [hash, why] : a.window.refused) w.refused[hash] = std::move(why);
    for (auto& [hash, data] : a.window.chunks) {
      w.refused.erase(hash);
      w.chunks[hash] = std::move(data);
    }
  }
  return std::nullopt;
}

// Fetches the Needs from `begin` on, as many as the budget allows; sets
// `end` past the last one taken.
// Fetching ahead, two windows are held at once (one written, one fetched),
// each in half the budget; and one window serves so many files at most, so
// that the writing of many small files starts before all are fetched.
constexpr size_t kAheadWindowFiles = 512;

std::optional<std::string> fetch_window(Pass& pass, const BlobConfig& config, const std::vector<Plan>& plans,
                                        const std::vector<Need>& needs, size_t begin, size_t& end,
                                        Window& w) {
  const PullOptions& o = pass.options;
  const uint64_t budget = o.fetch_ahead ? std::max<uint64_t>(o.fetch_budget_bytes / 2, 1) : o.fetch_budget_bytes;
  const size_t most_files = o.fetch_ahead ? kAheadWindowFiles : SIZE_MAX;
  size_t files = 0;
  uint32_t last_plan = UINT32_MAX;
  std::vector<std::string> order;
  std::unordered_map<std::string, uint64_t> estimate;
  std::unordered_map<std::string, uint64_t> bound;  // the largest size of a file that needs it
  uint64_t total = 0;
  for (end = begin; end < needs.size(); ++end) {
    if (needs[end].plan != last_plan) {
      if (files == most_files) break;
      last_plan = needs[end].plan;
      ++files;
    }
    const auto& e = *plans[needs[end].plan].file->entry;
    const std::string& h = e.chunk_hashes[needs[end].pos];
    const uint64_t est = chunk_estimate(e, needs[end].pos, config.chunk_size);
    if (auto it = estimate.find(h); it != estimate.end()) {
      it->second = std::max(it->second, est);
      bound[h] = std::max(bound[h], e.size);
      continue;
    }
    bound[h] = e.size;
    if (!order.empty() && total + est > budget) break;
    order.push_back(h);
    estimate.emplace(h, est);
    total += est;
  }
  std::vector<Request> requests;
  for (size_t i = 0; i < order.size();) {
    Request& r = requests.emplace_back();
    for (; i < order.size() && r.hashes.size() < o.request_max_hashes; ++i) {
      const uint64_t est = estimate.at(order[i]);
      if (!r.hashes.empty() && r.bytes + est > o.request_max_bytes) break;
      r.hashes.push_back(order[i]);
      r.bound.emplace(order[i], bound.at(order[i]));
      r.bytes += est;
    }
  }
  return send_requests(pass, config, requests, w);
}

// Files are written and put in place in groups. When windows are fetched
// ahead, a group is put in place (forced to disk, renamed, recorded) on a
// thread of its own while the next one is written; the pass's counters and
// records are then shared under `pass_mu_`.
class Assembler {
 public:
  Assembler(Pass& pass, const BlobConfig& config, std::vector<Plan>& plans)
      : pass_(pass), config_(config), plans_(plans), open_dirs_(pass.root), dirs_(pass.root) {
    if (pass.options.fetch_ahead) {
      placer_ = std::thread([this] { run_placer(); });
      recorder_ = std::thread([this] { run_recorder(); });
    }
  }
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;
  // No temporary file outlives the pass, whichever way it ends.
  ~Assembler() {
    if (open_) discard();
    if (placer_.joinable()) {
      wait_idle();
      {
        std::lock_guard g(place_mu_);
        quit_ = true;
      }
      place_cv_.notify_all();
      placer_.join();
      recorder_.join();
    }
    for (const auto& st : staged_) (void)st.dir->unlink(temp_name(plans_[st.plan]));
  }

  bool done() const { return cur_ == plans_.size(); }

  // The first Need not yet consumed.
  size_t next_need(size_t fallback) const {
    if (done()) return fallback;
    return open_ ? need_ : plans_[cur_].first_need;
  }

  // Writes files while their chunks are at hand; stops at a chunk that a
  // later window brings (Need index `window_end` or beyond).
  void advance(const Window& w, size_t window_end) {
    while (!done()) {
      Plan& p = plans_[cur_];
      if (!open_ && !start(p)) {
        ++cur_;
        continue;
      }
      if (!write_chunks(p, w, window_end)) {
        if (open_) return flush();  // waiting for the next window
        ++cur_;
        continue;
      }
      finish(p);
      ++cur_;
    }
    flush();
  }

  // After a failed request: the files already whole go in place, every
  // other one is skipped.
  void skip_rest(const std::string& reason) {
    if (open_) discard();
    drain();
    for (; cur_ < plans_.size(); ++cur_) {
      pass_.fail(fmt::format("skipping {} ({})", plans_[cur_].file->entry->path, reason), Pass::Retry::kYes);
    }
  }

 private:
  static std::string temp_name(const Plan& p) { return pull_temp_name(p.name); }

  bool start(Plan& p) {
    // A path listed twice shares its temporary file: the first one goes in
    // place, and is recorded, before the second is written.
    if (staged_targets_.contains(p.file->place.relative)) drain();
    auto dir = open_dirs_.get(p.parent);
    if (!dir) return fail_io_closed(p, dir.error());
    dir_ = open_dirs_.held();
    local_.reset();
    if (!p.local_chunks.empty()) {
      auto f = dir_->open_file(p.name, {.read = true});
      if (f) local_ = std::move(*f);
      else if (f.error().kind != IoErrorKind::NotFound) return fail_io_closed(p, f.error());
    }
    auto tmp = dir_->open_file(temp_name(p), {.read = false, .write = true, .create = true, .truncate = true});
    if (!tmp) return fail_io_closed(p, tmp.error());
    tmp_ = std::move(*tmp);
    if (pass_.options.hooks.TEST_wrap_temp_file) tmp_ = pass_.options.hooks.TEST_wrap_temp_file(std::move(tmp_));
    open_ = true;
    pos_ = 0;
    need_ = p.first_need;
    written_ = 0;
    written_back_ = 0;
    hasher_ = Blake3();
    return true;
  }

  // False when the file failed (closed) or must wait (still open).
  bool write_chunks(Plan& p, const Window& w, size_t window_end) {
    const auto& hashes = p.file->entry->chunk_hashes;
    Bytes local_buf;
    for (; pos_ < hashes.size(); ++pos_) {
      const std::string& h = hashes[pos_];
      ByteView data;
      if (auto lc = p.local_chunks.find(h); lc != p.local_chunks.end()) {
        if (!local_) return fail(p, client::ClientError::server("internal: local_chunks non-empty but local file not open"));
        local_buf.resize(static_cast<size_t>(lc->second.length));
        auto r = local_->read_exact_at(lc->second.offset, local_buf);
        if (!r) return fail_io(p, r.error());
        if (!same_hash(chunk_hash_hex(config_.chunk_hash_prefix, local_buf), h))
          return fail(p, client::ClientError::server(fmt::format("local chunk {} changed since it was read", h)));
        data = local_buf;
      } else if (auto fc = w.chunks.find(h); fc != w.chunks.end()) {
        data = fc->second;
        ++need_;
      } else if (need_ >= window_end) {
        return false;
      } else if (auto bad = w.refused.find(h); bad != w.refused.end()) {
        return fail(p, client::ClientError::server(bad->second));
      } else {
        return fail(p, client::ClientError::server(fmt::format("chunk {} missing from both local and fetched sets", h)));
      }
      // What the server says of the file's size bounds every chunk, not
      // the chunk size it announces now: its chunks may be older.
      if (data.size() > p.file->entry->size - written_)
        return fail(p, client::ClientError::server(fmt::format("chunk {} runs past the file's size of {} bytes", h,
                                                               p.file->entry->size)));
      auto wr = tmp_->write_at(written_, data);
      if (!wr) return fail_io(p, wr.error());
      hasher_.update(data);
      written_ += data.size();
      if (written_ - written_back_ >= kWritebackBytes) start_writeback();
    }
    return true;
  }

  // The device starts on the bytes while the rest is fetched and written,
  // so the flush before the rename has little left to wait for.
  void start_writeback() {
    tmp_->start_writeback(written_back_, written_ - written_back_);
    written_back_ = written_;
  }

  // A file whose bytes all check out waits, closed under its temporary
  // name, for the next flush.
  void finish(Plan& p) {
    const auto& e = *p.file->entry;
    std::string hash = to_hex(hasher_.finalize());
    if (written_ != e.size) {
      fail(p, client::ClientError::server(fmt::format("size {} does not match the server's {}", written_, e.size)));
      return;
    }
    if (!same_hash(hash, e.hash)) {
      fail(p, client::ClientError::server(fmt::format("content hash {} does not match the server's {}", hash, e.hash)));
      return;
    }
    if (written_ > written_back_) start_writeback();
    tmp_.reset();
    local_.reset();
    open_ = false;
    // The record takes the time of the bytes written here: a stat after the
    // file is in place may see a user's write of the same size, which the
    // push would then take for the synced version.
    int64_t mtime_ms = -1;
    if (auto st = dir_->lstat(temp_name(p)); st && st->has_value() && (*st)->mtime_sec >= 0)
      mtime_ms = (*st)->mtime_sec * 1000 + (*st)->mtime_nsec / 1'000'000;
    staged_.push_back({cur_, std::move(hash), written_, mtime_ms, std::move(dir_)});
    staged_targets_.insert(p.file->place.relative);
    if (staged_.size() >= kFlushFiles) flush();
  }

 public:
  // Hands the staged files over to be put in place; with a placing thread,
  // once the group before is done.
  void flush() {
    if (staged_.empty()) return;
    if (!placer_.joinable()) {
      place(staged_);
      staged_.clear();
      staged_targets_.clear();
      return;
    }
    std::unique_lock g(place_mu_);
    place_cv_.wait(g, [&] { return !handed_; });
    handed_ = std::move(staged_);
    staged_.clear();
    place_cv_.notify_all();
  }

  // Returns once every staged file is in place and recorded (or failed).
  void drain() {
    flush();
    if (placer_.joinable()) wait_idle();
    staged_targets_.clear();
  }

 private:
  struct Staged {
    size_t plan;
    std::string hash;
    uint64_t written;
    int64_t mtime_ms;  // of the temporary file once written; -1 when unknown
    std::shared_ptr<const Dir> dir;  // the folder it was written in, wherever it is now
  };

  // A file in place whose rename is durable, waiting for its record.
  struct Done {
    size_t plan;
    uint64_t written;
    records::FileSyncMeta meta;
  };

  bool idle() const { return !handed_ && to_record_.empty() && !recording_; }

  // Until the threads have placed and recorded all they were given.
  void wait_idle() {
    std::unique_lock g(place_mu_);
    draining_ = true;
    place_cv_.notify_all();
    place_cv_.wait(g, [&] { return idle(); });
    draining_ = false;
  }

  // Records what the placer leaves, in batches of record_batch_files (or
  // what waits when all is to be done). While one batch is stored the next
  // groups are forced to disk and renamed.
  void run_recorder() {
    std::unique_lock g(place_mu_);
    for (;;) {
      place_cv_.wait(g, [&] {
        return quit_ || to_record_.size() >= std::max<size_t>(pass_.options.record_batch_files, 1) ||
               (draining_ && !to_record_.empty());
      });
      if (to_record_.empty()) return;
      std::vector<Done> batch = std::move(to_record_);
      to_record_.clear();
      recording_ = true;
      g.unlock();
      try {
        record(batch);
      } catch (const std::exception& e) {
        std::lock_guard p(pass_mu_);
        pass_.fail(fmt::format("failed to record pulled files: {}", e.what()), Pass::Retry::kYes);
      }
      g.lock();
      recording_ = false;
      place_cv_.notify_all();
    }
  }

  void run_placer() {
    std::unique_lock g(place_mu_);
    for (;;) {
      place_cv_.wait(g, [&] { return quit_ || handed_; });
      if (!handed_) return;
      g.unlock();
      try {
        place(*handed_);
      } catch (const std::exception& e) {
        std::lock_guard p(pass_mu_);
        pass_.fail(fmt::format("failed to put pulled files in place: {}", e.what()), Pass::Retry::kYes);
      }
      g.lock();
      handed_.reset();
      place_cv_.notify_all();
    }
  }

  // Puts the staged files in place, in three steps whose order is what
  // keeps a crash harmless:
  //   1. every temporary file's bytes are forced to disk, so no name can
  //      ever point at a short file;
  //   2. each changed local copy is moved aside, then the temporary file is
  //      swapped with its target (the old copy then removed or kept);
  //   3. the folders of the renamed files are forced to disk, and only then
  //      are the files recorded as synced, all in one batch.
  // A crash between 2 and 3 leaves whole files without records; the next
  // pass finds them equal to the server's and pulls them again.
  void place(const std::vector<Staged>& group) {
    std::vector<std::string> temps;
    for (const auto& s : group) temps.push_back(join(plans_[s.plan].parent, temp_name(plans_[s.plan])));
    const auto data = barrier(temps);
    std::vector<const Staged*> placed;
    std::unique_lock lock(pass_mu_);
    for (size_t i = 0; i < group.size(); ++i) {
      const Staged& s = group[i];
      Plan& p = plans_[s.plan];
      if (!data[i]) {
        fail_staged(s, data[i].error());
        continue;
      }
      auto dir = dirs_.get(p.parent);
      if (!dir) {
        fail_staged(s, dir.error());
        continue;
      }
      if (!keep_local_changes(**dir, p)) {
        (void)s.dir->unlink(temp_name(p));
        continue;
      }
      if (pass_.options.hooks.TEST_before_rename) pass_.options.hooks.TEST_before_rename(p.file->place.local);
      if (put_in_place(s, **dir, p)) placed.push_back(&s);
    }
    lock.unlock();
    // The renames must be durable before the records say the files are
    // synced; where that cannot be promised, the records wait for a later
    // pass (which finds the files equal to the server's).
    std::vector<std::string> folders;
    for (const auto* s : placed) {
      const std::string& parent = plans_[s->plan].parent;
      if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
    }
    const auto durable = barrier(folders);
    std::vector<Done> recordable;
    lock.lock();
    for (const auto* s : placed) {
      const size_t f = std::find(folders.begin(), folders.end(), plans_[s->plan].parent) - folders.begin();
      if (durable[f]) {
        recordable.push_back({s->plan, s->written, meta_of(*s)});
      } else {
        logger()->warn("failed to flush folder of {}: {}", quoted_path(plans_[s->plan].file->place.local),
                       durable[f].error().message);
        count_pulled(s->plan, s->written);
      }
    }
    lock.unlock();
    if (!recorder_.joinable()) return record(recordable);
    std::lock_guard g(place_mu_);
    for (auto& d : recordable) to_record_.push_back(std::move(d));
    place_cv_.notify_all();
  }

  static constexpr size_t kFlushFiles = 1000;

  static constexpr size_t kSyncThreads = 8;
  static constexpr uint64_t kWritebackBytes = 8ull << 20;

  std::vector<Result<void, IoError>> barrier(const std::vector<std::string>& paths) const {
    if (pass_.options.hooks.TEST_barrier) {
      auto h = pass_.options.hooks.TEST_barrier(pass_.root);
      if (!h) return std::vector<Result<void, IoError>>(paths.size(), h.error());
    }
    return pass_.root.sync_many(paths, kSyncThreads);
  }

  static std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
  }

  bool fail_staged(const Staged& s, const IoError& err) {
    Plan& p = plans_[s.plan];
    (void)s.dir->unlink(temp_name(p));
    return fail_io_closed(p, err);
  }

  void count_pulled(size_t plan, uint64_t written) {
    pass_.settle(plans_[plan].file->entry->path);
    ++pass_.result.files_pulled;
    pass_.result.total_bytes += written;
    logger()->debug("pulled file: {} ({} bytes, chunked)", quoted_text(plans_[plan].file->entry->path), written);
  }

  // True when the regular file `name` holds what was last synced for the
  // file or the server's version of it; `hash` is its hash when known.
  bool holds_a_synced_version(const Dir& dir, const std::string& name, const Plan& p, std::string hash = {}) const {
    if (hash.empty()) hash = hash_local_file(dir, name);
    const auto* rec = pass_.record_of(p.file->entry->path);
    return !hash.empty() && ((rec && rec->content_hash == hash) || same_hash(hash, p.file->entry->hash));
  }

  // Moves `from` to a free conflict name of the file and says so. kGone:
  // `from` was gone; kFailed: the file failed (counted).
  enum class Aside : uint8_t { kKept, kGone, kFailed };
  Aside keep_as_conflict(const Dir& dir, const std::string& from, Plan& p) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
      const std::string aside = conflict_name(p.name, attempt);
      auto r = dir.rename_no_replace(from, aside);
      if (r) {
        ++pass_.result.conflicts;
        pass_.note(fmt::format("conflict: local changes of {} kept as {}", p.file->entry->path,
                               quoted_path(p.file->place.local.parent_path() / aside)));
        return Aside::kKept;
      }
      if (r.error().kind == IoErrorKind::NotFound) return Aside::kGone;
      if (r.error().kind != IoErrorKind::AlreadyExists) {
        fail_io_closed(p, r.error());
        return Aside::kFailed;
      }
    }
    fail_closed(p, client::ClientError::server("no free conflict name"));
    return Aside::kFailed;
  }

  // A local file that holds neither what was last synced nor the server's
  // version is the user's work: it is moved aside under a conflict name.
  // False when that failed (the file then fails and nothing is replaced).
  bool keep_local_changes(const Dir& dir, Plan& p) {
    auto st = dir.lstat(p.name);
    if (!st || !st->has_value()) return true;
    const EntryStat now = **st;
    if (now.kind == EntryKind::kDirectory) return true;  // the rename fails and says so
    if (now.kind == EntryKind::kRegular &&
        holds_a_synced_version(dir, p.name, p, p.local_stat == now ? p.local_hash : std::string()))
      return true;
    return keep_as_conflict(dir, p.name, p) != Aside::kFailed;
  }

  // Puts the temporary file in place by swapping it with the local copy, so
  // that the name never stands empty and a write the user makes up to the
  // swap lands in the copy that comes out. That copy goes only when it holds
  // a synced version, else it is kept under a conflict name. Where nothing
  // is in the way the file is moved in without replacing anything; a file
  // system that cannot swap gets a plain rename. False when the file failed
  // (its temporary file then gone).
  bool put_in_place(const Staged& s, const Dir& dir, Plan& p) {
    const std::string tmp = temp_name(p);
    for (int attempt = 0;; ++attempt) {
      // A name that keeps coming and going while it is put in place.
      if (attempt == 3) return fail_staged(s, IoError::from_errno(EBUSY));
      auto st = dir.lstat(p.name);
      if (!st) return fail_staged(s, st.error());
      if (!st->has_value()) {
        auto r = dir.rename_no_replace(tmp, p.name);
        if (r) return true;
        if (r.error().kind != IoErrorKind::AlreadyExists) return fail_staged(s, r.error());
        continue;  // made meanwhile
      }
      if ((*st)->kind == EntryKind::kDirectory) break;  // the rename fails and says so
      auto x = dir.exchange(tmp, p.name);
      if (x) return settle_swapped(dir, p);
      if (x.error().os_code == EINVAL || x.error().os_code == ENOSYS) break;
      if (x.error().kind != IoErrorKind::NotFound) return fail_staged(s, x.error());
    }
    if (auto r = dir.rename(tmp, p.name); !r) return fail_staged(s, r.error());
    return true;
  }

  // The local copy now under the temporary name, after the swap.
  bool settle_swapped(const Dir& dir, Plan& p) {
    const std::string tmp = temp_name(p);
    if (holds_a_synced_version(dir, tmp, p)) {
      if (auto r = dir.unlink(tmp); !r)
        logger()->warn("failed to remove the old copy of {}: {}", quoted_path(p.file->place.local), r.error().message);
      return true;
    }
    if (keep_as_conflict(dir, tmp, p) != Aside::kFailed) return true;
    // The user's version goes back in place and the pulled one away; failing
    // that, both stay where they are, and the note says where.
    if (dir.exchange(tmp, p.name)) {
      (void)dir.unlink(tmp);
    } else {
      pass_.note(fmt::format("local changes of {} left as {}", p.file->entry->path,
                             quoted_path(p.file->place.local.parent_path() / tmp)));
    }
    return false;
  }

  records::FileSyncMeta meta_of(const Staged& s) const {
    records::FileSyncMeta meta;
    meta.path = plans_[s.plan].file->entry->path;
    meta.content_hash = s.hash;
    meta.size = s.written;
    meta.sync_status = records::SyncStatus::kSynced;
    // Unknown, it matches no file's time: the push hashes the file.
    meta.modified_at = s.mtime_ms;
    return meta;
  }

  void record(std::vector<Done>& done) {
    std::vector<records::FileSyncMeta> metas;
    metas.reserve(done.size());
    const int64_t now = now_ms();
    for (auto& d : done) {
      d.meta.last_synced_at = now;
      metas.push_back(std::move(d.meta));
    }
    const auto saved = pass_.state.save_file_metas(pass_.rel.id, metas);
    std::lock_guard lock(pass_mu_);
    if (!saved) {
      // Files in place without records: the checkpoint must not pass them.
      for (const auto& m : metas)
        pass_.fail(fmt::format("failed to store metadata for {}: {}", m.path, saved.error().display()),
                   Pass::Retry::kYes);
    }
    for (size_t i = 0; i < done.size(); ++i) {
      pass_.remember(metas[i]);
      pass_.placed.push_back({metas[i].path, metas[i].content_hash});
      count_pulled(done[i].plan, done[i].written);
    }
  }

  void discard() {
    tmp_.reset();
    local_.reset();
    (void)dir_->unlink(temp_name(plans_[cur_]));
    open_ = false;
  }

  bool fail(Plan& p, const client::ClientError& err) {
    discard();
    return fail_closed(p, err);
  }

  bool fail_io(Plan& p, const IoError& err) {
    discard();
    return fail_io_closed(p, err);
  }

  bool fail_io_closed(Plan& p, const IoError& err) {
    return fail_closed(p, client::ClientError::io(err), retry_for(err));
  }

  bool fail_closed(Plan& p, const client::ClientError& err, Pass::Retry retry = Pass::Retry::kYes) {
    std::lock_guard lock(pass_mu_);
    const std::string& path = p.file->entry->path;
    pass_.fail(path, fmt::format("failed to assemble {}: {}", path, err.display()), retry);
    return false;
  }

  Pass& pass_;
  const BlobConfig& config_;
  std::vector<Plan>& plans_;
  DirCache open_dirs_;  // the folder of the open file (dir_ points into it)
  DirCache dirs_;       // the folders of staged files
  size_t cur_ = 0;
  // The open file, while open_.
  bool open_ = false;
  std::shared_ptr<const Dir> dir_;
  std::unique_ptr<File> tmp_;
  std::unique_ptr<PosixFile> local_;
  Blake3 hasher_;
  size_t pos_ = 0;
  size_t need_ = 0;
  uint64_t written_ = 0;
  uint64_t written_back_ = 0;  // handed to start_writeback up to here
  std::vector<Staged> staged_;  // whole, verified, not yet handed over
  std::unordered_set<std::string> staged_targets_;  // since everything was last recorded
  // The placing thread and the group it has yet to finish.
  std::recursive_mutex pass_mu_;
  std::mutex place_mu_;
  std::condition_variable place_cv_;
  std::optional<std::vector<Staged>> handed_;
  std::vector<Done> to_record_;
  bool recording_ = false;
  bool draining_ = false;  // someone waits for everything to be recorded
  bool quit_ = false;
  std::thread placer_;
  std::thread recorder_;
};

// One fetched window: its chunks, the Need index past its last, or the
// failure that ends fetching.
struct Fetched {
  Window window;
  size_t end = 0;
  std::optional<std::string> error;
};

Fetched fetch_from(Pass& pass, const BlobConfig& config, const std::vector<Plan>& plans,
                   const std::vector<Need>& needs, size_t begin) {
  Fetched f;
  f.end = needs.size();
  if (begin < needs.size()) f.error = fetch_window(pass, config, plans, needs, begin, f.end, f.window);
  return f;
}

// Fetches the window after the one being written, on a thread of its own,
// so that the network and the decoding of one overlap the hashing and the
// writing of the other. Window k+1 starts where the assembler stood when it
// took window k: a known point, so what is asked of the server never
// depends on how fast either side runs. (Sequentially it starts where the
// assembler stands after window k; a file that failed in window k is
// passed over from window k+2 on.)
class FetchAhead {
 public:
  FetchAhead(Pass& pass, const BlobConfig& config, const std::vector<Plan>& plans, const std::vector<Need>& needs)
      : pass_(pass), config_(config), plans_(plans), needs_(needs), thread_([this] { run(); }) {}
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;
  // Waits for a request in flight: the server object is not shared.
  ~FetchAhead() {
    {
      std::lock_guard g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The next window. `next_need`: the first Need the assembler has not
  // consumed; the first call starts there.
  Fetched take(size_t next_need) {
    std::unique_lock g(mu_);
    if (!started_) {
      started_ = true;
      ask(next_need, g);
    } else if (!more_) {
      Fetched none;
      none.end = needs_.size();
      return none;
    }
    cv_.wait(g, [&] { return ready_.has_value(); });
    Fetched f = std::move(*ready_);
    ready_.reset();
    more_ = !f.error && f.end < needs_.size();
    if (more_) ask(std::max(f.end, next_need), g);
    return f;
  }

 private:
  void ask(size_t begin, std::unique_lock<std::mutex>&) {
    begin_ = begin;
    asked_ = true;
    cv_.notify_all();
  }

  void run() {
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return quit_ || asked_; });
      if (quit_) return;
      asked_ = false;
      const size_t begin = begin_;
      g.unlock();
      Fetched f;
      try {
        f = fetch_from(pass_, config_, plans_, needs_, begin);
      } catch (const std::exception& e) {
        f.error = "sync_chunks failed: " + std::string(e.what());
      }
      g.lock();
      ready_ = std::move(f);
      cv_.notify_all();
    }
  }

  Pass& pass_;
  const BlobConfig& config_;
  const std::vector<Plan>& plans_;
  const std::vector<Need>& needs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool started_ = false;
  bool more_ = true;  // a window was asked for that take has not given yet
  bool asked_ = false;
  size_t begin_ = 0;
  std::optional<Fetched> ready_;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace

void pull_files(Pass& pass, const BlobConfig& config, const std::vector<SelectedFile>& files) {
  std::vector<Need> needs;
  std::vector<Plan> plans = plan_files(pass, config, files, needs);
  Assembler assembler(pass, config, plans);
  std::optional<FetchAhead> ahead;
  if (pass.options.fetch_ahead && !needs.empty()) ahead.emplace(pass, config, plans, needs);
  size_t begin = 0;
  while (!assembler.done()) {
    if (pass.options.stop && pass.options.stop->load()) return assembler.skip_rest("sync stopped");
    Fetched f;
    if (ahead) {
      f = ahead->take(assembler.next_need(needs.size()));
    } else {
      begin = std::max(begin, assembler.next_need(needs.size()));
      f = fetch_from(pass, config, plans, needs, begin);
    }
    if (f.error) return assembler.skip_rest(*f.error);
    assembler.advance(f.window, f.end);
    begin = f.end;
  }
  assembler.drain();
}

}  // namespace fenndb::sync::pull_detail
