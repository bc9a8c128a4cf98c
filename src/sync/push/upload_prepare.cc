#include "sync/push/upload_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/blake3.h"
#include "platform/io_error.h"
#include "platform/parts.h"

namespace fenndb::sync {
namespace {

constexpr uint64_t kHashReadSize = 1 << 20;

std::atomic<size_t> g_test_read_limit{0};

// The most one read may ask for: all of `want`, unless a test says less.
size_t read_size(size_t want) {
  const size_t limit = g_test_read_limit.load(std::memory_order_relaxed);
  return limit == 0 ? want : std::min(want, limit);
}

FileIdentity identity_of(const struct stat& st) {
  constexpr int64_t kNs = 1000000000;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

// An open regular file, read without following a final symlink and without
// blocking on a FIFO or device.
class ReadOnlyFile {
 public:
  static Result<ReadOnlyFile, IoError> open(const std::filesystem::path& path) {
    return ReadOnlyFile(FENNDB_TRY(open_regular_file(path)));
  }
  ReadOnlyFile(ReadOnlyFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The size the file has now; 0 when it cannot be told.
  uint64_t size_now() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  std::optional<FileIdentity> identity() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return identity_of(st);
  }
  // Up to buf.size() bytes at the current position; 0 at the end.
  Result<size_t, IoError> read(std::span<uint8_t> buf) {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), read_size(buf.size()));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return IoError::from_errno(errno);
    }
  }
  // Reads until `buf` is full or the file ends: a network or FUSE file
  // system may hand out less per read, and chunks must be cut at the same
  // places whatever the file system.
  Result<size_t, IoError> fill(std::span<uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
      const size_t n = FENNDB_TRY(read(buf.subspan(done)));
      if (n == 0) break;
      done += n;
    }
    return done;
  }
  Result<void, IoError> read_exact_at(uint64_t offset, std::span<uint8_t> buf) {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + done, read_size(buf.size() - done), static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoError::from_errno(errno);
      if (n == 0) return IoError::unexpected_eof();
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  int fd_;
};

std::string open_error(const std::filesystem::path& p, const IoError& e) {
  return "failed to open " + quoted_path(p) + ": " + e.message;
}
std::string read_error(const std::filesystem::path& p, const IoError& e) {
  return "failed to read " + quoted_path(p) + ": " + e.message;
}

uint64_t effective_chunk_size(const records::BlobConfig& config) {
  return config.chunk_size == 0 ? 1 : config.chunk_size;
}

// Planning of one large file on three threads: the planning thread reads
// the file chunk by chunk into a ring of buffers, one helper hashes each
// chunk, the other feeds the whole-file hash, all over the same bytes. A
// large file is the whole batch when batches are capped by bytes.
class PlanningHelpers {
 public:
  PlanningHelpers(std::string_view prefix, size_t chunk_size) : prefix_(prefix), chunk_size_(chunk_size) {
    for (Slot& slot : slots_) slot.buf = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
    chunker_ = std::jthread([this] { run(kChunk); });
    try {
      wholer_ = std::jthread([this] { run(kWhole); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~PlanningHelpers() { stop(); }
  PlanningHelpers(const PlanningHelpers&) = delete;
  PlanningHelpers& operator=(const PlanningHelpers&) = delete;

  size_t posted() const { return posted_; }
  // True when the buffer of chunk posted() still belongs to an earlier chunk
  // that must be taken first.
  bool must_take_before_read() const { return posted_ >= kSlots; }
  std::span<uint8_t> next_buffer() { return std::span<uint8_t>(slots_[posted_ % kSlots].buf.get(), chunk_size_); }
  void post(size_t length) {
    slots_[posted_ % kSlots].length = length;
    {
      std::lock_guard lock(mu_);
      ++posted_;
    }
    cv_.notify_all();
  }
  // Chunk k's hash once both helpers are done with it; each k once, in order.
  std::string take(size_t k) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_[kChunk] > k && done_[kWhole] > k; });
    return std::move(slots_[k % kSlots].hash);
  }
  // After every posted chunk was taken.
  Hash32 whole_digest() const { return whole_.finalize(); }

 private:
  static constexpr size_t kSlots = 4;
  enum Role { kChunk = 0, kWhole = 1 };
  struct Slot {
    std::unique_ptr<uint8_t[]> buf;
    size_t length = 0;
    std::string hash;
  };
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    chunker_ = {};
    wholer_ = {};
  }
  void run(Role role) {
    for (size_t k = 0;; ++k) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || posted_ > k; });
        if (posted_ <= k) return;
      }
      Slot& slot = slots_[k % kSlots];
      const ByteView bytes(slot.buf.get(), slot.length);
      if (role == kChunk) slot.hash = chunk_hash_hex(prefix_, bytes);
      else whole_.update(bytes);
      {
        std::lock_guard lock(mu_);
        ++done_[role];
      }
      cv_.notify_all();
    }
  }

  std::string prefix_;
  size_t chunk_size_;
  Slot slots_[kSlots];
  Blake3 whole_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t posted_ = 0;  // written under mu_ by the planning thread only
  size_t done_[2] = {0, 0};
  bool stopping_ = false;
  std::jthread chunker_;
  std::jthread wholer_;
};

