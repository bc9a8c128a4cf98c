// RemoteClient: the client of one connection's FennDB server API. Built per
// pass or per local request from the connection record, the application's
// shared HttpClient and the connection's token slot (jwt_cache.h); building
// one does no I/O and takes no lock.
//
// Every request goes out by one path:
//   send_with_retry      one retry after a 401, with the token slot emptied
//   send_authorized      "Authorization: Bearer <token>" from get_jwt()
//   send_following_redirects  on the process-wide redirect-free client of
//                        the request's time-limit class, redirects by hand
//                        (redirects.h), at most five
// except the token exchange (its own client per exchange, redirects by hand
// with stricter rules) and the streamed upload (sent once on the shared
// client). Answers and failures become ClientError through upstream_error.h,
// or through the messages of each operation below.
//
// Tokens and keys never appear in a message or a log line. A key that would
// go over plain http to a host that is not loopback is warned about once per
// base URL.
//
// Blocking: every operation blocks the calling thread on the network. Run it
// on a blocking pool (asio::post to a thread_pool, or a worker thread), never
// on an I/O thread.
//
// Thread safety: the fields are constant after construction; one client may
// be used by several threads at once. The token slot is shared with every
// client of the same connection id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "records/config_records.h"
#include "records/server_records.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "remote/upstream_error.h"

