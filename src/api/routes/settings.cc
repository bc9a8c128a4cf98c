/*
 * Reads and changes the client settings held in the shared configuration. Both routes finish in
 * settings_answer, so a PATCH replies with the same document as a GET, read again after the save.
 * A change is validated first, then written through update_config on the blocking pool, and only
 * then announced to whoever waits on the autostart signal.
 */
#include "api/routes/settings.h"

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "platform/host_name.h"
#include "records/api_requests.h"
#include "records/api_responses.h"

namespace fenndb::api::routes {
namespace {

// Both bounds are inclusive: 10 and 3600 are accepted, 9 and 3601 refused. The refusal text in
// patch_settings spells out the same numbers, so change them together.
constexpr uint64_t kMinInterval = 10;
constexpr uint64_t kMaxInterval = 3600;

// The answer from a fresh copy of the configuration; the host name is looked
// up anew each time. Blocks: runs on the blocking pool.
client::ClientResult<std::string> settings_answer(const AppState& state) {
  auto config = client::config_snapshot(*state.config);
  if (!config) return config.error();
  auto host = host_name();
  // The view points into host, which must stay alive until the response is built. Without a host
  // name it stays empty and the answer is still given.
  std::optional<std::string_view> name;
  if (host) name = *host;
  return records::settings_response_to_json(records::settings_response(
      config->settings, name, path_text(state.config_dir), path_text(state.data_dir)));
}

// A field absent from the request keeps its current value. For client_name an empty string differs
// from absence: it removes the stored name.
void apply(records::ClientSettings& s, const records::UpdateSettingsRequest& req) {
  if (req.sync_interval_seconds) s.sync_interval_seconds = *req.sync_interval_seconds;
  if (req.auto_start_sync) s.auto_start_sync = *req.auto_start_sync;
  if (req.client_name) {
    if (req.client_name->empty()) s.client_name.reset();
    else s.client_name = *req.client_name;
  }
  if (req.auto_start_system) s.auto_start_system = *req.auto_start_system;
}

}  // namespace

boost::asio::awaitable<Response> get_settings(AppState state, Request& request) {
  auto work = [state] { return settings_answer(state); };
  auto answer = co_await run_blocking(request.blocking, std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_response(std::move(*answer));
}

boost::asio::awaitable<Response> patch_settings(AppState state, Request& request) {
  auto body = read_json_body<records::UpdateSettingsRequest>(request);
  if (!body) co_return std::move(body).error();
  const records::UpdateSettingsRequest req = std::move(*body);
  // Checked before any field is applied, so a request with a bad interval changes nothing, even if
  // its other fields are fine.
  if (req.sync_interval_seconds &&
      (*req.sync_interval_seconds < kMinInterval || *req.sync_interval_seconds > kMaxInterval)) {
    co_return client_error_response(
        client::ClientError::bad_request("sync_interval_seconds must be between 10 and 3600"));
  }
  auto work = [state, req]() -> client::ClientResult<std::string> {
    // The change is made on the configuration that update_config hands in, not on an earlier
    // snapshot, so settings this request does not name are left as they are there.
    auto saved = client::update_config(*state.config, [&req](records::ClientConfig& c) -> client::ClientResult<void> {
      apply(c.settings, req);
      return {};
    });
    if (!saved) return saved.error();
    // Told after the lock is released, and only when the file was written.
    if (req.auto_start_system) {
      // The value is stored before the notification, so a woken waiter reads the new one. This
      // runs whenever the field was sent, even if it equals the old value.
      state.autostart_enabled->store(*req.auto_start_system);
      state.autostart_changed->notify_one();
    }
    return settings_answer(state);
  };
  auto answer = co_await run_blocking(request.blocking, std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_response(std::move(*answer));
}

}  // namespace fenndb::api::routes
