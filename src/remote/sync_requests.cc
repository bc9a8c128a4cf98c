// The requests of the pull and push passes: chunking parameters, sync diff,
// chunk fetch, blob check and commit, chunk and streamed uploads, rename,
// hash query, symlinks and deletion.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "remote/chunk_answer.h"
#include "remote/redirects.h"
#include "remote/remote_client.h"
#include "remote/url.h"

namespace fenndb::remote {
namespace {

uint64_t diff_body_cap() {
  // Read at each diff so that a test can set it before any pass.
  const char* v = std::getenv(kDiffBodyCapEnv);
  if (v == nullptr || *v == '\0') return kDiffBodyCap;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // The whole value must be a positive number that fits 64 bits. "4096" gives 4096; "64k", "0",
  // "-1" and an overflowing number all fall back to kDiffBodyCap.
  return ec == std::errc() && *end == '\0' && n > 0 ? n : kDiffBodyCap;
}

RequestSpec json_request(std::string method, std::string url, nlohmann::json body, uint64_t max_body) {
  RequestSpec spec;
  spec.method = std::move(method);
  spec.url = std::move(url);
  spec.json = std::move(body);
  spec.max_body = max_body;
  return spec;
}

}  // namespace

uint64_t chunk_fetch_body_cap(size_t hashes, uint64_t chunk_size) {
  return chunk_answer_cap(hashes, chunk_size == 0 ? kChunkFetchMaxBytes : hashes * chunk_size);
}

// Dividing first rounds down, and the 4 makes up for the last partial Base64 group. Each hash adds
// 256 bytes for its JSON and its own padding, and 64 KiB is slack. Four chunks of 256 KiB are
// 1048576 bytes: 349525 * 4 + 4 = 1398104, plus 1024 and 65536 gives 1464664.
uint64_t chunk_answer_cap(size_t hashes, uint64_t bytes) { return bytes / 3 * 4 + 4 + hashes * 256 + (64 << 10); }

// Chunks of 256 KiB give 64 MiB / 256 KiB = 256 hashes a slice; chunks of 1 KiB would give 65536
// and are held to 2000. A chunk size above 64 MiB divides to 0, which is raised to 1: fetch_chunks
// steps by this value and would never advance on 0. An unknown size (0) is caught before the
// division.
size_t chunk_fetch_slice_size(uint64_t chunk_size) {
  if (chunk_size == 0) return kChunkFetchMaxHashes;
  uint64_t by_bytes = std::max<uint64_t>(1, kChunkFetchMaxBytes / chunk_size);
  return static_cast<size_t>(std::min<uint64_t>(kChunkFetchMaxHashes, by_bytes));
}

nlohmann::json commit_file_to_value(const BlobCommitFile& f) {
  nlohmann::json v = {{"path", f.path}, {"chunks", f.chunks}};
  if (f.content_hash) v["content_hash"] = *f.content_hash;
  if (f.size) v["size"] = *f.size;
  if (f.content_type) v["content_type"] = *f.content_type;
  return v;
}

// Failures come in three kinds: no answer is a transport_error, a status outside 2xx a
// status_error with the body's text, and a 2xx body that does not parse an upstream_protocol
// error. blob_check and blob_commit sort theirs the same way.
ClientResult<records::BlobConfig> RemoteClient::get_blob_config() const {
  constexpr std::string_view ctx = "/blobs/config";
  auto answer = send_with_retry(
      {.method = "GET", .url = base_url_ + "/blobs/config", .max_body = kSmallAnswerCap}, kDefaultLimit);
  if (!answer) return transport_error(answer.error(), ctx);
  if (!is_success(answer->status)) return status_error(answer->status, body_text(*answer), ctx);
  auto config = records::blob_config_from_json(answer->body);
  if (!config) return ClientError::upstream_protocol(fmt::format("blob_config parse: {}", HttpError::decode().description()));
  return std::move(*config);
}

ClientResult<records::RemoteSyncDiffResponse> RemoteClient::sync_diff(
    const std::optional<std::string>& since_root_hash) const {
  // Without a root hash the member is sent as null, not left out.
  nlohmann::json since = since_root_hash ? nlohmann::json(*since_root_hash) : nlohmann::json(nullptr);
  auto answer = send_with_retry(json_request("POST", base_url_ + "/sync/diff", {{"since_root_hash", since}}, diff_body_cap()),
                                kDefaultLimit);
  if (!answer) return ClientError::server(fmt::format("sync/diff request failed: {}", answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(
        fmt::format("sync/diff returned HTTP {}: {}", status_text(answer->status), take_chars(body_text(*answer), 500)));
  auto diff = records::sync_diff_response_from_json(answer->body);
  if (!diff)
    return ClientError::server(
        fmt::format("failed to parse sync/diff response: {}", HttpError::decode().description()));
  return std::move(*diff);
}

ChunkFetch RemoteClient::fetch_chunks(const std::vector<std::string>& hashes, uint64_t chunk_size,
                                      std::optional<uint64_t> expected_bytes) const {
  ChunkFetch out;
  const size_t slice = chunk_fetch_slice_size(chunk_size);
  // With 1 KiB chunks, 5000 hashes go out as 2000, 2000 and 1000. An empty list sends nothing and
  // returns no chunks and no error.
  for (size_t start = 0; start < hashes.size(); start += slice) {
    size_t end = std::min(hashes.size(), start + slice);
    nlohmann::json list(std::vector<std::string>(hashes.begin() + start, hashes.begin() + end));
    // expected_bytes is the total over all slices, and how it spreads over them is not known here,
    // so each slice's cap allows for the full total.
    const uint64_t cap = expected_bytes ? chunk_answer_cap(end - start, *expected_bytes)
                                        : chunk_fetch_body_cap(end - start, chunk_size);
    RequestSpec spec = json_request("POST", base_url_ + "/sync/chunks", {{"hashes", list}}, cap);
    spec.reserve_max_body = true;  // the cap follows the chunks asked for
    auto answer = send_with_retry(spec, kDefaultLimit);
    if (!answer) {
      out.error = ClientError::server(fmt::format("sync_chunks send: {}", answer.error().description()));
      return out;
    }
    if (!is_success(answer->status)) {
      out.error = ClientError::server(
          fmt::format("sync_chunks returned HTTP {}: {}", status_text(answer->status),
                      take_chars(body_text(*answer), 500)));
      return out;
    }
    // The names in the answer are not compared with the hashes asked for, so pair chunks by
    // FetchedChunk::hash and not by position or count.
    auto chunks = read_chunk_answer(answer->body);
    if (!chunks) {
      out.error = ClientError::server(std::move(chunks).error());
      return out;
    }
    // The first slice's vector is taken over whole; later ones are appended, which keeps the order
    // of the slices.
    if (out.chunks.empty()) out.chunks = std::move(*chunks);
    else std::move(chunks->begin(), chunks->end(), std::back_inserter(out.chunks));
  }
  return out;
}

// 1200 hashes go out as 512, 512 and 176, and the answers are joined in that order. Unlike
// fetch_chunks, a failing slice discards what earlier slices brought. An empty list gives an empty
// response without a request.
ClientResult<records::BlobCheckResponse> RemoteClient::blob_check(const std::vector<std::string>& hashes) const {
  constexpr std::string_view ctx = "/blobs/check";
  records::BlobCheckResponse all;
  for (size_t start = 0; start < hashes.size(); start += kBlobCheckSlice) {
    size_t end = std::min(hashes.size(), start + kBlobCheckSlice);
    nlohmann::json list(std::vector<std::string>(hashes.begin() + start, hashes.begin() + end));
    auto answer =
        send_with_retry(json_request("POST", base_url_ + "/blobs/check", {{"hashes", list}}, kBlobCheckBodyCap), kDefaultLimit);
    if (!answer) return transport_error(answer.error(), ctx);
    if (!is_success(answer->status)) return status_error(answer->status, body_text(*answer), ctx);
    auto check = records::blob_check_response_from_json(answer->body);
    if (!check)
      return ClientError::upstream_protocol(fmt::format("blob_check parse: {}", HttpError::decode().description()));
    all.have.insert(all.have.end(), check->have.begin(), check->have.end());
    all.needed.insert(all.needed.end(), check->needed.begin(), check->needed.end());
  }
  return all;
}

ClientResult<nlohmann::json> RemoteClient::blob_commit(const std::vector<BlobCommitFile>& files) const {
  constexpr std::string_view ctx = "/blobs/commit";
  // array() makes an empty file list go out as []; a default json value would be null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) list.push_back(commit_file_to_value(f));
  // All files go in one request, not in slices, under the 180 s limit instead of the default 30 s.
  auto answer = send_with_retry(json_request("POST", base_url_ + "/blobs/commit", {{"files", list}}, kBlobCommitBodyCap), kLongLimit);
  if (!answer) return transport_error(answer.error(), ctx);
  if (!is_success(answer->status)) return status_error(answer->status, body_text(*answer), ctx);
  auto value = parse_json(answer->body);
  if (!value)
    return ClientError::upstream_protocol(fmt::format("blob_commit parse: {}", HttpError::decode().description()));
  return std::move(*value);
}

Result<HttpResponse, HttpError> RemoteClient::send_authorized_chunk(std::string_view hash,
                                                                    std::shared_ptr<const std::string> bytes) const {
  RequestSpec spec{.method = "PUT", .url = base_url_ + "/blobs/chunks/" + encode_path_segment(hash)};
  // A null pointer is sent as an empty body.
  spec.raw = bytes ? std::move(bytes) : std::make_shared<const std::string>();
  return send_authorized(spec, kDefaultLimit);
}

ClientResult<void> RemoteClient::upload_chunk(std::string_view hash, std::shared_ptr<const std::string> bytes) const {
  // The pointer is copied, not moved, because the retry below sends the same bytes again. A second
  // 401 is not retried and ends in the status_error at the end.
  auto answer = send_authorized_chunk(hash, bytes);
  if (!answer) return transport_error(answer.error(), "/blobs/chunks");
  if (answer->status == 401) {
    invalidate_jwt();
    answer = send_authorized_chunk(hash, bytes);
    if (!answer) return transport_error(answer.error(), "/blobs/chunks retry");
  }
  if (!is_success(answer->status))
    return status_error(answer->status, body_text(*answer), fmt::format("/blobs/chunks/{}", hash));
  return {};
}

ClientResult<void> RemoteClient::upload_file_stream(std::string_view path, UploadBody body,
                                                    std::optional<std::string_view> content_type) const {
  HttpRequest req;
  req.method = "PUT";
  req.url = base_url_ + "/files" + encode_url_path(path);
  // The test limit is read here because this request does not pass through
  // send_following_redirects, which applies it to the others.
  req.timeout = TEST_request_limit().value_or(kTransferLimit);
  // A stream wins when both members are set; with neither, the upload is an empty body.
  if (body.stream) req.body_stream = std::move(body.stream);
  else req.body = body.bytes ? std::move(body.bytes) : std::make_shared<const std::string>();
  if (content_type) req.set_header("Content-Type", *content_type);
  if (auto auth = get_jwt()) req.set_header("Authorization", *auth);
  // Sent once, past send_with_retry: a pulled stream is used up by the first send, so a 401 or a
  // redirect becomes an error for the caller.
  auto answer = http_->send(req);
  if (!answer) return transport_error(answer.error(), path);
  if (is_success(answer->status)) return {};
  return status_error(answer->status, body_text(*answer), path);
}

ClientResult<void> RemoteClient::rename_remote_path(std::string_view from, std::string_view to,
                                                    std::optional<std::string_view> shown_from) const {
  // The slash is already part of "/files/", so "/a/b.txt" goes to /files/a/b.txt. The new name
  // travels in the JSON body and is not URL-encoded.
  auto url = base_url_ + "/files/" + encode_url_path(strip_leading_slashes(from));
  auto answer = send_with_retry(json_request("PATCH", url, {{"to", std::string(to)}}, kSmallAnswerCap), kDefaultLimit);
  const std::string_view shown = shown_from.value_or(from);
  if (!answer)
    return ClientError::server(fmt::format("failed to rename {} to {}: {}", shown, to, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(
        fmt::format("remote returned HTTP {} for rename {} to {}", status_text(answer->status), shown, to));
  return {};
}

// "@path" is looked at only when "path" is absent. A "path" that is not a string still hides it:
// {"path": null, "@path": "/a"} does not match "/a". The is_string test must come before get_ref,
// which throws on another type.
bool result_has_path(const nlohmann::json& result, std::string_view path) {
  if (!result.is_object()) return false;
  const nlohmann::json* candidate = nullptr;
  if (auto it = result.find("path"); it != result.end()) candidate = &*it;
  else if (auto at = result.find("@path"); at != result.end()) candidate = &*at;
  return candidate && candidate->is_string() && candidate->get_ref<const std::string&>() == path;
}

bool results_contain_path(const nlohmann::json& results, std::string_view path) {
  for (const auto& r : results)
    if (result_has_path(r, path)) return true;
  return false;
}

// Asks for one entry with both this path and this hash; one is enough for a yes or no. Only @path
// is selected, so the answer can confirm the path, while the hash match rests on the server's
// filter. An empty result array means false, not an error.
ClientResult<bool> RemoteClient::query_hashes(std::string_view folder, std::string_view path,
                                              std::string_view hash) const {
  nlohmann::json where = {{"and", nlohmann::json::array({
                                      {{"field", "@path"}, {"op", "eq"}, {"value", std::string(path)}},
                                      {{"field", "@hash"}, {"op", "eq"}, {"value", std::string(hash)}},
                                  })}};
  nlohmann::json body = {{"limit", 1}, {"path", std::string(folder)}, {"select", {"@path"}}, {"where", where}};
  auto answer = send_with_retry(json_request("POST", base_url_ + "/files/query", body, kSmallAnswerCap), kDefaultLimit);
  if (!answer) return transport_error(answer.error(), path);
  std::string text = body_text(*answer);
  if (!is_success(answer->status)) return status_error(answer->status, text, path);
  std::string why;
  auto value = parse_json(text, &why);
  if (!value)
    return ClientError::upstream_protocol(
        fmt::format("failed to parse hash query response for {}: {}; body: {}", path, why, take_chars(text, 500)));
  // "items" is read only when "results" is absent. A "results" member that is not an array is an
  // error even if "items" holds one.
  const nlohmann::json* found = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("results"); it != value->end()) found = &*it;
    else if (auto items = value->find("items"); items != value->end()) found = &*items;
  }
  if (!found || !found->is_array())
    return ClientError::upstream_protocol(fmt::format("hash query response for {} missing results/items array; body: {}",
                                                      path, take_chars(text, 500)));
  return results_contain_path(*found, path);
}

// nullopt covers several cases: nothing at the path (404), an entry without a target header, and a
// target that is not visible ASCII. Callers cannot tell a missing path from an ordinary file by
// it. Any other status outside 2xx is an error.
ClientResult<std::optional<std::string>> RemoteClient::inspect_remote_symlink(std::string_view path) const {
  auto url = base_url_ + "/files" + encode_url_path(path) + "?nofollow=true";
  auto answer = send_with_retry({.method = "HEAD", .url = url}, kDefaultLimit);
  if (!answer)
    return ClientError::server(
        fmt::format("failed to inspect remote symlink {}: {}", path, answer.error().description()));
  if (answer->status == 404) return std::optional<std::string>();
  if (!is_success(answer->status))
    return ClientError::server(
        fmt::format("remote returned HTTP {} while inspecting symlink {}", status_text(answer->status), path));
  auto target = answer->header("x-fenndb-symlink-target");
  // The second header is tried only when the first is absent; a first one with an unusable value
  // is not replaced by it.
  if (!target) target = answer->header("x-fenndb-link-target");
  if (!target || !is_visible_ascii(*target)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*target));
}

// The link's own path goes into the URL and is encoded; the target goes into the JSON body as
// given.
ClientResult<void> RemoteClient::create_remote_symlink(std::string_view path, std::string_view target) const {
  auto url = base_url_ + "/links" + encode_url_path(path);
  auto answer = send_with_retry(json_request("PUT", url, {{"target", std::string(target)}}, kSmallAnswerCap), kDefaultLimit);
  if (!answer)
    return ClientError::server(fmt::format("failed to create symlink {}: {}", path, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(fmt::format("remote returned HTTP {} for symlink {}", status_text(answer->status), path));
  return {};
}

// A 404 is an error here, unlike in inspect_remote_symlink, so deleting a file that is already
// gone fails and the caller must decide whether that matters.
ClientResult<void> RemoteClient::delete_remote_file(std::string_view path) const {
  auto answer = send_with_retry({.method = "DELETE", .url = base_url_ + "/files" + encode_url_path(path)},
                                kDefaultLimit);
  if (!answer)
    return ClientError::server(fmt::format("failed to delete remote {}: {}", path, answer.error().description()));
  if (!is_success(answer->status))
    return ClientError::server(fmt::format("remote returned HTTP {} for DELETE {}", status_text(answer->status), path));
  return {};
}

}  // namespace fenndb::remote
