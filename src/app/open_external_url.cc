/*
 * Checks the scheme of a link and starts xdg-open on it as a separate process.
 */
#include "app/open_external_url.h"

#include <fmt/format.h>

#include "platform/launcher.h"

namespace fenndb::app {

Result<void, std::string> start_url_opener(std::string_view url) {
  auto started = start_reaped({"xdg-open", std::string(url)});
  // Only a failed start is reported; success means the opener was launched, not that it could show
  // the link.
  if (!started) return fmt::format("spawn failed: {}", started.error());
  return {};
}

Result<void, std::string> open_external_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://") && !url.starts_with("mailto:")) {
    return fmt::format("only http(s) and mailto: URLs are allowed; got: {}", url);
  }
  return start_url_opener(url);
}

bool is_external_link(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace fenndb::app
