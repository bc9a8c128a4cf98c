// Redirects followed by hand. libcurl never follows one for the remote
// layer; this loop does, so that the Authorization rules hold on every hop:
// the header is kept for the same origin and for the same host's move from
// http (port 80) to https (port 443), and dropped, for the rest of the
// chain, on any other move (another host or port, https to http).
//
// Followed: 301, 302, 307 and 308 with a Location of tab and 0x20..0x7E only
// that resolves against the URL that answered; the same method, headers and
// body go to the new URL (a POST stays a POST). Every other answer, 303 and
// 300 included, is returned as it is, and so is a redirect whose request has
// a streamed body (it cannot be sent twice).
//
// Thread safety: pure; blocks like HttpClient::send.
#pragma once

#include "remote/http_client.h"

namespace fenndb::remote {

enum class PastLimit {
  kSendOnce,  // after `max` hops send once more and return whatever comes
  kError,     // a redirect answer after `max` hops is a kRedirect error
};

Result<HttpResponse, HttpError> follow_redirects(const HttpClient& client, HttpRequest request, int max,
                                                 PastLimit past_limit);

// Statuses followed by the loop.
inline bool is_followed_redirect(uint16_t s) { return s == 301 || s == 302 || s == 307 || s == 308; }

}  // namespace fenndb::remote
