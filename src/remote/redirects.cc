/*
 * Sends a request and keeps sending it to the target next_url names, until an answer names none or
 * the limit ends the chain. The loop rewrites its own copy of the request between hops, so an
 * Authorization header removed once stays off.
 */
#include "remote/redirects.h"

#include "remote/url.h"

namespace fenndb::remote {
namespace {

// The URL to go to next, or nullopt when the answer is not followed.
std::optional<std::string> next_url(const HttpRequest& request, const HttpResponse& response) {
  if (!is_followed_redirect(response.status)) return std::nullopt;
  auto location = response.header("location");
  if (!location || !is_visible_ascii(*location)) return std::nullopt;
  auto target = resolve_location(response.url.empty() ? request.url : response.url, *location);
  if (!target) return std::nullopt;
  if (request.body_stream) return std::nullopt;  // a streamed body cannot be sent again
  return *target;
}

}  // namespace

Result<HttpResponse, HttpError> follow_redirects(const HttpClient& client, HttpRequest request, int max,
                                                 PastLimit past_limit) {
  // Hop 0 is the first send. With max 5 and kSendOnce, hops 0 to 4 look at their answer and the
  // sixth send is returned unexamined, even a redirect.
  for (int hops = 0;; ++hops) {
    if (hops == max && past_limit == PastLimit::kSendOnce) return client.send(request);
    auto answer = client.send(request);
    if (!answer) return answer;
    auto target = next_url(request, *answer);
    if (!target) return answer;
    if (hops == max) return HttpError{HttpError::Kind::kRedirect, request.url, "too many redirects"};
    if (!authorization_may_follow(answer->url.empty() ? request.url : answer->url, *target))
      request.remove_header("Authorization");
    request.url = std::move(*target);
  }
}

}  // namespace fenndb::remote
