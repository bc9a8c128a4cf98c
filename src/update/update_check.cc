/*
 * Asks the update service for its newest release and turns the outcome into one status record.
 * run_update_check sends the request and settles failures and odd statuses itself; a body that
 * parses goes on to status_of_answer, which checks the signature before it compares versions.
 * check_for_update runs the whole and puts the record into the shared state.
 */
#include "update/update_check.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "remote/http_client.h"
#include "update/manifest_signature.h"
#include "update/trusted_keys.h"
#include "update/update_origin.h"
#include "update/version_order.h"

namespace fenndb::update {
namespace {

records::UpdateStatus fresh_status() {
  records::UpdateStatus s;
  s.available = false;
  s.current_version = std::string(records::kCurrentVersion);
  s.platform = std::string(records::kPlatformKey);
  return s;
}

// The status of a readable answer: its fields, then the verdict.
records::UpdateStatus status_of_answer(records::VersionResponse answer) {
  records::UpdateStatus s = fresh_status();
  s.last_checked = records::Timestamp::now();
  // Must come before the moves below, which empty the strings the signature is checked against.
  auto verified = verify_signed_manifest(answer.signed_manifest, answer.key_id, answer.signature, answer.version);
  s.latest_version = answer.version;
  s.release_notes_url = std::move(answer.release_notes_url);
  s.download_url = std::move(answer.download_url);
  s.size = answer.size;
  s.sha256 = std::move(answer.sha256);
  s.signed_manifest = std::move(answer.signed_manifest);
  s.key_id = std::move(answer.key_id);
  s.signature = std::move(answer.signature);
  if (answer.platform) s.platform = std::move(*answer.platform);
  // On a failed check `available` keeps the false from fresh_status, even though latest_version is
  // filled in and may be newer.
  if (!verified) {
    s.error = "signature: " + verified.error();
  } else {
    s.available = version_is_newer(*s.latest_version, records::kCurrentVersion);
  }
  return s;
}

}  // namespace

std::optional<records::UpdateStatus> run_update_check(const std::function<bool()>& keep_going,
                                                      std::chrono::milliseconds timeout) {
  remote::HttpClientOptions options;
  options.timeout = timeout;
  options.max_redirects = kUpdateRedirects;
  options.direct_to_loopback = true;
  remote::HttpClient client(options);
  remote::HttpRequest request;
  request.url = fmt::format("{}?os={}&arch={}", update_check_url(), records::kUpdateOs, records::kUpdateArch);
  request.max_body = kVersionBodyCap;
  request.keep_going = keep_going;
  auto answer = client.send(request);
  // Asked before the answer is looked at, so a shutdown during the request gives no record instead
  // of one with a network error. An empty keep_going is skipped, since calling it would throw.
  if (keep_going && !keep_going()) return std::nullopt;
  records::UpdateStatus s = fresh_status();
  if (!answer) {
    s.error = "network: " + answer.error().description();
    return s;
  }
  const uint16_t status = answer->status;
  if (status == 404 || status == 503) {
    log::get(kUpdateLogTarget)->debug("update check: server returned {} (no update available)", status);
    s.last_checked = records::Timestamp::now();
    return s;
  }
  if (status != 200) {
    s.error = fmt::format("server returned {}", status);
    return s;
  }
  auto parsed = records::version_response_from_json(answer->body);
  if (!parsed) {
    s.error = "parse: " + parsed.error().to_string();
    return s;
  }
  return status_of_answer(std::move(*parsed));
}

void check_for_update(UpdateState& state, std::chrono::milliseconds timeout) {
  auto next = run_update_check([&state] { return !state.abandoned(); }, timeout);
  // Looks again because shutdown can begin after the last look inside run_update_check. A record
  // with an error is stored too and replaces the result of an earlier good check.
  if (next && !state.abandoned()) state.store(std::move(*next));
}

}  // namespace fenndb::update
