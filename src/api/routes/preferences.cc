/*
 * Reads and patches one shared preferences store, with the store work done on the blocking pool
 * and the result sent as JSON text. A patch passes its cheap checks first, in order: content type,
 * empty body, JSON syntax. Only then does it reach the store, so a request refused by these checks
 * never occupies a pool thread.
 */
#include "api/routes/preferences.h"

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "records/json_form.h"
#include "records/preference_records.h"
#include "records/read_error.h"

namespace fenndb::api::routes {
namespace {

constexpr std::string_view kMergePatchType = "application/merge-patch+json";

// Space (0x20) and tab pass, while DEL (0x7f), other control characters and bytes from 0x80 up do
// not. An empty text passes.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string prefs_json(const records::UserPreferences& p) { return records::preferences_json_text(p); }

}  // namespace

// For example, text/"x" is described as string "text/\"x\""; dropping the first seven characters
// leaves the quoted part. An absent type gives a bare pair of quotes.
std::string quoted_content_type(std::optional<std::string_view> content_type) {
  std::string_view text;
  if (content_type && visible_ascii_or_tab(*content_type)) text = *content_type;
  // describe_string gives `string "..."` with the escapes wanted here.
  const std::string described = records::describe_string(text);
  return cap_quoted_values(described.substr(std::string_view("string ").size()));
}

boost::asio::awaitable<Response> get_preferences(AppState state, Request& request) {
  auto store = state.preferences;
  auto work = [store] { return prefs_json(client::preferences_snapshot(*store)); };
  std::string body = co_await run_blocking(request.blocking, std::move(work));
  co_return json_response(std::move(body));
}

boost::asio::awaitable<Response> patch_preferences(AppState state, Request& request) {
  const auto content_type = request.header("Content-Type");
  std::string_view type_text;
  if (content_type && visible_ascii_or_tab(*content_type)) type_text = *content_type;
  // A prefix match, so parameters may follow, as in "application/merge-patch+json; charset=utf-8".
  // The comparison is case-sensitive. An absent or unprintable type leaves type_text empty and is
  // refused here too.
  if (type_text.substr(0, kMergePatchType.size()) != kMergePatchType) {
    co_return client_error_response(client::ClientError::bad_request(
        "PATCH /preferences requires Content-Type: application/merge-patch+json (got " +
        quoted_content_type(content_type) + ")"));
  }
  const std::string& body = request.message.body();
  // Tested after the content type, so an empty body with the wrong type is still a 400.
  if (body.empty()) {
    auto current = get_preferences(std::move(state), request);
    co_return co_await std::move(current);
  }

  auto patch = records::parse_json_value(body);
  if (!patch) {
    co_return client_error_response(client::ClientError::bad_request(
        "preferences patch is not valid JSON: " + capped(patch.error()).to_string()));
  }
  auto store = state.preferences;
  auto work = [store, p = std::move(*patch)]() -> client::ClientResult<std::string> {
    auto updated = client::apply_preferences_patch(*store, p);
    if (!updated) return updated.error();
    return prefs_json(*updated);
  };
  auto answer = co_await run_blocking(request.blocking, std::move(work));
  if (!answer) {
    client::ClientError e = answer.error();
    // A BadRequest message can quote values out of the patch, so it is rebuilt with those values
    // capped. Errors of other kinds go out unchanged.
    if (e.is(client::ClientError::Kind::BadRequest)) e = client::ClientError::bad_request(cap_quoted_values(e.message()));
    co_return client_error_response(std::move(e));
  }
  co_return json_response(std::move(*answer));
}

}  // namespace fenndb::api::routes
