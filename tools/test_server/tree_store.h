// TreeStore: the test server's files, kept in the project's own engine.
//
// Files live in the engine's file tree; chunks are engine chunk entries
// named BLAKE3("chunk:" + bytes), which is also the name the server's blob
// API gives them, so an uploaded chunk and a chunk of a stored file are one
// entry. Symbolic links are Symlink entries under the link's path key, plus
// a copy under a content key that the parent's child entry names, so the
// tree stays hash-linked for the sync diff.
//
// What the engine does not keep (version history by path, the list of
// deleted files) is held in memory beside it: this is a test server.
//
// Thread safety: every method may be called from any thread; writes are
// serialised by the engine's write lock, the side lists by a mutex. Chunks
// uploaded at the same time are written together: one thread writes every
// chunk waiting while the others wait for its result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child_entry.h"
#include "engine/file_record.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "records/server_records.h"

namespace fenndb::test_server {

inline constexpr std::string_view kChunkHashPrefix = "chunk:";

// A failure with the HTTP status the server answers it with.
struct HttpError {
  int status = 500;
  std::string message;
};

template <class T>
using HttpResult = Result<T, HttpError>;

// EngineError -> status: NotFound 404, AlreadyExists 409, InvalidInput 400,
// anything else 500.
HttpError http_error_of(const engine::EngineError& e);

// One file of a blob commit.
struct CommitFile {
  std::string path;
  std::vector<std::string> chunks;  // hex chunk names in file order
  std::optional<std::string> content_hash;
  std::optional<std::string> content_type;
  std::optional<uint64_t> size;
};

// What sits at a path, without following links.
struct PathInfo {
  enum class Kind { kNone, kFile, kDirectory, kSymlink } kind = Kind::kNone;
  engine::FileRecord file;  // kFile
  std::string target;       // kSymlink
  int64_t created_at = 0;   // kSymlink
  int64_t updated_at = 0;   // kSymlink
};

// One remembered version of a file (newest last in history()).
struct FileVersion {
  std::string version_id;  // the content hash in hex
  uint64_t size = 0;
  std::optional<std::string> content_type;
  std::vector<Bytes> chunks;
  int64_t updated_at = 0;
};

struct DeletedFile {
  std::string path;
  FileVersion last;
  int64_t deleted_at = 0;
};

// The result of one diff and what it cost.
struct DiffResult {
  records::RemoteSyncDiffResponse response;
  uint64_t directories_read = 0;  // directory contents the walk loaded
};

class TreeStore {
 public:
  TreeStore(std::shared_ptr<engine::StorageEngine> engine, engine::EventSink sink);

  engine::StorageEngine& engine() { return *engine_; }

  // Chunks.
  HttpResult<bool> has_chunk(std::string_view hex);
  // Stores `data` under `hex` after checking that it is its name; true when
  // it was new. 400 for a name that is not 64 hex digits or does not match;
  // 413 for more than `max_size` bytes.
  HttpResult<bool> put_chunk(std::string_view hex, std::string_view data, size_t max_size);
  // The bytes of a chunk for the chunk answer of a pull, without the
  // engine's own check of the entry (the client checks each chunk against
  // its name) and without a copy of an uncompressed value: the bytes lie in
  // `buf` (grown, never shrunk; reuse it across reads) until it next changes.
  HttpResult<std::optional<ByteView>> read_chunk_for_pull(std::string_view hex, Bytes& buf);

  // Assembles every file from stored chunks in one transaction. 400 (and
  // nothing written) when a chunk is missing, a size or content hash does
  // not match, or a path is unusable. Returns the stored records.
  HttpResult<std::vector<engine::FileRecord>> commit(const std::vector<CommitFile>& files);
  // Stores a whole file; an existing link at the path is replaced.
  HttpResult<engine::FileRecord> put_file(std::string_view path, std::string_view data,
                                          std::optional<std::string_view> content_type);
  // Creates or replaces a link; a file at the path is replaced, a directory
  // refused (409).
  HttpResult<void> put_symlink(std::string_view path, std::string_view target);

  PathInfo lookup(std::string_view path);
  // The children of a directory as listing entries (404 when none is there).
  HttpResult<std::vector<records::RemoteEntry>> list(std::string_view path);
  // Every file below `path` (recursive).
  HttpResult<std::vector<engine::FileRecord>> files_under(std::string_view path);

  // Removes a file, a link, or a directory with everything below it.
  // 404 when nothing is there. Returns how many files and links went.
  HttpResult<uint64_t> remove(std::string_view path);
  HttpResult<void> rename(std::string_view from, std::string_view to);
  HttpResult<uint64_t> copy(const std::vector<std::string>& paths, std::string_view destination);

  std::vector<FileVersion> history(std::string_view path);
  std::vector<DeletedFile> deleted_under(std::string_view prefix);
  // Brings back the last deleted version of `path`, or the version whose id
  // is given (404 when there is none).
  HttpResult<engine::FileRecord> restore(std::string_view path,
                                         std::optional<std::string_view> version_id);
  // Restores `path` (a file, or every file below a directory) as the
  // snapshot `name` saw it.
  HttpResult<uint64_t> restore_from_snapshot(std::string_view name, std::string_view path);

  // The changes from the tree whose root content key is `since_hex` (none,
  // empty or unknown: the empty tree) to the current head.
  HttpResult<DiffResult> diff(std::optional<std::string_view> since_hex);
  HttpResult<std::string> head_hex();

 private:
  HttpResult<void> remove_folders(const std::string& top);
  struct Writer;
  void remember_version(const engine::FileRecord& record);
  void remember_deleted(const engine::FileRecord& record);
  HttpResult<engine::FileRecord> store_record(std::string path, std::vector<Bytes> chunks,
                                              uint64_t size, Bytes content_hash,
                                              std::optional<std::string> content_type);

  std::shared_ptr<engine::StorageEngine> engine_;
  engine::RequestContext context_;

  std::mutex mu_;
  std::map<std::string, std::vector<FileVersion>> history_;  // guarded by mu_
  std::vector<DeletedFile> deleted_;                         // guarded by mu_
};

// "/" + name under the root, else dir + "/" + name.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace fenndb::test_server
