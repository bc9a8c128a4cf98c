/*
 * Runs one blocking HTTP/1.1 exchange over libcurl for each send() call. send() checks the URL and
 * headers, sets up a pooled easy handle and performs it on the calling thread; meanwhile libcurl
 * calls on_header, on_body, on_progress and on_read, which share one Transfer on send()'s stack. A
 * callback can end a transfer early only by making libcurl fail, so the reason is kept in Transfer
 * or is plain from the request, and send() uses it afterwards to tell a wanted stop from a real
 * failure. The handles of one client share connections and DNS results through Impl.
 */
#include "remote/http_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "remote/url.h"

namespace fenndb::remote {
namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// CURLOPT_NOPROXY replaces the environment's list, so that list is kept.
std::string loopback_no_proxy() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* env = std::getenv(name);
    if (env != nullptr && *env != '\0') return list + "," + env;
  }
  return list;
}

void init_curl_once() {
  static std::once_flag once;
  // The global set-up has to finish before a client uses libcurl; call_once makes clients built at
  // the same moment wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  HttpResponse response;
  const HttpRequest* request = nullptr;
  bool head_done = false;  // the head of the final answer has arrived
  // Set when body_sink or keep_going returned false, which send() reports as an answer, not an
  // error, once the head is complete.
  bool sink_stopped = false;
  std::string stream_error;
  // The head timeout counts from here, so it includes connection set-up.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool head_timed_out = false;
  bool body_too_long = false;
  bool error_body_cut = false;  // a non-2xx body reached kErrorBodyCap
  bool reserved = false;        // the body has its room
};

// One allocation for the whole body (bounded: a lying length costs no more than this).
constexpr uint64_t kBodyReserveMost = 96ull << 20;
// A body of unknown length that passes this gets its room in one step.
constexpr uint64_t kBodyReserveAfter = 1u << 20;

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

// The status must be known before this is called. With max_body = 1000 both a 200 and a 404 are
// capped at 1000 bytes; with max_body = 1 MiB the 200 may use all of it, but the 404 stops at 64
// KiB.
uint64_t body_cap(const Transfer& t) {
  if (!is_2xx(t.response.status)) return std::min(kErrorBodyCap, t.request->max_body.value_or(kErrorBodyCap));
  return t.request->max_body.value_or(kDefaultBodyCap);
}

// Reads the three digits after the first space: in "HTTP/1.1 204 No Content" the space is at 8,
// and positions 9 to 11 build 2, 20, 204. A line that is too short or has a non-digit there gives
// 0, which is_2xx rejects.
uint16_t parse_status_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  uint16_t s = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    s = static_cast<uint16_t>(s * 10 + (line[i] - '0'));
  }
  return s;
}

// libcurl treats a return value other than size * n as a failed write, so skipped lines also
// report their full length, not the trimmed one.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (100 Continue, a redirect)
    t->response.status = parse_status_line(line);
    t->head_done = false;
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The empty line ends a head. This also happens for a redirect's head, until the next status
    // line clears the flag again.
    t->head_done = true;
    if (t->request->on_head && t->response.status >= 200 && t->response.status <= 299) t->request->on_head(t->response);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  // The length is only a hint for the reservation; on_body enforces the cap on the bytes that
  // really arrive. A 200 announcing 5000 bytes reserves 5000, a 404 announcing 1000000 reserves
  // 65536. With a body_sink nothing is reserved here.
  if (t->response.headers.back().first == "content-length" && !t->request->body_sink) {
    uint64_t len = 0;
    for (char c : value) len = (c >= '0' && c <= '9') ? len * 10 + static_cast<uint64_t>(c - '0') : len;
    t->response.body.reserve(static_cast<size_t>(std::min({len, body_cap(*t), kBodyReserveMost})));
    t->reserved = true;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->head_only) return 0;  // ends the transfer: only the head was wanted
  std::string_view block(data, size * n);
  if (t->request->body_sink && is_2xx(t->response.status)) {
    if (!t->request->body_sink(t->response, block)) {
      t->sink_stopped = true;
      return 0;
    }
    return block.size();
  }
  const uint64_t cap = body_cap(*t);
  if (!t->reserved && t->request->reserve_max_body && is_2xx(t->response.status)) {
    t->response.body.reserve(static_cast<size_t>(std::min(cap, kBodyReserveMost)));
    t->reserved = true;
  }
  // A block that exactly fills the cap is kept: with a cap of 10 and 8 bytes stored, 2 more pass
  // and 3 do not. A 2xx body that is too long fails the request, while any other body is cut and
  // still returned.
  if (t->response.body.size() + block.size() > cap) {
    if (is_2xx(t->response.status)) {
      t->body_too_long = true;
      return 0;
    }
    // The stored body never exceeds the cap, so this subtraction cannot wrap.
    t->response.body.append(block.substr(0, cap - t->response.body.size()));
    t->error_body_cut = true;
    return 0;
  }
  // A body of unknown length would grow by doubling, and the doubled copies
  // of one failed answer stay in the allocator's heap for the next. Past
  // 1 MiB, room up to the cap is reserved once instead: pages never written
  // cost no memory.
  std::string& body = t->response.body;
  // The outer max matters once the body nears 96 MiB under a larger cap: the room must still hold
  // the block about to be appended.
  if (body.size() + block.size() > body.capacity() && body.size() >= kBodyReserveAfter)
    body.reserve(static_cast<size_t>(std::max(std::min(cap, kBodyReserveMost), body.size() + block.size())));
  body.append(block);
  return block.size();
}

