// The one command the web page in the desktop window may run:
// open_external_url hands a web or mail link to the desktop's opener
// (xdg-open), which shows it in the user's browser or mail program.
//
// Accepted: a text starting with "https://", "http://" or "mailto:",
// compared case-sensitively on the unchanged text (no trimming, no
// decoding). Anything else: "only http(s) and mailto: URLs are allowed; got:
// {url}". The opener gets the URL as its one argument (no shell), standard
// streams on /dev/null and no other descriptor; it is not waited for. A
// start that fails: "spawn failed: {os error}".
//
// Thread safety: any thread; never blocks on the opener.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace fenndb::app {

Result<void, std::string> open_external_url(std::string_view url);

// The prefixes of links that target "_blank" and go to the opener rather
// than the window (tel: too: the opener knows it, the page command does not
// take it).
bool is_external_link(std::string_view url);

// Starts the opener on `url` without the scheme check.
Result<void, std::string> start_url_opener(std::string_view url);

}  // namespace fenndb::app