// One planning worker over a slice of files.
struct PartialPlan {
  std::vector<std::pair<size_t, BlobCommitFile>> files;
  std::vector<std::string> hashes;
  std::map<std::string, ChunkSource> sources;
};

Result<PartialPlan, std::string> plan_slice(const std::vector<PreparedFile>& files, size_t begin, size_t end,
                                            const records::BlobConfig& config, bool helpers) {
  PartialPlan part;
  for (size_t i = begin; i < end; ++i) {
    PreparedUpload up = FENNDB_TRY(prepare_upload_file(files[i], config, helpers));
    for (auto& src : up.sources) {
      if (part.sources.contains(src.hash)) continue;
      part.hashes.push_back(src.hash);
      std::string key = src.hash;
      part.sources.emplace(std::move(key), std::move(src));
    }
    part.files.emplace_back(i, std::move(up.commit));
  }
  return part;
}

BatchPlan merge_prepared_files(std::vector<PartialPlan> parts) {
  BatchPlan plan;
  for (auto& part : parts) {
    for (auto& [index, commit] : part.files) plan.files.push_back(std::move(commit));
  }
  for (auto& part : parts) {
    for (const auto& h : part.hashes) {
      if (plan.sources.contains(h)) continue;
      plan.chunk_hashes.push_back(h);
      plan.sources.emplace(h, std::move(part.sources.at(h)));
    }
  }
  return plan;
}

}  // namespace

uint64_t worker_count(uint64_t n) {
  if (n == 0) return 0;
  uint64_t cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 4;
  return std::max<uint64_t>(1, std::min({n, cpus, uint64_t{4}}));
}

Result<int, IoError> open_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return IoError::from_errno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return IoError::other("not a regular file");
  }
  return fd;
}

Result<FileDigest, std::string> hash_local_file(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return open_error(path, file.error());
  Blake3 hasher;
  // Read to the end whatever the size says; the size only spares a small
  // file a large buffer (most files of a tree are small).
  const size_t cap = static_cast<size_t>(std::clamp<uint64_t>(file->size_now() + 1, 4096, kHashReadSize));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  uint64_t size = 0;
  for (;;) {
    auto n = file->read(std::span<uint8_t>(buf.get(), cap));
    if (!n) return read_error(path, n.error());
    if (*n == 0) break;
    hasher.update(ByteView(buf.get(), *n));
    size = saturating_add(size, *n);
  }
  return FileDigest{to_hex(hasher.finalize()), size, nullptr};
}