// A non-zero return makes libcurl abort the transfer. libcurl also calls this while the connection
// is idle, though only about once a second, so a stop or a head timeout may be noticed that much
// late.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->keep_going && !t->request->keep_going()) {
    t->sink_stopped = true;
    return 1;
  }
  // Once the head is complete its limit no longer applies, however long the body takes.
  if (t->head_done || !t->request->head_timeout) return 0;
  if (std::chrono::steady_clock::now() - t->started < *t->request->head_timeout) return 0;
  t->head_timed_out = true;
  return 1;
}

// Returning 0 tells libcurl that the body is complete. An error text is kept in stream_error,
// because the abort code alone cannot carry it; send() puts it into the error's detail.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->request->body_stream(buf, size * n);
  if (!got) {
    t->stream_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

}  // namespace

// Removes every header of that name before appending, so the new one moves to the end of the list.
// The arguments must not be views into a header being removed, since they are copied only
// afterwards.
void HttpRequest::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpRequest::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// The first match wins. The view points into `headers` and is valid only until that list changes.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// Puts a new string in place instead of changing the old one, so copies of the request keep their
// body. A Content-Type that is already set stays.
void HttpRequest::set_json_body(std::string json) {
  body = std::make_shared<const std::string>(std::move(json));
  if (!header("Content-Type")) headers.emplace_back("Content-Type", "application/json");
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<HttpError> check_header(std::string_view url, std::string_view name, std::string_view value) {
  bool name_ok = !name.empty();
  for (char c : name) name_ok = name_ok && is_token_char(c);
  if (!name_ok) return HttpError::builder(std::string(url), "invalid header name");
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return HttpError::builder(std::string(url), "invalid header value for " + ascii_lower(name));
  return std::nullopt;
}

// State shared by all send() calls of one client. It lives on the heap, so the pointer given to
// libcurl's lock callbacks stays valid for the client's life.
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data. Shared and exclusive access both
  // lock it exclusively.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURL*> pool;  // guarded by pool_mu
  std::atomic<uint64_t> connections{0};

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  // Reuses an idle handle or makes a new one, so the pool grows to the largest number of sends
  // that ran at once.
  CURL* take() {
    {
      std::lock_guard g(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        // Clears the last request's options, among them pointers to a Transfer that no longer
        // exists. The reset keeps live connections.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard g(pool_mu);
    pool.push_back(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options), impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// The easy handles go first: libcurl refuses to free a share that a handle still uses. No send()
// may be running by now.
HttpClient::~HttpClient() {
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  curl_share_cleanup(impl_->share);
}

std::shared_ptr<HttpClient> new_app_http_client() {
  return std::make_shared<HttpClient>(HttpClientOptions{.timeout = std::chrono::seconds(30)});
}

uint64_t HttpClient::connections_opened() const { return impl_->connections.load(); }

Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  auto url = prepare_url(request.url);
  if (!url) return HttpError::builder(request.url, url.error());
  // Checked before the header list and the handle are taken, so this early return has nothing to
  // release.
  for (const auto& [name, value] : request.headers)
    if (auto bad = check_header(*url, name, value)) return *bad;

  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    has_type = has_type || iequals(name, "Content-Type");
    // "Name;" is libcurl's form of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_type) list = curl_slist_append(list, "Content-Type:");  // no default form type
  // Stops libcurl from adding "Expect: 100-continue" to larger bodies and then waiting for the
  // server's go-ahead.
  list = curl_slist_append(list, "Expect:");

  Transfer t;
  t.request = &request;
  CURL* h = impl_->take();
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  // Keeps libcurl from using signals for timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.head_timeout || request.keep_going) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (options_.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  }
  // A request limit of zero still replaces the client's: libcurl reads 0 as no limit, so a client
  // with 30 s and a request with 0 runs unlimited.
  auto limit = request.timeout ? request.timeout : options_.timeout;
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (options_.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  if (options_.direct_to_loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, loopback_no_proxy().c_str());

  const std::string& m = request.method;
  // NOBODY, not just the method name, tells libcurl that no body will follow the head.
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body_stream) {
    // UPLOAD implies PUT, so other methods are named explicitly. No size is given, which makes
    // libcurl send the body chunked.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (m != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
      const std::string* b = request.body.get();
      // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy the data, so the
      // request must keep its body until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b ? b->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b ? b->data() : "");
    }
    if (m != "GET" && m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0, os_errno = 0, connects = 0;
  char* effective = nullptr;
  // All results are read before give_back(), since another thread may then take and reset the
  // handle. The effective URL belongs to the handle and is copied for the same reason.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective ? effective : *url;
  impl_->connections += static_cast<uint64_t>(connects);
  impl_->give_back(h);
  curl_slist_free_all(list);

  // A callback's stop counts as success only with a complete head; without one there is no answer
  // to return.
  bool stopped_early = (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && t.head_done &&
                       (request.head_only || t.sink_stopped || t.error_body_cut);
  // Tested before the result code, which would show only an aborted callback and be mapped to
  // kSend instead of kTimeout.
  if (t.head_timed_out) return HttpError{HttpError::Kind::kTimeout, *url, "operation timed out"};
  if (t.body_too_long)
    return HttpError{HttpError::Kind::kBody, *url, fmt::format("response body exceeds {} bytes", request.max_body.value_or(kDefaultBodyCap))};
  if (rc != CURLE_OK && !stopped_early) {
    HttpError e = http_error_from_curl(rc, os_errno, *url);
    if (!t.stream_error.empty()) e.detail = "request body stream failed: " + t.stream_error;
    return e;
  }
  t.response.status = static_cast<uint16_t>(status);
  if (request.head_only) t.response.body.clear();
  // The response is a member of a local, so without std::move its body would be copied.
  return std::move(t.response);
}

}  // namespace fenndb::remote
