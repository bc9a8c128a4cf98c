// The three requests every command makes to a running instance's local API,
// and the error they fail with.
//
// The URL is the host text followed by the path, unchanged (a host ending in
// "/" gives "//"). Every request uses a fresh HTTP client that connects
// within 5 s, gives up after 30 s in all (a request built with
// `unbounded` has no overall limit: a sync pass may run long) and never goes
// through a proxy to a loopback address.
//
// Failures:
//   - no answer: the HTTP client's own text ("error sending request for url
//     (...): connection refused", "builder error for url (...): ...");
//   - a status outside 200..299: "HTTP 404 Not Found — <error member>", or
//     "... — unknown error" when the body has no string `error`;
//   - a 2xx answer to GET or POST that is not JSON: "error decoding response
//     body: ...". DELETE does not read its answer.
//
// Thread safety: free functions; they block the calling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace fenndb::cli {

// An error of a command: its own text and, for a failure of the HTTP client,
// the causes beneath it (outermost first). The errors the commands make
// themselves have none.
struct CliError {
  std::string message;
  std::vector<std::string> causes = {};
  // The command has already told the user what failed (a FAILED line, a
  // summary with failed files): the exit status says it, nothing more is
  // printed.
  bool shown = false;
};

// "Error: <message>", then the causes under "Caused by:" (numbered when there
// are several), each line ending in a newline.
std::string error_report(const CliError& error);

template <class T>
using CliResult = Result<T, CliError>;

enum class RequestLimit { kBounded, kUnbounded };

CliResult<nlohmann::json> api_get(std::string_view host, std::string_view path);
CliResult<nlohmann::json> api_post(std::string_view host, std::string_view path, const nlohmann::json& body,
                                   RequestLimit limit = RequestLimit::kBounded);
CliResult<void> api_delete(std::string_view host, std::string_view path);

// An id typed on the command line as one path segment: percent-encoded so it
// can add no segment, query or fragment; "", "." and ".." are refused (they
// would name another route).
CliResult<std::string> id_segment(std::string_view id);

}  // namespace fenndb::cli