namespace {

// Reads the file chunk by chunk from its start, feeding the whole-file hash
// and recording each chunk's hash and place; the end offset is the size.
Result<uint64_t, std::string> read_chunks(ReadOnlyFile& f, const PreparedFile& file,
                                          const records::BlobConfig& config, Blake3& whole, PreparedUpload& up) {
  // Not zeroed, and no larger than the file needs while it is smaller than
  // a chunk (most files of a tree are small): a buffer that fills up grows
  // to a whole chunk, so that chunks are cut where they always are.
  const size_t chunk_size = static_cast<size_t>(effective_chunk_size(config));
  size_t cap = static_cast<size_t>(std::clamp<uint64_t>(f.size_now() + 1, std::min<uint64_t>(4096, chunk_size),
                                                        chunk_size));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
  uint64_t offset = 0;
  for (;;) {
    auto n = f.fill(std::span<uint8_t>(buf.get(), cap));
    if (!n) return read_error(file.local_path, n.error());
    if (*n == cap && cap < chunk_size) {
      auto whole_chunk = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
      std::copy_n(buf.get(), cap, whole_chunk.get());
      buf = std::move(whole_chunk);
      auto rest = f.fill(std::span<uint8_t>(buf.get() + cap, chunk_size - cap));
      if (!rest) return read_error(file.local_path, rest.error());
      *n += *rest;
      cap = chunk_size;
    }
    if (*n == 0) break;
    ByteView chunk(buf.get(), *n);
    std::string hash = chunk_hash_hex(config.chunk_hash_prefix, chunk);
    whole.update(chunk);
    up.commit.chunks.push_back(hash);
    up.sources.push_back(ChunkSource{std::move(hash), file.local_path, offset, *n});
    offset = saturating_add(offset, *n);
  }
  return offset;
}

// As read_chunks, both hashes computed on the helpers' threads.
Result<uint64_t, std::string> read_chunks_beside(ReadOnlyFile& f, const PreparedFile& file, Hash32& whole,
                                                 PreparedUpload& up, PlanningHelpers& helpers) {
  uint64_t offset = 0;
  size_t taken = 0;
  auto take_one = [&] {
    ChunkSource& src = up.sources[taken];
    src.hash = helpers.take(taken++);
    up.commit.chunks.push_back(src.hash);
  };
  for (;;) {
    if (helpers.must_take_before_read()) take_one();
    std::span<uint8_t> buf = helpers.next_buffer();
    auto n = f.fill(buf);
    if (!n) return read_error(file.local_path, n.error());
    if (*n == 0) break;
    helpers.post(*n);
    up.sources.push_back(ChunkSource{{}, file.local_path, offset, *n});
    offset = saturating_add(offset, *n);
  }
  while (taken < helpers.posted()) take_one();
  whole = helpers.whole_digest();
  return offset;
}

// Helper threads pay for themselves only over several chunks.
constexpr uint64_t kHelpersMinChunks = 4;

// Reads an open file through to its end, cutting and hashing its chunks;
// returns the byte count and the whole-file digest.
Result<std::pair<uint64_t, Hash32>, std::string> read_and_cut(ReadOnlyFile& f, const PreparedFile& file,
                                                              const records::BlobConfig& config,
                                                              bool may_use_helpers, PreparedUpload& up) {
  const uint64_t chunk_size = effective_chunk_size(config);
  std::optional<PlanningHelpers> helpers;
  if (may_use_helpers && f.size_now() / chunk_size >= kHelpersMinChunks) {
    try {
      helpers.emplace(config.chunk_hash_prefix, static_cast<size_t>(chunk_size));
    } catch (const std::system_error&) {
      // No threads to be had: the file is read and hashed here alone.
    }
  }
  Hash32 digest;
  uint64_t offset = 0;
  if (helpers) {
    offset = FENNDB_TRY(read_chunks_beside(f, file, digest, up, *helpers));
  } else {
    Blake3 whole;
    offset = FENNDB_TRY(read_chunks(f, file, config, whole, up));
    digest = whole.finalize();
  }
  return std::pair<uint64_t, Hash32>(offset, digest);
}

// The plan of a file from the chunks its scan cut, while the file is still
// the one the scan read; none when it may have changed.
std::optional<PreparedUpload> plan_from_scan(const PreparedFile& file, const records::BlobConfig& config) {
  const ScannedChunks* scanned = file.scanned.get();
  const uint64_t chunk_size = effective_chunk_size(config);
  if (scanned == nullptr || scanned->chunk_size != chunk_size || scanned->prefix != config.chunk_hash_prefix ||
      scanned->identity.size != file.size || scanned->hashes.size() != chunk_count(file.size, chunk_size)) {
    return std::nullopt;
  }
  if (file_identity(file.local_path) != scanned->identity) return std::nullopt;
  PreparedUpload up;
  up.commit.chunks = scanned->hashes;
  up.sources.reserve(scanned->hashes.size());
  uint64_t offset = 0;
  for (const std::string& hash : scanned->hashes) {
    const uint64_t length = std::min(chunk_size, file.size - offset);
    up.sources.push_back(ChunkSource{hash, file.local_path, offset, length});
    offset += length;
  }
  up.commit.path = file.remote_path;
  up.commit.content_hash = file.content_hash;
  up.commit.size = file.size;
  up.commit.content_type = file.content_type;
  return up;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

bool helpers_fit(uint64_t n) { return worker_count(3 * n) >= 3 * worker_count(n); }

Result<FileDigest, std::string> scan_local_file(const std::filesystem::path& path, const records::BlobConfig& config,
                                                bool may_use_helpers) {
  if (check_chunk_size(config)) return hash_local_file(path);
  auto f = ReadOnlyFile::open(path);
  if (!f) return open_error(path, f.error());
  const std::optional<FileIdentity> before = f->identity();
  PreparedFile shell;
  shell.local_path = path;
  PreparedUpload up;
  const auto [size, digest] = FENNDB_TRY(read_and_cut(*f, shell, config, may_use_helpers, up));
  FileDigest out{to_hex(digest), size, nullptr};
  // Kept only when nothing moved under the read: the same file, untouched,
  // of the size that was read.
  const std::optional<FileIdentity> after = f->identity();
  if (before && after && *before == *after && after->size == size) {
    auto chunks = std::make_shared<ScannedChunks>();
    chunks->identity = *after;
    chunks->chunk_size = effective_chunk_size(config);
    chunks->prefix = config.chunk_hash_prefix;
    chunks->hashes = std::move(up.commit.chunks);
    out.chunks = std::move(chunks);
  }
  return out;
}

Result<PreparedUpload, std::string> prepare_upload_file(const PreparedFile& file, const records::BlobConfig& config,
                                                        bool may_use_helpers) {
  if (auto err = check_chunk_size(config)) return err->message();
  if (auto planned = plan_from_scan(file, config)) return std::move(*planned);
  auto f = ReadOnlyFile::open(file.local_path);
  if (!f) return open_error(file.local_path, f.error());
  PreparedUpload up;
  const auto [offset, digest] = FENNDB_TRY(read_and_cut(*f, file, config, may_use_helpers, up));
  std::string content_hash = to_hex(digest);
  if (offset != file.size || content_hash != file.content_hash) {
    return "file changed while preparing upload for " + quoted_path(file.local_path) + ": expected size/hash " +
           std::to_string(file.size) + ":" + file.content_hash + ", got " + std::to_string(offset) + ":" +
           content_hash;
  }
  up.commit.path = file.remote_path;
  up.commit.content_hash = file.content_hash;
  up.commit.size = offset;
  up.commit.content_type = file.content_type;
  return up;
}

Result<BatchPlan, std::string> prepare_batch_files(const std::vector<PreparedFile>& files,
                                                   const records::BlobConfig& config, WorkerThreads* workers) {
  size_t n = files.size();
  size_t w = worker_count(n);
  // Each worker may take two hashing helpers while that keeps the planning
  // within the worker cap: a batch of one large file.
  const bool helpers = helpers_fit(n);
  if (w <= 1) {
    PartialPlan part = FENNDB_TRY(plan_slice(files, 0, n, config, helpers));
    std::vector<PartialPlan> parts;
    parts.push_back(std::move(part));
    return merge_prepared_files(std::move(parts));
  }
  size_t per = (n + w - 1) / w;
  size_t slices = (n + per - 1) / per;
  std::vector<Result<PartialPlan, std::string>> results(slices);
  if (workers != nullptr) {
    BoundedPool<size_t, size_t> pool(slices, [&](size_t s) {
      results[s] = plan_slice(files, s * per, std::min(n, (s + 1) * per), config, helpers);
      return s;
    }, workers);
    for (size_t s = 0; s < slices; ++s) pool.start(s);
    for (size_t s = 0; s < slices; ++s) pool.next();
  } else {
    run_in_parts(slices, [&](size_t s) {
      results[s] = plan_slice(files, s * per, std::min(n, (s + 1) * per), config, helpers);
    });
  }
  std::vector<PartialPlan> parts;
  for (auto& r : results) {
    if (!r) return r.error();
    parts.push_back(std::move(*r));
  }
  return merge_prepared_files(std::move(parts));
}

namespace {

// Bytes or text: the text goes out as a request body as it is.
template <class Buffer>
client::ClientResult<Buffer> read_checked_into(const ChunkSource& source, std::string_view prefix) {
  if (source.length > kMaxChunkSize) {
    return client::ClientError::io("chunk of " + std::to_string(source.length) + " bytes is too large to read");
  }
  auto f = ReadOnlyFile::open(source.local_path);
  if (!f) return client::ClientError::io(f.error());
  Buffer bytes(source.length, 0);
  const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (auto r = f->read_exact_at(source.offset, into); !r) return client::ClientError::io(r.error());
  std::string got = chunk_hash_hex(prefix, into);
  if (got != source.hash) {
    return client::ClientError::io("file changed while reading chunk " + quoted_path(source.local_path) +
                                   " at offset " + std::to_string(source.offset) + ": expected " + source.hash +
                                   ", got " + got);
  }
  return bytes;
}

}  // namespace

client::ClientResult<Bytes> read_chunk_checked(const ChunkSource& source, std::string_view prefix) {
  return read_checked_into<Bytes>(source, prefix);
}

client::ClientResult<std::string> read_chunk_checked_text(const ChunkSource& source, std::string_view prefix) {
  return read_checked_into<std::string>(source, prefix);
}

std::optional<client::ClientError> check_chunk_size(const records::BlobConfig& config) {
  if (config.chunk_size <= kMaxChunkSize) return std::nullopt;
  return client::ClientError::upstream_protocol("blob_config: chunk_size " + std::to_string(config.chunk_size) +
                                                " is above the largest supported chunk size of " +
                                                std::to_string(kMaxChunkSize) + " bytes");
}

void TEST_set_upload_read_limit(size_t bytes) { g_test_read_limit.store(bytes, std::memory_order_relaxed); }

}  // namespace fenndb::sync
