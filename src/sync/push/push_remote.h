// PushServer over the remote client of one connection: the push's server
// requests with the connection's authorization, the retry after a 401 and
// remote paths percent-encoded into URLs.
//
// Thread safety: as RemoteClient (several threads at once).
#pragma once

#include "remote/remote_client.h"
#include "sync/push/push_server.h"

namespace fenndb::sync {

class RemotePushServer final : public PushServer {
 public:
  // The client is taken by value and moved in, so the caller's own object need not outlive this
  // one.
  explicit RemotePushServer(remote::RemoteClient client) : client_(std::move(client)) {}

  // A push scan asks for this before it looks at the disk, and a failure ends the pass.
  client::ClientResult<records::BlobConfig> blob_config() override;
  client::ClientResult<records::BlobCheckResponse> blob_check(const std::vector<std::string>& hashes) override;
  client::ClientResult<void> upload_chunk(const std::string& hash, ByteView bytes) override;
  // Shared ownership keeps the bytes alive while a holder remains; upload_chunk gets only a view,
  // whose bytes the caller must keep valid.
  client::ClientResult<void> upload_chunk_body(const std::string& hash,
                                               std::shared_ptr<const std::string> bytes) override;
  client::ClientResult<void> blob_commit(const std::string& body) override;
  client::ClientResult<void> upload_file_stream(const std::string& remote_path,
                                                const std::optional<std::string>& content_type,
                                                const BodyReader& body) override;
  // An HTTP error status can arrive here as a value, so the caller must judge it: the scan's
  // deletions accept 200 to 299, and also 404.
  Result<HttpAnswer, std::string> delete_file(const std::string& remote_path) override;
  Result<HttpAnswer, std::string> inspect_link(const std::string& remote_path) override;
  Result<HttpAnswer, std::string> put_link(const std::string& remote_path, const std::string& target) override;
  client::ClientResult<void> rename_remote_path(const std::string& from, const std::string& to) override;
  // False is an answer, not a failure: the scan renames an old remote path only after true.
  client::ClientResult<bool> query_hashes(const std::string& scope, const std::string& path,
                                          const std::string& hash) override;
  client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(
      const std::optional<std::string>& since_root_hash) override;
  // The order matters when an entry lacks a time: replaced_unseen then reads the list as oldest
  // first.
  client::ClientResult<std::vector<ServerFileVersion>> version_history(const std::string& remote_path) override;
  client::ClientResult<void> restore_version(const std::string& remote_path, const std::string& version_id) override;

 private:
  Result<HttpAnswer, std::string> send(remote::RequestSpec spec);

  remote::RemoteClient client_;
};

}  // namespace fenndb::sync