namespace fenndb::remote {

// The time-limit classes; a limit selects its class by exact equality
// (anything but 180 s and 21600 s is the default class).
inline constexpr std::chrono::milliseconds kDefaultLimit{30'000};
inline constexpr std::chrono::milliseconds kLongLimit{180'000};
inline constexpr std::chrono::milliseconds kTransferLimit{21'600'000};

// The process-wide redirect-free client of a class, built on first use.
const HttpClient& redirect_client_for_timeout(std::chrono::milliseconds limit);

// Tests only: when set, every request of the remote layer (exchange and
// redirect-free sends) carries this limit instead of its class's.
void TEST_set_request_limit(std::optional<std::chrono::milliseconds> limit);
std::optional<std::chrono::milliseconds> TEST_request_limit();

// What an operation hands to send_with_retry / send_authorized.
struct RequestSpec {
  std::string method = "GET";
  std::string url;                              // base URL + path + query
  std::optional<nlohmann::json> json;           // sent compact, keys sorted
  std::shared_ptr<const std::string> raw;       // raw bytes, no Content-Type
  Headers extra;                                // never Authorization
  std::function<bool(const HttpResponse&, std::string_view)> body_sink;
  std::optional<uint64_t> max_body;             // HttpRequest::max_body
  bool reserve_max_body = false;                // HttpRequest::reserve_max_body
};

// BLAKE3 of prefix || data, 64 lower-case hex digits.
std::string chunk_hash_hex(ByteView prefix, ByteView data);

// One file of a blob commit; optional members are left out when absent.
struct BlobCommitFile {
  std::string path;
  std::vector<std::string> chunks;
  std::optional<std::string> content_hash;
  std::optional<uint64_t> size;
  std::optional<std::string> content_type;
};
nlohmann::json commit_file_to_value(const BlobCommitFile& f);

struct FetchedChunk {
  std::string hash;  // as the server named it
  Bytes data;
};

// What a chunk fetch brought: the chunks of every slice answered before the
// first failure, and that failure if there was one (a failed slice gives
// none of its chunks; later slices were not asked for).
struct ChunkFetch {
  std::vector<FetchedChunk> chunks;
  std::optional<ClientError> error;
};

// Chunk fetch slices: at most 2000 hashes and about 64 MiB of chunk data.
inline constexpr size_t kChunkFetchMaxHashes = 2000;
inline constexpr uint64_t kChunkFetchMaxBytes = 64ull << 20;
inline constexpr size_t kBlobCheckSlice = 512;
// The most a browse or proxy answer may bring: the body is held in memory.
inline constexpr uint64_t kConnectionReadCap = 64ull << 20;
size_t chunk_fetch_slice_size(uint64_t chunk_size);

// The caps on the collected answers of the sync requests (HttpRequest's
// max_body): a server that sends more fails the request with "response body
// exceeds N bytes" instead of filling the memory.
// A diff of 100,000 files of four chunks each is about 43 MiB.
inline constexpr uint64_t kDiffBodyCap = 64ull << 20;
inline constexpr uint64_t kBlobCheckBodyCap = 4ull << 20;
inline constexpr uint64_t kBlobCommitBodyCap = 16ull << 20;
// /blobs/config, /files/query and the token exchange.
inline constexpr uint64_t kSmallAnswerCap = 1ull << 20;
// A chunks answer for `hashes` names of chunks of at most `chunk_size` bytes
// (0: unknown, the slice's byte budget): the Base64 of that (4/3), the JSON
// around each chunk, and some slack.
uint64_t chunk_fetch_body_cap(size_t hashes, uint64_t chunk_size);
// The same for `hashes` chunks of `bytes` in all, when the caller knows them.
uint64_t chunk_answer_cap(size_t hashes, uint64_t bytes);

// A smaller diff cap in bytes, for tests that must not fill 64 MiB first.
inline constexpr const char* kDiffBodyCapEnv = "FENNDB_DIFF_BODY_CAP";

// The bytes of an upload: in memory, or pulled block by block.
struct UploadBody {
  std::shared_ptr<const std::string> bytes;
  BodyPull stream;
};

class RemoteClient {
 public:
  RemoteClient(const records::RemoteConnection& connection, std::shared_ptr<HttpClient> http,
               TokenSlotHandle token_slot);

  const std::string& base_url() const { return base_url_; }
  bool has_api_key() const { return api_key_.has_value(); }

  // ---- tokens ----
  // The Authorization value ("Bearer <token>", "Bearer <key>" after a failed
  // exchange), nullopt without an API key. Never fails.
  std::optional<std::string> get_jwt() const;
  ClientResult<std::string> exchange_token(std::string_view api_key) const;
  // A fresh token that is not cached.
  ClientResult<std::string> mint_portal_token() const;
  void invalidate_jwt() const;

  // ---- the request path ----
  Result<HttpResponse, HttpError> send_with_retry(const RequestSpec& spec, std::chrono::milliseconds limit) const;
  Result<HttpResponse, HttpError> send_authorized(const RequestSpec& spec, std::chrono::milliseconds limit) const;

  // ---- sync passes ----
  ClientResult<records::BlobConfig> get_blob_config() const;
  ClientResult<records::RemoteSyncDiffResponse> sync_diff(const std::optional<std::string>& since_root_hash) const;
  // Fetches `hashes` in slices (chunk_fetch_slice_size of `chunk_size`), one
  // after another, stopping at the first failure. `expected_bytes`, when
  // given, is the most the chunks can hold in all and caps each answer by
  // it instead of by the slice's budget.
  ChunkFetch fetch_chunks(const std::vector<std::string>& hashes, uint64_t chunk_size,
                          std::optional<uint64_t> expected_bytes = std::nullopt) const;
  ClientResult<records::BlobCheckResponse> blob_check(const std::vector<std::string>& hashes) const;
  ClientResult<nlohmann::json> blob_commit(const std::vector<BlobCommitFile>& files) const;
  // One chunk PUT with its own single retry after 401 (no log event).
  ClientResult<void> upload_chunk(std::string_view hash, std::shared_ptr<const std::string> bytes) const;
  Result<HttpResponse, HttpError> send_authorized_chunk(std::string_view hash,
                                                        std::shared_ptr<const std::string> bytes) const;
  ClientResult<void> upload_file_stream(std::string_view path, UploadBody body,
                                        std::optional<std::string_view> content_type) const;
  // PATCH {base}/files/{from without leading "/"} {"to": to}. Messages name
  // `shown_from` when given (the caller's own form of `from`).
  ClientResult<void> rename_remote_path(std::string_view from, std::string_view to,
                                        std::optional<std::string_view> shown_from = std::nullopt) const;
  ClientResult<bool> query_hashes(std::string_view folder, std::string_view path, std::string_view hash) const;
  ClientResult<std::optional<std::string>> inspect_remote_symlink(std::string_view path) const;
  ClientResult<void> create_remote_symlink(std::string_view path, std::string_view target) const;
  ClientResult<void> delete_remote_file(std::string_view path) const;

  // ---- file and share routes ----
  ClientResult<nlohmann::json> remote_get_json(std::string_view url, std::string_view context) const;
  ClientResult<nlohmann::json> remote_post_json(std::string_view url, const nlohmann::json& body,
                                                std::string_view context) const;
  ClientResult<nlohmann::json> fetch_snapshots() const;
  ClientResult<nlohmann::json> fetch_version_history(std::string_view path) const;
  ClientResult<nlohmann::json> fetch_deleted(std::string_view path) const;
  ClientResult<nlohmann::json> copy_files(const std::vector<std::string>& paths, std::string_view destination) const;
  // POST /files/restore {path[, version_id]}: the deleted file back, or the
  // given version of its history.
  ClientResult<nlohmann::json> restore_file(std::string_view path,
                                            std::optional<std::string_view> version_id = std::nullopt) const;
  ClientResult<nlohmann::json> create_snapshot(std::string_view name) const;
  ClientResult<nlohmann::json> restore_from_snapshot(std::string_view snapshot_id, std::string_view path) const;
  ClientResult<records::DirectoryListingResponse> list_remote_directory(std::string_view path,
                                                                        std::optional<uint64_t> limit,
                                                                        std::optional<uint64_t> offset) const;
  // The 2xx answer; its body goes to `sink` block by block as it arrives
  // (nothing is collected). Without a sink the body is collected.
  ClientResult<HttpResponse> download_remote_file(
      std::string_view path, std::optional<std::string_view> range,
      std::function<bool(const HttpResponse&, std::string_view)> sink = {}) const;
  ClientResult<nlohmann::json> search_remote_files(std::string_view path, std::string_view query,
                                                   std::optional<uint64_t> limit,
                                                   std::optional<uint64_t> offset) const;
  ClientResult<void> create_symlink_via_header(std::string_view path, std::string_view target) const;
  ClientResult<nlohmann::json> list_shares(std::string_view path) const;
  ClientResult<nlohmann::json> create_share(const nlohmann::json& body) const;
  ClientResult<nlohmann::json> remove_share(const nlohmann::json& body) const;
  ClientResult<nlohmann::json> list_share_users() const;
  ClientResult<nlohmann::json> list_share_groups() const;
  ClientResult<nlohmann::json> create_share_link(const nlohmann::json& body) const;
  ClientResult<nlohmann::json> list_share_links(std::string_view path) const;
  ClientResult<nlohmann::json> revoke_share_link(std::string_view key_id) const;

  // ---- connection routes ----
  // The listing of browse_path(path) (GET {base}/files{dir}, the path
  // encoded with encode_url_path), every entry kind. Forbidden "path
  // traversal denied" for a ".." piece, before any request; Server for
  // every other failure ("failed to list remote directory {dir}: ...",
  // "remote returned HTTP {status} for {dir}", "failed to parse directory
  // listing for {dir}: ..."). At most kConnectionReadCap bytes are read.
  ClientResult<std::vector<records::RemoteEntry>> browse_connection(std::optional<std::string_view> path) const;
  // GET {base}/{path} (encode_url_path) with `query` appended unchanged
  // after "?" when not empty: the server's answer of any status, body read
  // whole, at most kConnectionReadCap bytes. Forbidden "path traversal
  // denied" for a ".." piece; BadGateway "proxy fetch failed: ..." without
  // an answer, "proxy read failed: ..." when the body could not be read.
  ClientResult<HttpResponse> proxy_get(std::string_view path, std::optional<std::string_view> query) const;
  ClientResult<std::string> portal_link(std::string_view path) const;
  // The event stream of entries created and deleted under `path_prefix`: the
  // 2xx answer's body goes to `sink` as it arrives until the server ends it or
  // the sink returns false. No limit on the body; 30 s until the head.
  // `on_head` (optional) hears of the 2xx head before any body; the stream
  // also ends about a second after `keep_going` (optional) turns false.
  ClientResult<HttpResponse> open_event_stream(std::string_view path_prefix,
                                               std::function<bool(const HttpResponse&, std::string_view)> sink,
                                               std::function<void(const HttpResponse&)> on_head = {},
                                               std::function<bool()> keep_going = {}) const;

 private:
  HttpRequest build(const RequestSpec& spec, std::chrono::milliseconds limit) const;
  void warn_plain_http_once() const;

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::shared_ptr<HttpClient> http_;
  TokenSlotHandle token_slot_;
};

// Sends on the redirect-free client of `limit`'s class and follows up to five
// redirects by hand.
Result<HttpResponse, HttpError> send_following_redirects(HttpRequest request, std::chrono::milliseconds limit);

// Whether one hash-query result names exactly `path` (its "path" member, or
// "@path" when it has none), and whether any element of `results` does.
bool result_has_path(const nlohmann::json& result, std::string_view path);
bool results_contain_path(const nlohmann::json& results, std::string_view path);

// Logs a warning, once per base URL, when an API key would go over plain
// http to a host that is not loopback. Every sender of a key calls it.
void warn_if_key_over_plain_http(const std::string& base_url);

// The event stream URL a relationship's listener opens: entries created and
// deleted, with the path prefix (when given) encoded as a query value.
std::string listener_events_url(std::string_view base_url, std::optional<std::string_view> path_prefix);

// The browse path of a requested folder: "/" in front, exactly one "/" at
// the end; none or empty gives "/".
std::string browse_path(std::optional<std::string_view> requested);

// Whether an exchanged token can be sent and cached: not empty, visible
// ASCII only (no space, control byte or byte above 0x7E).
bool is_usable_token(std::string_view token);

}  // namespace fenndb::remote
