/*
 * Carries out the push's server requests through one client, with two ways of reporting. Deleting
 * a file and inspecting or putting a link go through send, which passes on the status for the
 * caller to judge. The other calls return a ClientResult, and several just forward to the client.
 * Commit builds its own request and turns a refusal or an unreadable answer into an error. The
 * version ids that version_history lists are the ones restore_version takes.
 */
#include "sync/push/push_remote.h"

#include "remote/upstream_error.h"
#include "sync/push/push_paths.h"

namespace fenndb::sync {

using client::ClientError;
using client::ClientResult;

// Fails only when the client yields no answer, with the reason as text. An answer with an error
// status is still a value here, and its body is dropped.
Result<HttpAnswer, std::string> RemotePushServer::send(remote::RequestSpec spec) {
  auto answer = client_.send_with_retry(spec, remote::kDefaultLimit);
  if (!answer) return answer.error().description();
  HttpAnswer out{answer->status, {}};
  for (const auto& [name, value] : answer->headers) out.headers.emplace(name, value);
  return out;
}

ClientResult<records::BlobConfig> RemotePushServer::blob_config() { return client_.get_blob_config(); }

ClientResult<records::BlobCheckResponse> RemotePushServer::blob_check(const std::vector<std::string>& hashes) {
  return client_.blob_check(hashes);
}

ClientResult<void> RemotePushServer::upload_chunk(const std::string& hash, ByteView bytes) {
  // The bytes are copied into a shared string. A caller that already holds one avoids the copy
  // with upload_chunk_body.
  return upload_chunk_body(hash, std::make_shared<const std::string>(as_text(bytes)));
}

ClientResult<void> RemotePushServer::upload_chunk_body(const std::string& hash,
                                                       std::shared_ptr<const std::string> bytes) {
  return client_.upload_chunk(hash, std::move(bytes));
}

ClientResult<void> RemotePushServer::blob_commit(const std::string& body) {
  // The body goes out exactly as measured against the commit limit.
  remote::RequestSpec spec;
  spec.method = "POST";
  spec.url = client_.base_url() + "/blobs/commit";
  spec.raw = std::make_shared<const std::string>(body);
  // The body is raw text, so its JSON type is named by hand; put_link fills spec.json instead.
  spec.extra.emplace_back("Content-Type", "application/json");
  auto answer = client_.send_with_retry(spec, remote::kLongLimit);
  if (!answer) return remote::transport_error(answer.error(), "/blobs/commit");
  // A refusal carries the server's status and body text, which keeps it apart from the transport
  // error above, where there was no answer.
  if (!remote::is_success(answer->status)) {
    return remote::status_error(answer->status, remote::body_text(*answer), "/blobs/commit");
  }
  std::string text = remote::body_text(*answer);
  // A success status is not enough: the body must also parse as JSON. The parsed value is not
  // looked at.
  if (!remote::parse_json(text)) {
    return ClientError::upstream_protocol("blob_commit parse: " + remote::HttpError::decode().description());
  }
  return {};
}

ClientResult<void> RemotePushServer::upload_file_stream(const std::string& remote_path,
                                                        const std::optional<std::string>& content_type,
                                                        const BodyReader& body) {
  remote::UploadBody upload;
  // The lambda refers to the caller's reader, so the stream can be read only until this call
  // returns. A read error is passed on as its display text.
  upload.stream = [&body](char* buf, size_t cap) -> Result<size_t, std::string> {
    auto n = body(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), cap));
    if (!n) return n.error().display();
    return *n;
  };
  std::optional<std::string_view> type;
  if (content_type) type = *content_type;
  return client_.upload_file_stream(remote_path, std::move(upload), type);
}

Result<HttpAnswer, std::string> RemotePushServer::delete_file(const std::string& remote_path) {
  remote::RequestSpec spec;
  spec.method = "DELETE";
  // The path must begin with "/", since nothing else separates it from "/files". "/a b#1" becomes
  // "/files/a%20b%231".
  spec.url = client_.base_url() + "/files" + percent_encode_path(remote_path);
  return send(std::move(spec));
}

Result<HttpAnswer, std::string> RemotePushServer::inspect_link(const std::string& remote_path) {
  remote::RequestSpec spec;
  spec.method = "HEAD";
  // The query is added after encoding. A "?" in the name has become "%3F" by then, so this one
  // alone starts the query.
  spec.url = client_.base_url() + "/files" + percent_encode_path(remote_path) + "?nofollow=true";
  return send(std::move(spec));
}

Result<HttpAnswer, std::string> RemotePushServer::put_link(const std::string& remote_path,
                                                           const std::string& target) {
  remote::RequestSpec spec;
  spec.method = "PUT";
  spec.url = client_.base_url() + "/links" + percent_encode_path(remote_path);
  // The target travels as a JSON string exactly as given, without percent-encoding or
  // normalize_link_target.
  spec.json = nlohmann::json{{"target", target}};
  return send(std::move(spec));
}

ClientResult<void> RemotePushServer::rename_remote_path(const std::string& from, const std::string& to) {
  return client_.rename_remote_path(from, to);
}

ClientResult<bool> RemotePushServer::query_hashes(const std::string& scope, const std::string& path,
                                                  const std::string& hash) {
  return client_.query_hashes(scope, path, hash);
}

ClientResult<records::RemoteSyncDiffResponse> RemotePushServer::sync_diff(
    const std::optional<std::string>& since_root_hash) {
  return client_.sync_diff(since_root_hash);
}

namespace {

// Lets an id be a JSON string or another value: "17" and 17 both give the text 17. Dumping a
// string would keep its quotes.
std::string text_or_dump(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Only the members the push compares are read; a version without an id
// cannot be put back and is left out.
ClientResult<std::vector<ServerFileVersion>> RemotePushServer::version_history(const std::string& remote_path) {
  const nlohmann::json answer = FENNDB_TRY(client_.fetch_version_history(remote_path));
  // The answer may be the list itself or an object holding it under "versions". The pointer refers
  // into answer, so no list is copied.
  const nlohmann::json* list = &answer;
  if (answer.is_object()) {
    auto it = answer.find("versions");
    if (it == answer.end()) return ClientError::upstream_protocol("fetch_version_history: no versions list");
    list = &*it;
  }
  if (!list->is_array()) return ClientError::upstream_protocol("fetch_version_history: versions is not a list");
  std::vector<ServerFileVersion> out;
  for (const auto& v : *list) {
    // The checks must stand in this order, because reading a member of a const JSON object with []
    // requires that it exists.
    if (!v.is_object() || !v.contains("version_id") || v["version_id"].is_null()) continue;
    ServerFileVersion f;
    f.version_id = text_or_dump(v["version_id"]);
    // A hash or time that is absent or of another type leaves that field at its default, and the
    // version is still listed. A time of 1.5 is skipped because it is not an integer.
    if (auto h = v.find("hash"); h != v.end() && h->is_string()) f.hash = h->get<std::string>();
    if (auto t = v.find("updated_at"); t != v.end() && t->is_number_integer()) f.updated_at = t->get<int64_t>();
    out.push_back(std::move(f));
  }
  return out;
}

ClientResult<void> RemotePushServer::restore_version(const std::string& remote_path, const std::string& version_id) {
  FENNDB_TRY(client_.restore_file(remote_path, version_id));
  return {};
}

}  // namespace fenndb::sync
