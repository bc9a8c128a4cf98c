/*
 * Answers HTTP requests from a storage engine and can misbehave on demand. Server::serve gives a
 * connection its own detached thread, where Impl::session reads a request, passes it to handle and
 * writes the Reply it gets back. handle sends /_control/ paths straight to control_route; other
 * requests are logged, matched against a fault rule and then either spoiled by that rule or passed
 * to route. The flags in Reply tell session how to write the answer and whether the connection
 * goes on. Connection threads share one Impl, whose tokens, answered roots, shares and links are
 * guarded by mu.
 */
#include "test_server/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "engine/engine_events.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"
#include "engine/snapshot_ops.h"
#include "platform/base64.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "records/json_form.h"

namespace fenndb::test_server {
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace e = fenndb::engine;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The logger is looked up at the first call and kept; a function-local static is initialised once
// even when connection threads race for it.
auto logger() {
  static auto l = fenndb::log::get("fenndb::test_server");
  return l;
}

// An answer body put together in a staging buffer that stays in the cache
// and handed to `put` each time it fills: the bytes are written once, by
// the encoder, and never zero-filled first. The buffer is the thread's, so
// a connection reuses it across its answers.
class AnswerStream {
 public:
  using Put = std::function<bool(std::string_view)>;
  // Two streams alive on one thread would write over each other's bytes, so a thread finishes one
  // before it makes the next.
  explicit AnswerStream(Put put) : put_(std::move(put)) {
    thread_local std::unique_ptr<char[]> staging(new char[kStaging]);
    stage_ = staging.get();
  }
  // Appends text in order. When it does not fit in the space left, what is staged goes out first.
  void text(std::string_view s) {
    if (s.size() > kStaging - used_) flush();
    // Text longer than the whole buffer bypasses it. The flush above has already run in this case,
    // so the bytes still leave in order.
    if (s.size() > kStaging) {
      ok_ = ok_ && put_(s);
      return;
    }
    std::copy(s.begin(), s.end(), stage_ + used_);
    used_ += s.size();
  }
  // Pieces of a multiple of three bytes encode to the text of the whole.
  void base64(ByteView data) {
    while (!data.empty()) {
      // Four characters are the smallest unit of Base64. With fewer free there would be room for
      // no input at all, and the loop would not advance.
      if (kStaging - used_ < 4) flush();
      // Rounds down to whole groups: with 10 characters free, 10 / 4 * 3 = 6 input bytes become 8
      // characters and 2 stay unused. Padding can therefore appear only in the last piece, where n
      // is all that is left of the data.
      const size_t n = std::min(data.size(), (kStaging - used_) / 4 * 3);
      encode_base64_to(data.first(n), stage_ + used_);
      used_ += base64_encoded_size(n);
      data = data.subspan(n);
    }
  }
  // False when a put failed; nothing is put after a failure.
  bool finish() {
    // Sends the partly filled buffer. Without this call the tail of the answer would stay behind,
    // so a writer ends with finish.
    flush();
    return ok_;
  }

 private:
  // An empty buffer takes 196608 input bytes as Base64, which fill its 262144 characters exactly.
  static constexpr size_t kStaging = 256 * 1024;
  // The buffer is emptied even after a failed put, so later text and base64 calls still find room;
  // their bytes are dropped.
  void flush() {
    if (used_ > 0) ok_ = ok_ && put_(std::string_view(stage_, used_));
    used_ = 0;
  }
  Put put_;
  // Points into the constructing thread's staging buffer and does not own it, so a stream must not
  // move to another thread.
  char* stage_;
  size_t used_ = 0;
  bool ok_ = true;
};

// A parsed request target: the decoded path and the query parameters.
struct Target {
  std::string path;
  // A key holds one value: when a parameter is repeated, the later one replaces the earlier.
  std::map<std::string, std::string> query;
  bool has_query = false;
};

// %XX decoded where XX is hex; everything else kept as it is.
std::string lenient_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // isxdigit is undefined for negative values, hence the casts. Since both digits are checked
    // here, the stoi below cannot throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads the target as strict URL text first and by hand when that fails. Null comes back for a
// target that does not begin with "/", which handle answers with 400.
std::optional<Target> parse_target(std::string_view raw) {
  auto parsed = boost::urls::parse_origin_form(raw);
  if (!parsed) {
    // Targets that are not strict URL text (a blank in a query value, say)
    // are still read: split by hand, escapes decoded where they are valid.
    if (raw.empty() || raw[0] != '/') return std::nullopt;
    Target t;
    const size_t q = raw.find('?');
    t.path = lenient_decode(raw.substr(0, q));
    if (q != std::string_view::npos) {
      t.has_query = true;
      std::string_view rest = raw.substr(q + 1);
      while (!rest.empty()) {
        const size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        // "a=1&b&a=2" ends as a = "2" and b = "": a name without "=" gets an empty value, and the
        // later a wins.
        t.query[lenient_decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : lenient_decode(pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      }
    }
    return t;
  }
  Target t;
  t.path = parsed->path();
  t.has_query = parsed->has_query();
  for (auto p : parsed->params()) t.query[p.key] = p.has_value ? p.value : "";
  return t;
}

// What a handler produces: an answer, plus how it leaves the connection.
struct Reply {
  // With `sent` this still carries the status, for the request log; with `written` nothing in it
  // reaches the client.
  Response res;
  bool cut = false;      // send half the body, then close
  bool close = false;    // close after the answer
  bool written = false;  // the handler wrote to the socket itself
  bool sent = false;     // the handler sent the whole answer; `close` says what follows
  uint64_t drip_ms = 0;  // send the answer a byte at a time
};

// Text that is not valid UTF-8, which a path may hold, is dumped with replacement characters; the
// default handler would throw instead.
Reply json_reply(http::status status, const Json& body) {
  Reply r;
  r.res.result(status);
  r.res.set(http::field::content_type, "application/json");
  r.res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}
// For text that is already JSON: it is moved into the body without being parsed or checked.
Reply json_text_reply(http::status status, std::string text) {
  Reply r;
  r.res.result(status);
  r.res.set(http::field::content_type, "application/json");
  r.res.body() = std::move(text);
  return r;
}
Reply error_reply(int status, std::string_view message) {
  return json_reply(static_cast<http::status>(status), Json{{"error", message}});
}
Reply error_reply(const HttpError& e) { return error_reply(e.status, e.message); }

// Null means the body is not JSON, as with an empty body. The text "null" is valid JSON and does
// come back, so callers still check for an object.
std::optional<Json> json_body(const Request& req) {
  Json j = Json::parse(req.body(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Names match without regard to case. An absent header gives null, a header with no value gives an
// empty string.
std::optional<std::string> header_value(const Request& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// Two digits for each byte, so random_hex(8) is 16 characters long. The generator is per thread
// and needs no lock.
std::string random_hex(size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

// Whether the client has closed its end (or reset it): a stream that sends
// nothing for a while sees it here, not at its next keepalive.
bool peer_closed(tcp::socket& sock) {
  pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
  // A zero timeout makes this a glance that does not wait. Nothing pending counts as still open,
  // and so does a failed poll.
  if (::poll(&p, 1, 0) <= 0) return false;
  // POLLRDHUP reports the closed end even when unread bytes still stand before it, which the peek
  // below would not notice.
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  // Peeking leaves a byte in place for a later read. A result of 0 means an orderly end of stream;
  // data, or an error, does not count as closed here.
  return ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The body of a request whose head has been read. A body of known length
// goes straight from the socket into the request's string, in reads as
// large as it is: through the parser it would be copied once more from the
// read buffer, a few kilobytes at a time. Chunked bodies go through the
// parser. `spare` is the body of the connection's last request, whose bytes
// are overwritten rather than zero-filled first (chunks come one size after
// another). False when the connection failed.
bool read_body(tcp::socket& sock, boost::beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
               Request& req, std::string& spare) {
  boost::system::error_code ec;
  const boost::optional<uint64_t> length = parser.content_length();
  // A request without a body is already complete after its head, and one without a known length
  // has to be unframed by the parser.
  if (parser.is_done() || !length || parser.chunked()) {
    http::read(sock, buf, parser, ec);
    if (ec) return false;
    req = parser.release();
    return true;
  }
  // Takes only the head, since the parser has not been fed the body. The parser is spent after
  // this, which works because session makes a new one for the next request.
  req = std::move(parser.get());
  std::string& body = req.body();
  body = std::move(spare);
  // Shrinking writes nothing; only growth past the last size is filled.
  body.resize(static_cast<size_t>(*length));
  // Reading the head may have pulled in body bytes, or even the next request. With a length of 100
  // and 130 bytes buffered, 100 are taken and 30 stay for the next round; with 40 buffered, 60
  // more are read from the socket.
  const size_t buffered = std::min(buf.size(), body.size());
  net::buffer_copy(net::buffer(body.data(), buffered), buf.data());
  buf.consume(buffered);
  net::read(sock, net::buffer(body.data() + buffered, body.size() - buffered), ec);
  return !ec;
}

// Blocks until all of the data is handed to the socket. False means the connection failed,
// possibly with part of the data already sent.
bool write_all(tcp::socket& sock, std::string_view data) {
  boost::system::error_code ec;
  net::write(sock, net::buffer(data.data(), data.size()), ec);
  return !ec;
}

// An answer whose body never ends: `prefix`, then filler chunks until the
// client goes away (or 4 GiB went out).
void write_endless(tcp::socket& sock, int status, std::string_view prefix) {
  if (!write_all(sock, fmt::format("HTTP/1.1 {} Endless\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                                   status)))
    return;
  // An empty prefix is skipped because a chunk of size zero would mark the end of the body.
  if (!prefix.empty() && !write_all(sock, fmt::format("{:x}\r\n{}\r\n", prefix.size(), prefix))) return;
  // Four bytes at a time up to 65536, so the chunk below is headed "10000" in hex.
  std::string filler;
  while (filler.size() < (64 << 10)) filler += "\"x\",";
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", filler.size(), filler);
  // Counts filler bytes without the framing: 4 GiB is 65536 chunks. No closing chunk follows, so a
  // client that reads this far sees the body break off when session closes the connection.
  for (uint64_t sent = 0; sent < (4ull << 30); sent += filler.size())
    if (!write_all(sock, chunk)) return;
}

// The whole answer, one byte every `ms`, while the client listens.
void write_dripping(tcp::socket& sock, const std::string& bytes, uint64_t ms) {
  // At 50 ms a 200-byte answer takes 10 seconds. Each byte leaves at once because serve turns off
  // Nagle's delay on the socket, and the first failed write ends the loop.
  for (char c : bytes) {
    if (!write_all(sock, std::string_view(&c, 1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace

// Owned jointly by Server and the running connection threads, so a session may outlive the Server
// object that started it.
struct Server::Impl {
  // Read by connection threads without a lock, so it must not change once serving has begun.
  ServerOptions options;
  // Kept beside the store because the snapshot calls in versions take the engine itself.
  std::shared_ptr<e::StorageEngine> engine;
  e::EventSink sink;
  TreeStore store;
  Control control;
  // Raised by /_control/events/close: every stream open before it ends.
  std::atomic<uint64_t> stream_closes{0};

  // Not recursive. share_route holds it from its start to its return, so nothing called from there
  // may lock it again.
  std::mutex mu;
  // Issued tokens: the requests each served and when it was issued.
  struct TokenUse {
    // Counts accepted requests only; a refused one leaves it as it was.
    uint64_t requests = 0;
    std::chrono::steady_clock::time_point issued;
  };
  // Used-up and expired tokens keep their entries until /_control/tokens/revoke empties the map.
  std::map<std::string, TokenUse> tokens;  // guarded by mu
  // Consulted only when unknown_root_status is not zero, but filled by each successful diff. It
  // lives in memory, so roots from an earlier run are unknown.
  std::set<std::string> answered_roots;     // guarded by mu: roots a diff handed out
  uint64_t next_token = 1;       // guarded by mu
  // Objects as the client posted them, with an "id" added.
  Json shares = Json::array();   // guarded by mu
  // Objects as the client posted them, with "key_id" and "url" added.
  Json links = Json::array();    // guarded by mu
  // Not reset when shares are deleted, so an id is not handed out twice in one run.
  uint64_t next_share = 1;       // guarded by mu

  Impl(ServerOptions o, std::shared_ptr<e::StorageEngine> eng, e::EventSink s)
      : options(std::move(o)), engine(eng), sink(s), store(eng, s) {}

  void session(tcp::socket sock);
  Reply handle(tcp::socket& sock, Request& req);
  Reply route(tcp::socket& sock, Request& req, const Target& t, const std::optional<FaultRule>& rule);
  Reply control_route(Request& req, const Target& t);
  bool authorized(const Request& req);
  std::string redirect_location(const FaultRule& rule, std::string_view target);

  Reply token(const Request& req);
  Reply sync_chunks(tcp::socket& sock, const Request& req, const std::optional<FaultRule>& rule);
  Reply files_get(const Request& req, const Target& t, std::string_view path, bool head);
  // `handled` tells "this path is not mine" apart from a real answer: when it is false the
  // returned Reply is empty and route goes on looking.
  Reply files_special(Request& req, const Target& t, std::string_view sub, bool& handled);
  Reply events(tcp::socket& sock, const Target& t, const std::optional<FaultRule>& rule);
  Reply query(const Json& body);
  Reply search(const Json& body);
  Reply versions(Request& req, const Target& t);
  Reply share_route(Request& req, const Target& t, bool& handled);
  Reply update_route(const Target& t, bool& handled);
};

Server::Server(ServerOptions options, std::shared_ptr<e::StorageEngine> engine, e::EventSink sink)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(engine), std::move(sink))) {}

// Blocks its caller until the acceptor reports operation_aborted; other accept errors are logged
// and tried again. Accepted sockets use the acceptor's executor, whose context must therefore
// outlive the connection threads.
void Server::serve(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(acceptor.get_executor());
    acceptor.accept(sock, ec);
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      logger()->warn("accept failed: {}", ec.message());
      // Keeps a lasting failure, such as running out of descriptors, from becoming a busy loop
      // that floods the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Small writes such as event frames and dripped bytes should leave at once rather than wait to
    // be merged.
    sock.set_option(tcp::no_delay(true), ec);
    // Copying impl_ keeps the shared state alive for as long as the connection runs, since nobody
    // joins the thread. The lambda is mutable so that the socket can be moved out of it.
    std::thread([impl = impl_, s = std::move(sock)]() mutable { impl->session(std::move(s)); })
        .detach();
  }
}

// One round is one request: head, body, handler, answer. Each break leads to the shutdown and
// close at the end, and only a fully written answer on a connection both sides want to keep starts
// another round.
void Server::Impl::session(tcp::socket sock) {
  // Kept up to a few chunks in size; a commit body is let go.
  constexpr size_t kSpareBodyMax = 1 << 20;
  // Lives across rounds because it can hold the start of the next request, read together with the
  // current one.
  boost::beast::flat_buffer buf;
  std::string spare;
  for (;;) {
    boost::system::error_code ec;
    // A parser serves a single message, so each round needs a fresh one.
    http::request_parser<http::string_body> parser;
    // With a limit, a large body would fail while it is read and the client would get no answer.
    // Left open, route can compare a commit with commit_body_limit and answer 413.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    http::read_header(sock, buf, parser, ec);
    // End of stream, a malformed head and a broken connection all end here without an answer.
    if (ec) break;
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() &&
        boost::beast::iequals(expect->value(), "100-continue")) {
      // A client that sent this expectation holds back its body until it sees the line, so it must
      // go out before read_body or both ends would wait.
      if (!write_all(sock, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    Request req;
    if (!read_body(sock, buf, parser, req, spare)) break;
    Reply reply;
    try {
      reply = handle(sock, req);
    } catch (const std::exception& ex) {
      reply = error_reply(500, std::string("internal error: ") + ex.what());
    }
    // Hands the string back for the next read_body. From here on only the head of req is used.
    if (req.body().size() <= kSpareBodyMax) spare = std::move(req.body());
    // The handler used the socket in its own way, or meant to send nothing, so no further answer
    // can follow on this connection.
    if (reply.written) break;
    if (reply.sent) {
      if (reply.close) break;
      continue;
    }
    Response& res = reply.res;
    res.version(11);
    // A dripped answer is missing here because its branch below closes the connection by itself.
    const bool keep = req.keep_alive() && !reply.close && !reply.cut;
    res.keep_alive(keep);
    if (req.method() == http::verb::head) {
      // HEAD gets the headers a GET would get, without the body. A length the handler has set, as
      // files_get does, is kept; otherwise the size of the unsent body is reported.
      http::response<http::empty_body> h(res.result(), 11);
      for (const auto& f : res) h.set(f.name_string(), f.value());
      if (res.find(http::field::content_length) == res.end()) h.content_length(res.body().size());
      h.keep_alive(keep);
      http::write(sock, h, ec);
    } else if (reply.cut) {
      // Written by hand so that Content-Length can promise the whole body while half of it is
      // sent: for 101 bytes, 50 go out and then the connection closes.
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(),
                                     std::string(res.reason()));
      for (const auto& f : res) {
        // Both fields are written below with their own values; copying them too would send them
        // twice.
        if (f.name() == http::field::content_length || f.name() == http::field::connection) continue;
        head += fmt::format("{}: {}\r\n", std::string(f.name_string()), std::string(f.value()));
      }
      head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body().size());
      write_all(sock, head);
      write_all(sock, std::string_view(res.body()).substr(0, res.body().size() / 2));
      break;
    } else if (reply.drip_ms > 0) {
      if (res.find(http::field::content_length) == res.end()) res.prepare_payload();
      res.keep_alive(false);
      std::ostringstream bytes;
      bytes << res;
      write_dripping(sock, bytes.str(), reply.drip_ms);
      break;
    } else {
      // Gives the answer a Content-Length unless the handler has already chosen a length or
      // chunked framing; without either, a client on a kept connection could not tell where the
      // body ends.
      if (res.find(http::field::content_length) == res.end() && !res.chunked()) res.prepare_payload();
      http::write(sock, res, ec);
    }
    if (ec || !keep) break;
  }
  boost::system::error_code ignored;
  // Errors are ignored in both calls, because the peer may already be gone.
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

// Changes state: an accepted token request is counted, so one call belongs to one request. The API
// key itself passes without a limit or a count.
bool Server::Impl::authorized(const Request& req) {
  if (!options.require_auth) return true;
  auto auth = header_value(req, "Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  // Seven is the length of "Bearer ", whose case has to match exactly.
  const std::string credential = auth->substr(7);
  if (credential == options.api_key) return true;
  std::lock_guard lock(mu);
  auto it = tokens.find(credential);
  if (it == tokens.end()) return false;
  // An expired token stays refused, as a real server's does.
  const bool used_up = options.token_max_requests != 0 && it->second.requests >= options.token_max_requests;
  const bool too_old = options.token_lifetime_ms != 0 &&
                       std::chrono::steady_clock::now() - it->second.issued >=
                           std::chrono::milliseconds(options.token_lifetime_ms);
  if (used_up || too_old) return false;
  ++it->second.requests;
  return true;
}

// Needs rule.redirect to be set, and rule.location too for the kind "location". The target is
// passed raw, so its query string survives the redirect.
std::string Server::Impl::redirect_location(const FaultRule& rule, std::string_view target) {
  const std::string& kind = *rule.redirect;
  if (kind == "location") return *rule.location;
  // "/files/a" becomes "/_via/r/files/a", which handle turns back into "/files/a" when the client
  // follows.
  if (kind == "relative") return "/_via/r" + std::string(target);
  if (kind == "absolute") return fmt::format("http://127.0.0.1:{}/_via/a{}", options.port, target);
  // The same server under another host name, so a client sees the host change while the resource
  // stays the same.
  if (kind == "cross_host") return fmt::format("http://localhost:{}{}", options.port, target);
  // Any kind not named above ends here. The address is https on the port where this server speaks
  // plain HTTP.
  return fmt::format("https://127.0.0.1:{}{}", options.port, target);  // https
}

Reply Server::Impl::handle(tcp::socket& sock, Request& req) {
  const std::string raw_target(req.target());
  std::optional<Target> target = parse_target(raw_target);
  if (!target) return error_reply(400, "unparseable request target");
  // Comes before the log and the fault rules, so a rule that matches everything cannot block its
  // own removal and control traffic stays out of the request log.
  if (target->path.starts_with("/_control/")) return control_route(req, *target);

  LoggedRequest logged;
  logged.method = std::string(req.method_string());
  logged.target = raw_target;
  for (const auto& f : req) logged.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Only what the log keeps is copied; of a chunk upload, whose bytes its
  // name stands for, only the first few.
  const size_t keep = raw_target.starts_with("/blobs/chunks/") ? kLoggedChunkBodyBytes : kLoggedBodyBytes;
  logged.body = std::string_view(req.body()).substr(0, keep);
  // The full size, even though the kept body may be cut short.
  logged.body_size = req.body().size();
  // Logged before the rule acts, so a request that is held, delayed or dropped is in the log while
  // that happens. The status follows through seq.
  const uint64_t seq = control.log_request(std::move(logged));
  control.count("requests");

  // The rule is chosen by the decoded path as sent, with a /_via/ hop still on it.
  std::optional<FaultRule> rule = control.take(req.method_string(), target->path);
  Reply reply;
  // Holding and delaying come first and combine with whatever follows, ordinary routing included.
  if (rule && rule->hold) control.hold();
  if (rule && rule->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
  if (rule && rule->drop) {
    // Nothing is sent: session sees the flag and closes the connection.
    reply.written = true;
  } else if (rule && rule->endless) {
    write_endless(sock, rule->status.value_or(200), rule->body.value_or(""));
    reply.written = true;
  } else if (rule && rule->redirect) {
    // Relies on the rule having a status along with its redirect; it is read here without a check.
    reply = json_reply(static_cast<http::status>(*rule->status), Json::object());
    reply.res.body().clear();
    reply.res.set(http::field::location, redirect_location(*rule, raw_target));
  } else if (rule && rule->status) {
    // An answer made up by the rule, without touching the store. A rule's body takes part only
    // together with a status or with `endless`; otherwise the request is routed as usual.
    reply.res.result(static_cast<http::status>(*rule->status));
    const std::string body = rule->body.value_or("");
    const bool is_json = !body.empty() && !Json::parse(body, nullptr, false).is_discarded();
    reply.res.set(http::field::content_type, is_json ? "application/json" : "text/plain");
    reply.res.body() = body;
  } else {
    // A target under /_via/<hop> is the same resource: the hop only marks
    // that a redirect was followed.
    Target routed = *target;
    if (routed.path.starts_with("/_via/")) {
      // The search starts behind "/_via/", which is six characters long. "/_via/r/files/a" finds
      // the slash at 7 and leaves "/files/a"; "/_via/r" has none and becomes "/".
      const size_t next = routed.path.find('/', 6);
      routed.path = next == std::string::npos ? "/" : routed.path.substr(next);
    }
    // The rule goes along because sync_chunks and events adapt to it.
    reply = route(sock, req, routed, rule);
  }
  // Applied after the answer exists, so a header of the rule replaces one of the same name from
  // the handler. A reply already written is past changing.
  if (rule) {
    for (const auto& [k, v] : rule->headers) reply.res.set(k, v);
    if (rule->cut_body) reply.cut = true;
    reply.drip_ms = rule->drip_ms;
  }
  // Zero stands for requests where no regular answer was returned: dropped ones, endless bodies
  // and event streams.
  control.set_status(seq, reply.written ? 0 : reply.res.result_int());
  return reply;
}

// The order of the tests matters. Token exchange, update files and health come before the
// credential check; share and special routes come before plain file paths because they lie under
// the same prefix.
Reply Server::Impl::route(tcp::socket& sock, Request& req, const Target& t,
                          const std::optional<FaultRule>& rule) {
  const http::verb m = req.method();
  const std::string& p = t.path;

  if (p == "/auth/token" && m == http::verb::post) return token(req);
  // Without an update directory these paths are ordinary ones and fall through to the credential
  // check.
  if (!options.update_dir.empty() && (m == http::verb::get || m == http::verb::head)) {
    bool handled = false;
    Reply update = update_route(t, handled);
    if (handled) return update;
  }
  if (p == "/system/health" && (m == http::verb::get || m == http::verb::head)) {
    return json_reply(http::status::ok, Json{{"status", "ok"}});
  }
  // From here on credentials are needed, so an unknown path without them is answered 401, not 404.
  if (!authorized(req)) {
    control.count("unauthorized");
    return error_reply(401, "unauthorized");
  }

  if (p == "/blobs/config" && m == http::verb::get) {
    // The chunk size announced here is the one later handed to put_chunk, so client and store work
    // from one setting.
    records::BlobConfig cfg{"blake3", options.chunk_size, std::string(kChunkHashPrefix)};
    return json_text_reply(http::status::ok, records::to_json(cfg));
  }
  if (p == "/blobs/check" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("hashes") || !(*body)["hashes"].is_array()) {
      return error_reply(400, "expected {\"hashes\": [...]}");
    }
    // Both lists keep the order of the request, and a hash asked for twice is answered twice. A
    // single entry that is not text refuses the whole request.
    records::BlobCheckResponse out;
    for (const Json& h : (*body)["hashes"]) {
      if (!h.is_string()) return error_reply(400, "hashes are texts");
      auto has = store.has_chunk(h.get<std::string>());
      if (!has.ok()) return error_reply(has.error());
      (*has ? out.have : out.needed).push_back(h.get<std::string>());
    }
    control.count("blob_checks");
    return json_text_reply(http::status::ok, records::to_json(out));
  }
  if (p.starts_with("/blobs/chunks/") && m == http::verb::put) {
    control.count("chunk_uploads");
    // Fourteen is the length of "/blobs/chunks/"; the rest of the path is the name the client
    // gives the chunk.
    auto stored = store.put_chunk(std::string_view(p).substr(14), req.body(), options.chunk_size);
    if (!stored.ok()) return error_reply(stored.error());
    if (*stored) control.count("chunks_stored");
    // 201 when the store reports that it stored the chunk, 200 when it accepted the upload without
    // storing. chunk_uploads counts attempts, chunks_stored only the first kind.
    return json_reply(*stored ? http::status::created : http::status::ok,
                      Json{{"hash", p.substr(14)}, {"stored", *stored}});
  }
  if (p == "/blobs/commit" && m == http::verb::post) {
    control.count("blob_commits");
    // Checked before parsing, so an oversized body costs no JSON work. The attempt has already
    // been counted in blob_commits.
    if (req.body().size() > options.commit_body_limit) {
      return error_reply(413, fmt::format("commit body of {} bytes exceeds the limit of {} bytes",
                                          req.body().size(), options.commit_body_limit));
    }
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("files") || !(*body)["files"].is_array()) {
      return error_reply(400, "expected {\"files\": [...]}");
    }
    // The whole list is read before the store is called, so a malformed entry means that none of
    // the files is committed.
    std::vector<CommitFile> files;
    try {
      for (const Json& f : (*body)["files"]) {
        CommitFile c;
        // `at` throws for a missing key and `get` for a wrong type; both end in the 400 below. The
        // optional fields treat null like a missing key.
        c.path = f.at("path").get<std::string>();
        c.chunks = f.at("chunks").get<std::vector<std::string>>();
        if (f.contains("size") && !f["size"].is_null()) c.size = f["size"].get<uint64_t>();
        if (f.contains("content_hash") && !f["content_hash"].is_null()) {
          c.content_hash = f["content_hash"].get<std::string>();
        }
        if (f.contains("content_type") && !f["content_type"].is_null()) {
          c.content_type = f["content_type"].get<std::string>();
        }
        files.push_back(std::move(c));
      }
    } catch (const Json::exception& ex) {
      return error_reply(400, std::string("bad commit file: ") + ex.what());
    }
    auto done = store.commit(files);
    if (!done.ok()) return error_reply(done.error());
    Json out = Json::array();
    for (const e::FileRecord& r : *done) {
      out.push_back({{"path", r.path}, {"hash", to_hex(r.content_hash)}, {"size", r.size}});
    }
    control.count("files_committed", done->size());
    return json_reply(http::status::ok, Json{{"committed", done->size()}, {"files", out}});
  }
  if (p == "/sync/diff" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("since_root_hash") ||
        !((*body)["since_root_hash"].is_null() || (*body)["since_root_hash"].is_string())) {
      return error_reply(400, "expected {\"since_root_hash\": text or null}");
    }
    // The key must be present even for a client without an earlier root, which sends null and
    // leaves `since` empty.
    std::optional<std::string> since;
    if ((*body)["since_root_hash"].is_string()) since = (*body)["since_root_hash"].get<std::string>();
    // A nonzero unknown_root_status makes the server refuse roots it has not handed out itself.
    // The lock ends with this block, so the diff below runs without blocking other requests.
    if (since && options.unknown_root_status != 0) {
      std::lock_guard lock(mu);
      if (!answered_roots.contains(*since))
        return error_reply(options.unknown_root_status, "unknown root hash " + *since);
    }
    auto diff = store.diff(since);
    if (!diff.ok()) return error_reply(diff.error());
    {
      std::lock_guard lock(mu);
      // Remembered before the answer leaves: a client may send this root back on another
      // connection right away, and it must be known by then.
      answered_roots.insert(diff->response.root_hash);
    }
    control.count("sync_diffs");
    control.count("diff_directories_read", diff->directories_read);
    return json_text_reply(http::status::ok, records::to_json(diff->response));
  }
  if (p == "/sync/chunks" && m == http::verb::post) return sync_chunks(sock, req, rule);
  if (p == "/system/events" && m == http::verb::get) return events(sock, t, rule);
  if (p == "/system/info" && m == http::verb::get) {
    return json_reply(http::status::ok, Json{{"name", "fenndb-test-server"}, {"version", "0.1.0"}});
  }
  if (p.starts_with("/links/") && m == http::verb::put) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !(*body).contains("target") || !(*body)["target"].is_string()) {
      return error_reply(400, "expected {\"target\": text}");
    }
    const std::string target = (*body)["target"].get<std::string>();
    // Six is the length of "/links", so the slash stays: "/links/a/b" names "/a/b".
    auto done = store.put_symlink(p.substr(6), target);
    if (!done.ok()) return error_reply(done.error());
    return json_reply(http::status::created,
                      Json{{"path", e::normalize_path(p.substr(6))}, {"target", target}});
  }
  if (p.starts_with("/versions/")) return versions(req, t);

  bool handled = false;
  // Must come before the file routes: paths such as /files/shares would otherwise be read as names
  // of stored files.
  Reply shared = share_route(req, t, handled);
  if (handled) return shared;

  if (p == "/files" || p.starts_with("/files/")) {
    // "/files" gives an empty text and "/files/a/" gives "/a/". The closing slash is kept because
    // files_get answers differently for it.
    const std::string sub = p.substr(6);
    Reply special = files_special(req, t, sub, handled);
    if (handled) return special;
    const std::string path = sub.empty() ? "/" : sub;
    switch (m) {
      case http::verb::get:
        return files_get(req, t, path, false);
      case http::verb::head:
        return files_get(req, t, path, true);
      case http::verb::put: {
        // The header alone makes this a link, and the request body is then ignored.
        if (auto link = header_value(req, "X-Fenn-Symlink")) {
          auto done = store.put_symlink(path, *link);
          if (!done.ok()) return error_reply(done.error());
          return json_reply(http::status::created,
                            Json{{"path", e::normalize_path(path)}, {"entry_type", "symlink"},
                                 {"target", *link}});
        }
        std::optional<std::string> type = header_value(req, "Content-Type");
        // A view into `type`, which has to stay alive until put_file returns.
        std::optional<std::string_view> given;
        if (type) given = *type;
        auto rec = store.put_file(path, req.body(), given);
        if (!rec.ok()) return error_reply(rec.error());
        control.count("files_put");
        return json_reply(http::status::created,
                          Json{{"path", rec->path}, {"size", rec->size},
                               {"hash", to_hex(rec->content_hash)},
                               {"content_type", rec->content_type.value_or("")}});
      }
      case http::verb::delete_: {
        auto n = store.remove(path);
        if (!n.ok()) return error_reply(n.error());
        return json_reply(http::status::ok,
                          Json{{"deleted", *n}, {"path", e::normalize_path(path)}});
      }
      // PATCH renames: the URL holds the old path and the body the new one.
      case http::verb::patch: {
        auto body = json_body(req);
        if (!body || !body->is_object() || !body->contains("to") || !(*body)["to"].is_string()) {
          return error_reply(400, "expected {\"to\": text}");
        }
        const std::string to = (*body)["to"].get<std::string>();
        auto done = store.rename(path, to);
        if (!done.ok()) return error_reply(done.error());
        return json_reply(http::status::ok, Json{{"from", e::normalize_path(path)},
                                                 {"to", e::normalize_path(to)}});
      }
      // Other methods on a file path leave the switch and get the 404 below.
      default:
        break;
    }
  }
  return error_reply(404, fmt::format("no route for {} {}", std::string(req.method_string()), p));
}

// The update service, without credentials as the real one: the version
// answer is the file as it stands; a download name may not hold "/" or "..".
Reply Server::Impl::update_route(const Target& t, bool& handled) {
  std::string name;
  if (t.path == "/api/version") {
    name = "version.json";
  } else if (t.path.starts_with("/downloads/")) {
    name = t.path.substr(11);
    // The name comes from the decoded path, so an escaped slash counts as a slash here.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
      handled = true;
      return error_reply(404, "no such download");
    }
  } else {
    return {};
  }
  handled = true;
  const std::filesystem::path path = std::filesystem::path(options.update_dir) / name;
  std::error_code ec;
  // The overload with an error code does not throw for a missing file; that error and a failed
  // open share one 404 below.
  const uint64_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return error_reply(404, "no such file: " + name);
  Reply r;
  r.res.result(http::status::ok);
  r.res.set(http::field::content_type, name == "version.json" ? "application/json" : "application/octet-stream");
  r.res.body().resize(size);
  in.read(r.res.body().data(), static_cast<std::streamsize>(size));
  // Chunked framing carries no length, so the client learns the size of a download only when it
  // ends. session leaves such an answer as it is.
  if (name != "version.json" && options.update_chunked) r.res.chunked(true);
  return r;
}

Reply Server::Impl::token(const Request& req) {
  // Counted before the checks, so refused exchanges are included.
  control.count("token_exchanges");
  auto body = json_body(req);
  if (!body || !body->is_object() || !body->contains("api_key") || !(*body)["api_key"].is_string()) {
    return error_reply(400, "expected {\"api_key\": text}");
  }
  if ((*body)["api_key"].get<std::string>() != options.api_key) {
    return error_reply(401, "invalid api key");
  }
  std::string tok;
  {
    std::lock_guard lock(mu);
    // The counter keeps tokens distinct whatever the random part is; the first is "tok-1-"
    // followed by 16 hex digits.
    tok = fmt::format("tok-{}-{}", next_token++, random_hex(8));
    // The token's lifetime starts here, with no requests used.
    tokens.emplace(tok, TokenUse{0, std::chrono::steady_clock::now()});
  }
  return json_reply(http::status::ok, Json{{"token", tok}, {"token_type", "Bearer"}});
}

// Written by hand: the names are hex and Base64 never needs escaping, so
// the chunk bytes are looked at once, by the encoder. The chunks are read
// first (a missing one is left out, a failed read answers an error), then
// the answer goes out as it is encoded; a fault rule gets it whole.
Reply Server::Impl::sync_chunks(tcp::socket& sock, const Request& req,
                                const std::optional<FaultRule>& rule) {
  auto body = json_body(req);
  if (!body || !body->is_object() || !body->contains("hashes") || !(*body)["hashes"].is_array()) {
    return error_reply(400, "expected {\"hashes\": [...]}");
  }
  // One read buffer per chunk of an answer, kept by the connection's thread.
  thread_local std::vector<Bytes> buffers;
  // The pointers lead into `body`, and the views stand for chunk data that is needed until the
  // end, so nothing here may change or go away before the answer is written.
  std::vector<std::pair<const std::string*, ByteView>> found;
  constexpr std::string_view kOpen = "{\"chunks\":[", kHash = "{\"hash\":\"", kData = "\",\"data\":\"",
                             kEnd = "\"}", kClose = "]}";
  // Has to match what `write` emits byte for byte, because it becomes the Content-Length. An empty
  // answer is 11 + 2 = 13 bytes; one chunk of 5 bytes with a 64-digit hash adds 9 + 64 + 10 + 8 +
  // 2, which makes 106.
  size_t length = kOpen.size() + kClose.size();
  for (const Json& h : (*body)["hashes"]) {
    if (!h.is_string()) return error_reply(400, "hashes are texts");
    const std::string& hex = h.get_ref<const std::string&>();
    // The index grows only with chunks that were found, so the buffer tried for a missing chunk
    // serves the next hash.
    if (buffers.size() <= found.size()) buffers.emplace_back();
    auto data = store.read_chunk_for_pull(hex, buffers[found.size()]);
    if (!data.ok()) return error_reply(data.error());
    if (!*data) continue;
    // The 1 is the comma before each chunk but the first. It depends on `found` still lacking the
    // current chunk, so this comes before the emplace_back.
    length += (found.empty() ? 0 : 1) + kHash.size() + hex.size() + kData.size() +
              base64_encoded_size((*data)->size()) + kEnd.size();
    found.emplace_back(&hex, **data);
  }
  control.count("sync_chunk_requests");
  control.count("chunks_served", found.size());
  // Used for both ways out, so the body is the same whether it is collected in a string or
  // streamed to the socket.
  auto write = [&](AnswerStream& out) {
    out.text(kOpen);
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0) out.text(",");
      out.text(kHash);
      out.text(*found[i].first);
      out.text(kData);
      out.base64(found[i].second);
      out.text(kEnd);
    }
    out.text(kClose);
    return out.finish();
  };
  // Cutting, dripping and extra headers are applied by handle and session to a Reply that is not
  // yet sent, which is why this way fills a string.
  if (rule) {
    std::string text;
    text.reserve(length);
    AnswerStream out([&](std::string_view piece) {
      text.append(piece);
      return true;
    });
    write(out);
    return json_text_reply(http::status::ok, std::move(text));
  }
  // The head as the session would write it, in the same send as the body's
  // first part.
  http::response<http::empty_body> head(http::status::ok, 11);
  head.set(http::field::content_type, "application/json");
  head.keep_alive(req.keep_alive());
  head.content_length(length);
  std::ostringstream head_text;
  // The base is the header part alone, with the blank line that ends it, so the body can follow
  // directly.
  head_text << head.base();
  AnswerStream out([&](std::string_view piece) { return write_all(sock, piece); });
  out.text(head_text.str());
  Reply r;
  // The head has already been built separately; this status only reaches the request log.
  r.res.result(http::status::ok);
  r.sent = true;
  // After a failed write the client may hold part of the answer, so the connection cannot carry
  // another one.
  r.close = !write(out) || !req.keep_alive();
  return r;
}

// Resolves the path, following links, and answers by what it finds: an error, a link description,
// a listing or file bytes. HEAD takes the same way and stops before chunk contents are read.
Reply Server::Impl::files_get(const Request& req, const Target& t, std::string_view path,
                              bool head) {
  const bool nofollow = t.query.contains("nofollow") && t.query.at("nofollow") == "true";
  // Taken from the path as given, before it is normalized. With the slash a directory answers with
  // its plain item list, without it with a page; a file asked for with the slash is a 404.
  const bool as_dir = path.ends_with("/");
  std::string at = e::normalize_path(path);
  PathInfo info = store.lookup(at);
  // Follow links (a few hops) unless asked not to.
  for (int hop = 0; !nofollow && info.kind == PathInfo::Kind::kSymlink && hop < 8; ++hop) {
    const std::string target = info.target;
    // A relative target counts from the directory of the link: "b.txt" in the link /a/l leads to
    // /a/b.txt.
    at = target.starts_with("/") ? e::normalize_path(target)
                                 : e::normalize_path(join_path(e::parent_path(at).value_or("/"), target));
    info = store.lookup(at);
  }
  switch (info.kind) {
    case PathInfo::Kind::kNone:
      // Names the path that was asked for, even when a link led somewhere that does not exist.
      return error_reply(404, fmt::format("not found: {}", e::normalize_path(path)));
    case PathInfo::Kind::kSymlink: {
      Reply r = json_reply(http::status::ok, Json{{"path", at}, {"entry_type", "symlink"},
                                                  {"target", info.target}});
      r.res.set("x-fenndb-symlink-target", info.target);
      r.res.set("x-fenndb-link-target", info.target);
      r.res.set("x-fenndb-entry-type", "symlink");
      return r;
    }
    case PathInfo::Kind::kDirectory: {
      auto items = store.list(at);
      if (!items.ok()) return error_reply(items.error());
      control.count("listings");
      if (as_dir) {
        records::ItemsWrapper w{std::move(*items)};
        Reply r = json_text_reply(http::status::ok, records::to_json(w));
        r.res.set("x-fenndb-entry-type", "directory");
        return r;
      }
      records::DirectoryListingResponse page;
      const uint64_t total = items->size();
      // Without parameters the page is the whole listing.
      uint64_t offset = 0, limit = total;
      try {
        if (t.query.contains("offset")) offset = std::stoull(t.query.at("offset"));
        if (t.query.contains("limit")) limit = std::stoull(t.query.at("limit"));
      } catch (const std::exception&) {
        return error_reply(400, "limit and offset are unsigned integers");
      }
      // Comparing i - offset with the limit avoids the sum offset + limit, which could overflow.
      // With 5 items, offset 3 and limit 10, items 3 and 4 are returned; an offset past the end
      // gives an empty page with the true total.
      for (uint64_t i = offset; i < total && i - offset < limit; ++i) page.items.push_back((*items)[i]);
      page.total = total;
      page.limit = limit;
      page.offset = offset;
      Reply r = json_text_reply(http::status::ok, records::to_json(page));
      r.res.set("x-fenndb-entry-type", "directory");
      return r;
    }
    case PathInfo::Kind::kFile:
      break;
  }
  if (as_dir) return error_reply(404, fmt::format("not a directory: {}", at));
  const e::FileRecord& f = info.file;
  Reply r;
  r.res.result(http::status::ok);
  r.res.set(http::field::content_type, f.content_type.value_or("application/octet-stream"));
  r.res.set(http::field::etag, "\"" + to_hex(f.content_hash) + "\"");
  r.res.set(http::field::accept_ranges, "bytes");
  r.res.set("x-fenndb-hash", to_hex(f.content_hash));
  r.res.set("x-fenndb-entry-type", "file");
  r.res.set("x-fenndb-size", std::to_string(f.size));  // the whole file, also for a range
  r.res.set("x-fenndb-updated", std::to_string(f.updated_at));
  // Both ends are inclusive. An empty file has no last byte, so 0 stands in and f.size decides the
  // length.
  uint64_t first = 0, last = f.size == 0 ? 0 : f.size - 1;
  bool partial = false;
  // Several ranges at once, or another unit, are ignored and answered with the whole file and 200.
  if (auto range = header_value(req, "Range"); range && range->starts_with("bytes=") &&
                                               range->find(',') == std::string::npos) {
    const std::string spec = range->substr(6);
    const size_t dash = spec.find('-');
    bool ok = dash != std::string::npos;
    try {
      if (ok && dash == 0) {  // the last N bytes
        const uint64_t n = std::stoull(spec.substr(1));
        ok = n > 0 && f.size > 0;
        // "bytes=-4" of a 10-byte file starts at 6; asking for more bytes than there are starts at
        // 0. The end is already the last byte.
        if (ok) first = n >= f.size ? 0 : f.size - n;
      } else if (ok) {
        first = std::stoull(spec.substr(0, dash));
        // An open end keeps the last byte and a too large end is lowered to it: of 10 bytes, "3-"
        // and "3-100" both give 3 to 9. A start at or past the size, as in "12-", fails the check
        // below.
        if (dash + 1 < spec.size()) last = std::min<uint64_t>(std::stoull(spec.substr(dash + 1)), last);
        ok = first < f.size && first <= last;
      }
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      Reply bad = error_reply(416, "range not satisfiable");
      // Tells the client the real size, so it can ask again with a range that fits.
      bad.res.set(http::field::content_range, fmt::format("bytes */{}", f.size));
      return bad;
    }
    partial = true;
  }
  if (head) {
    // The body stays empty, so the length is set here; session would otherwise report 0.
    r.res.content_length(partial ? last - first + 1 : f.size);
    if (partial) {
      r.res.result(http::status::partial_content);
      r.res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", first, last, f.size));
    }
    return r;
  }
  // The whole file is put together before a range is cut from it. Nothing has been sent yet, so a
  // chunk that cannot be read still turns into a proper 500.
  std::string data;
  data.reserve(f.size);
  for (const Bytes& c : f.chunk_hashes) {
    auto bytes = store.engine().read_chunk_verified(c);
    if (!bytes.ok() || !*bytes) return error_reply(500, "chunk missing: " + to_hex(c));
    data.append(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  }
  control.count("files_read");
  if (partial) {
    r.res.result(http::status::partial_content);
    r.res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", first, last, f.size));
    r.res.body() = data.substr(first, last - first + 1);
  } else {
    r.res.body() = std::move(data);
  }
  return r;
}

// Claims the request at the start and gives it back only at the end, so each early return counts
// as handled.
Reply Server::Impl::files_special(Request& req, const Target& t, std::string_view sub,
                                  bool& handled) {
  handled = true;
  const http::verb m = req.method();
  // Only POST is special: a PUT to /files/query still stores a file of that name.
  if (m == http::verb::post && (sub == "/query" || sub == "/search" || sub == "/copy" ||
                                sub == "/restore")) {
    auto body = json_body(req);
    if (!body || !body->is_object()) return error_reply(400, "expected a JSON object");
    if (sub == "/query") return query(*body);
    if (sub == "/search") return search(*body);
    // Missing keys and wrong types in the copy and restore bodies throw and become a 400 below.
    try {
      if (sub == "/copy") {
        auto n = store.copy(body->at("paths").get<std::vector<std::string>>(),
                            body->at("destination").get<std::string>());
        if (!n.ok()) return error_reply(n.error());
        return json_reply(http::status::ok, Json{{"copied", *n}});
      }
      // Stays empty when the version is missing or not text, and the choice is then left to the
      // store.
      std::optional<std::string> version;
      if (body->contains("version_id") && (*body)["version_id"].is_string()) {
        version = (*body)["version_id"].get<std::string>();
      }
      const std::string path = body->at("path").get<std::string>();
      auto r = store.restore(path, version);
      if (!r.ok()) return error_reply(r.error());
      return json_reply(http::status::ok,
                        Json{{"restored", r->path}, {"hash", to_hex(r->content_hash)}, {"size", r->size}});
    } catch (const Json::exception& ex) {
      return error_reply(400, std::string("bad request body: ") + ex.what());
    }
  }
  if (m == http::verb::get && sub == "/deleted") {
    const std::string prefix = t.query.contains("path") ? t.query.at("path") : "/";
    Json items = Json::array();
    for (const DeletedFile& d : store.deleted_under(prefix)) {
      items.push_back({{"path", d.path}, {"deleted_at", d.deleted_at}, {"size", d.last.size},
                       {"hash", d.last.version_id}});
    }
    return json_reply(http::status::ok, Json{{"items", items}, {"total", items.size()}});
  }
  handled = false;
  return {};
}

// Returns the files at or below a path that meet all conditions. A path that holds neither a file
// nor a directory gives an empty result, not an error.
Reply Server::Impl::query(const Json& body) {
  control.count("queries");
  const std::string path = body.value("path", std::string("/"));
  // A missing limit means no limit, and so does one that is negative or not a number.
  const uint64_t limit = body.contains("limit") && body["limit"].is_number_unsigned()
                             ? body["limit"].get<uint64_t>()
                             : UINT64_MAX;
  // "where" is either one condition or {"and": [...]}; both become a list whose members must all
  // hold.
  std::vector<Json> conditions;
  if (body.contains("where") && body["where"].is_object()) {
    const Json& w = body["where"];
    if (w.contains("and") && w["and"].is_array()) {
      for (const Json& c : w["and"]) conditions.push_back(c);
    } else {
      conditions.push_back(w);
    }
  }
  PathInfo info = store.lookup(path);
  std::vector<e::FileRecord> files;
  if (info.kind == PathInfo::Kind::kFile) {
    files.push_back(info.file);
  } else if (info.kind == PathInfo::Kind::kDirectory) {
    auto all = store.files_under(path);
    if (!all.ok()) return error_reply(all.error());
    files = std::move(*all);
  }
  // An unknown field reads as null, so a condition on one matches when its value is null or left
  // out.
  auto field_of = [](const e::FileRecord& f, const std::string& name) -> Json {
    if (name == "@path") return f.path;
    if (name == "@hash") return to_hex(f.content_hash);
    if (name == "@size") return f.size;
    if (name == "@name") return e::file_name(f.path).value_or("");
    if (name == "@content_type") return f.content_type ? Json(*f.content_type) : Json();
    if (name == "@updated_at") return f.updated_at;
    if (name == "@created_at") return f.created_at;
    return Json();
  };
  Json results = Json::array();
  for (const e::FileRecord& f : files) {
    bool match = true;
    for (const Json& c : conditions) {
      if (!c.is_object() || c.value("op", std::string("eq")) != "eq" || !c.contains("field")) {
        return error_reply(400, "conditions are {field, op: eq, value}");
      }
      if (field_of(f, c["field"].get<std::string>()) != c.value("value", Json())) match = false;
    }
    if (!match) continue;
    // Tested after the match, so files that do not match use up nothing of the limit. The total
    // reported below is the number returned, which the limit can cut short.
    if (results.size() >= limit) break;
    Json r = {{"path", f.path}};
    if (body.contains("select") && body["select"].is_array()) {
      for (const Json& s : body["select"]) {
        // "path" is in the result whatever is selected; an unknown name shows up as null.
        if (s.is_string()) r[s.get<std::string>()] = field_of(f, s.get<std::string>());
      }
    } else {
      for (const char* k : {"@path", "@hash", "@size", "@name", "@content_type"}) r[k] = field_of(f, k);
    }
    results.push_back(std::move(r));
  }
  return json_reply(http::status::ok, Json{{"results", results}, {"total", results.size()}});
}

// Looks for the text in the last part of each path, with both sides in lower case. An empty query
// is found in every name.
Reply Server::Impl::search(const Json& body) {
  control.count("searches");
  const std::string path = body.value("path", std::string("/"));
  std::string needle = body.value("query", std::string());
  std::transform(needle.begin(), needle.end(), needle.begin(), ::tolower);
  const uint64_t offset = body.contains("offset") && body["offset"].is_number_unsigned()
                              ? body["offset"].get<uint64_t>() : 0;
  const uint64_t limit = body.contains("limit") && body["limit"].is_number_unsigned()
                             ? body["limit"].get<uint64_t>() : 100;
  auto files = store.files_under(path);
  if (!files.ok()) return error_reply(files.error());
  Json items = Json::array();
  uint64_t total = 0;
  for (const e::FileRecord& f : *files) {
    std::string name = e::file_name(f.path).value_or("");
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.find(needle) == std::string::npos) continue;
    // total goes up for each match, also outside the page. With 7 matches, offset 2 and limit 3,
    // the third to fifth are returned and the total is 7.
    if (total++ < offset || items.size() >= limit) continue;
    items.push_back({{"path", f.path}, {"name", name}, {"entry_type", 2}, {"size", f.size},
                     {"hash", to_hex(f.content_hash)},
                     {"content_type", f.content_type ? Json(*f.content_type) : Json()},
                     {"updated_at", f.updated_at}});
  }
  return json_reply(http::status::ok,
                    Json{{"items", items}, {"total", total}, {"limit", limit}, {"offset", offset}});
}

Reply Server::Impl::versions(Request& req, const Target& t) {
  const http::verb m = req.method();
  const std::string& p = t.path;
  if (p.starts_with("/versions/history/") && m == http::verb::get) {
    // Seventeen is one less than the length of "/versions/history/", so the path keeps its leading
    // slash.
    const std::string path = e::normalize_path(p.substr(17));
    Json versions = Json::array();
    for (const FileVersion& v : store.history(path)) {
      // A version is identified by its hash here: the same text is given under both names.
      versions.push_back({{"version_id", v.version_id}, {"hash", v.version_id}, {"size", v.size},
                          {"content_type", v.content_type ? Json(*v.content_type) : Json()},
                          {"updated_at", v.updated_at}});
    }
    return json_reply(http::status::ok, Json{{"path", path}, {"versions", versions}});
  }
  if (p == "/versions/snapshots" && m == http::verb::get) {
    auto snaps = e::list_snapshots(*engine);
    if (!snaps.ok()) return error_reply(http_error_of(snaps.error()));
    Json out = Json::array();
    for (const e::SnapshotInfo& s : *snaps) {
      // Snapshots are addressed by name, so the name also serves as the id.
      out.push_back({{"id", s.name}, {"name", s.name}, {"root_hash", to_hex(s.root_hash)},
                     {"created_at", s.timestamp}, {"metadata", s.metadata}});
    }
    return json_reply(http::status::ok, Json{{"snapshots", out}});
  }
  if (p == "/versions/snapshots" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
      return error_reply(400, "expected {\"name\": text}");
    }
    auto snap = e::create_snapshot(*engine, e::RequestContext{"test-server", std::nullopt, sink},
                                   (*body)["name"].get<std::string>(), {});
    if (!snap.ok()) return error_reply(http_error_of(snap.error()));
    return json_reply(http::status::created,
                      Json{{"id", snap->name}, {"name", snap->name},
                           {"root_hash", to_hex(snap->root_hash)}, {"created_at", snap->timestamp}});
  }
  if (p.starts_with("/versions/snapshots/") && p.ends_with("/restore") && m == http::verb::post) {
    // Cuts off the 20 characters of "/versions/snapshots/" and the 8 of "/restore":
    // "/versions/snapshots/s1/restore" has 30, which leaves the 2 of "s1".
    const std::string id = p.substr(20, p.size() - 20 - 8);
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string()) {
      return error_reply(400, "expected {\"path\": text}");
    }
    auto n = store.restore_from_snapshot(id, (*body)["path"].get<std::string>());
    if (!n.ok()) return error_reply(n.error());
    return json_reply(http::status::ok, Json{{"restored", *n}, {"snapshot", id}});
  }
  return error_reply(404, "no such versions route");
}

Reply Server::Impl::share_route(Request& req, const Target& t, bool& handled) {
  handled = true;
  const http::verb m = req.method();
  const std::string& p = t.path;
  const std::string qpath = t.query.contains("path") ? t.query.at("path") : "";
  // Held until the return, so finding and changing an entry is one step for other connections.
  // File requests pass through here as well and release it as soon as no route matches.
  std::lock_guard lock(mu);
  if (p == "/auth/keys/users" && m == http::verb::get) {
    return json_reply(http::status::ok,
                      Json{{"users", Json::array({{{"id", "u-alice"}, {"name", "alice"}},
                                                  {{"id", "u-bob"}, {"name", "bob"}}})}});
  }
  if (p == "/system/groups" && m == http::verb::get) {
    return json_reply(http::status::ok,
                      Json{{"groups", Json::array({{{"id", "g-staff"}, {"name", "staff"}}})}});
  }
  if (p == "/files/shares" && m == http::verb::get) {
    Json out = Json::array();
    for (const Json& s : shares) {
      // The path must be equal, not a prefix; without a path parameter all shares are listed.
      if (qpath.empty() || s.value("path", std::string()) == qpath) out.push_back(s);
    }
    return json_reply(http::status::ok, Json{{"shares", out}});
  }
  if (p == "/files/share" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("path")) {
      return error_reply(400, "expected a share object with a path");
    }
    // Other posted fields are stored as they came, but an "id" sent by the client is overwritten.
    Json s = *body;
    s["id"] = fmt::format("share-{}", next_share++);
    shares.push_back(s);
    return json_reply(http::status::created, Json{{"ok", true}, {"share", s}});
  }
  if (p == "/files/shares" && m == http::verb::delete_) {
    auto body = json_body(req);
    if (!body || !body->is_object()) return error_reply(400, "expected a JSON object");
    size_t before = shares.size();
    // The shares to keep are collected in a new list, which avoids erasing from the array while
    // walking it.
    Json kept = Json::array();
    for (const Json& s : shares) {
      bool match = true;
      // A share goes when each field in the body is present in it with an equal value: {"path":
      // "/a"} removes all shares of /a, and an empty object matches every share.
      for (auto& [k, v] : body->items()) {
        if (!s.contains(k) || s[k] != v) match = false;
      }
      if (!match) kept.push_back(s);
    }
    shares = std::move(kept);
    const size_t removed = before - shares.size();
    if (removed == 0) return error_reply(404, "no matching share");
    return json_reply(http::status::ok, Json{{"ok", true}, {"removed", removed}});
  }
  if (p == "/files/share-link" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body || !body->is_object() || !body->contains("path")) {
      return error_reply(400, "expected a share-link object with a path");
    }
    Json l = *body;
    const std::string key = "key-" + random_hex(6);
    l["key_id"] = key;
    // Without a base_url the link is relative and begins with "/?share=".
    l["url"] = fmt::format("{}/?share={}", body->value("base_url", std::string()), key);
    links.push_back(l);
    return json_reply(http::status::created, l);
  }
  if (p == "/files/share-links" && m == http::verb::get) {
    Json out = Json::array();
    for (const Json& l : links) {
      if (qpath.empty() || l.value("path", std::string()) == qpath) out.push_back(l);
    }
    return json_reply(http::status::ok, Json{{"links", out}});
  }
  if (p.starts_with("/files/share-links/") && m == http::verb::delete_) {
    // Nineteen is the full length of "/files/share-links/", so the key comes without a slash.
    const std::string key = p.substr(19);
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const Json& l) { return l.value("key_id", std::string()) == key; });
    if (it == links.end()) return error_reply(404, "no such share link: " + key);
    links.erase(it);
    return json_reply(http::status::ok, Json{{"ok", true}, {"revoked", key}});
  }
  handled = false;
  return {};
}

Reply Server::Impl::events(tcp::socket& sock, const Target& t, const std::optional<FaultRule>& rule) {
  control.count("event_streams");
  // Kinds from a comma-separated list; left empty, it lets all kinds through.
  std::set<std::string> wanted;
  if (t.query.contains("events")) {
    std::string_view list = t.query.at("events");
    while (!list.empty()) {
      const size_t comma = list.find(',');
      wanted.insert(std::string(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  const std::string prefix = t.query.contains("path_prefix") ? t.query.at("path_prefix") : "";
  // Subscribed before the head goes out, so an event published as soon as the client sees the
  // stream open is already queued for it.
  e::EventSubscriber sub = sink->subscribe();
  Reply done;
  done.written = true;
  if (!write_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")) {
    return done;
  }
  control.count("event_streams_open");
  control.count("event_streams_live");
  // Lowers the live count on whichever return ends the stream; event_streams_open is not lowered
  // here and keeps the number opened.
  struct Live {
    Control& c;
    ~Live() { c.uncount("event_streams_live"); }
  } live{control};
  if (rule && rule->stream == "close") return done;
  if (rule && rule->stream == "stall") {
    // Say nothing until the client goes away.
    char byte;
    boost::system::error_code ec;
    while (!ec) sock.read_some(net::buffer(&byte, 1), ec);
    return done;
  }
  uint64_t frames = 0;
  auto last_write = std::chrono::steady_clock::now();
  // Compared rather than reset, so one close request ends the streams that are open and a stream
  // opened later starts from the new count.
  const uint64_t closes_at_open = stream_closes.load();
  const bool mute = rule && rule->stream == "mute";
  for (;;) {
    if (stream_closes.load() != closes_at_open) return done;
    // The wait is short so that a quiet stream still notices a close request or a client that has
    // left within about 200 ms.
    std::optional<e::EngineEvent> ev = sub.recv_for(std::chrono::milliseconds(200));
    if (ev && mute) continue;  // the event is lost to this stream
    if (!ev) {
      if (peer_closed(sock)) return done;
      // Lines that begin with a colon are comments in an event stream: they keep the connection
      // busy without reaching the client's handlers. Any written frame puts the next one off.
      if (std::chrono::steady_clock::now() - last_write > std::chrono::seconds(5)) {
        if (!write_all(sock, ": keepalive\n\n")) return done;
        last_write = std::chrono::steady_clock::now();
      }
      continue;
    }
    std::string frame;
    // The text goes out exactly as posted, past the filters for kind and path, so malformed frames
    // can be sent on purpose.
    if (ev->event_type == "__raw__") {
      frame = ev->payload.get<std::string>();
    } else {
      if (!wanted.empty() && !wanted.contains(ev->event_type)) continue;
      e::EventJson entries = e::EventJson::array();
      if (ev->payload.contains("entries") && ev->payload["entries"].is_array()) {
        for (const auto& en : ev->payload["entries"]) {
          const std::string path = en.contains("path") && en["path"].is_string()
                                       ? en["path"].get<std::string>() : "";
          // A plain text prefix: "/a" also lets "/ab" through. An entry without a path passes only
          // when no prefix was asked for.
          if (prefix.empty() || path.starts_with(prefix)) entries.push_back(en);
        }
      }
      // When the filter leaves nothing, the event is not sent at all.
      if (entries.empty()) continue;
      e::EventJson data = e::EventJson::object();
      data["event_id"] = ev->event_id;
      data["event_type"] = ev->event_type;
      data["timestamp"] = ev->timestamp;
      data["user_id"] = ev->user_id;
      // "top" puts the entries only at the top level, "payload" only under payload, and any other
      // setting in both places.
      if (options.event_form != "top") data["payload"] = e::EventJson{{"entries", entries}};
      if (options.event_form != "payload") data["entries"] = entries;
      // Without indentation the dump is a single line, since line breaks inside texts are escaped.
      // That keeps it within the one data line of the frame.
      frame = fmt::format("event: {}\ndata: {}\n\n", ev->event_type,
                          data.dump(-1, ' ', false, e::EventJson::error_handler_t::replace));
    }
    if (!write_all(sock, frame)) return done;
    control.count("event_frames");
    last_write = std::chrono::steady_clock::now();
    // Keepalives do not count towards the number, raw frames do.
    if (rule && rule->close_after_frames && ++frames >= *rule->close_after_frames) return done;
  }
}

Reply Server::Impl::control_route(Request& req, const Target& t) {
  const http::verb m = req.method();
  // The slash after the prefix is kept, so the routes below read like ordinary paths.
  const std::string p = t.path.substr(9);  // after "/_control"
  if (p == "/health") return json_reply(http::status::ok, Json{{"status", "ok"}});
  if (p == "/faults" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body) return error_reply(400, "expected a rule or a list of rules");
    // A single rule is wrapped, so both forms take the same way.
    Json list = body->is_array() ? *body : Json::array({*body});
    // All rules are read before the first is added, so a bad one in the list leaves the active
    // rules unchanged.
    std::vector<FaultRule> rules;
    for (const Json& j : list) {
      std::string error;
      auto r = fault_rule_from_json(j, error);
      if (!r) return error_reply(400, error);
      rules.push_back(std::move(*r));
    }
    Json ids = Json::array();
    for (FaultRule& r : rules) ids.push_back(control.add_rule(std::move(r)));
    return json_reply(http::status::ok, Json{{"ids", ids}});
  }
  if (p == "/faults" && m == http::verb::get) return json_reply(http::status::ok, control.rules_json());
  if (p == "/faults" && m == http::verb::delete_) {
    control.clear_rules();
    return json_reply(http::status::ok, Json{{"ok", true}});
  }
  if (p.starts_with("/faults/") && m == http::verb::delete_) {
    uint64_t id = 0;
    try {
      id = std::stoull(p.substr(8));
    } catch (const std::exception&) {
      return error_reply(400, "rule ids are numbers");
    }
    if (!control.remove_rule(id)) return error_reply(404, "no such rule");
    return json_reply(http::status::ok, Json{{"ok", true}});
  }
  if (p == "/holds/wait" && m == http::verb::post) {
    // Blocks this connection for up to 30 seconds; when nothing was held in that time the answer
    // is 408 with "held" false.
    const bool held = control.wait_held(std::chrono::seconds(30));
    return json_reply(held ? http::status::ok : http::status::request_timeout, Json{{"held", held}});
  }
  if (p == "/holds/release" && m == http::verb::post) {
    control.release();
    return json_reply(http::status::ok, Json{{"ok", true}});
  }
  if (p == "/requests" && m == http::verb::get) {
    return json_reply(http::status::ok, control.requests_json());
  }
  if (p == "/requests" && m == http::verb::delete_) {
    control.clear_requests();
    return json_reply(http::status::ok, Json{{"ok", true}});
  }
  if (p == "/counters" && m == http::verb::get) {
    return json_reply(http::status::ok, control.counters_json());
  }
  if (p == "/counters" && m == http::verb::delete_) {
    control.reset_counters();
    return json_reply(http::status::ok, Json{{"ok", true}});
  }
  if (p == "/tokens/revoke" && m == http::verb::post) {
    std::lock_guard lock(mu);
    const size_t n = tokens.size();
    // Tokens already handed out are refused from the next request on, while the API key still
    // works and can fetch new ones.
    tokens.clear();
    return json_reply(http::status::ok, Json{{"revoked", n}});
  }
  if (p == "/head" && m == http::verb::get) {
    auto head = store.head_hex();
    if (!head.ok()) return error_reply(head.error());
    return json_reply(http::status::ok, Json{{"root_hash", *head}});
  }
  if (p == "/events/close" && m == http::verb::post) {
    // Open streams compare this number on each round, so they end shortly after the answer, not
    // before it.
    ++stream_closes;
    return json_reply(http::status::ok, Json{{"ok", true}});
  }
  if (p == "/events" && m == http::verb::post) {
    auto body = json_body(req);
    if (!body || !body->is_object()) return error_reply(400, "expected a JSON object");
    if (body->contains("raw") && (*body)["raw"].is_string()) {
      // The payload is a bare JSON string here, which is what the event loop expects under this
      // kind.
      e::publish_event(sink, "__raw__", "test-server", e::EventJson((*body)["raw"].get<std::string>()));
    } else {
      e::EventJson payload = e::EventJson::object();
      // Carried over as text, from the request's JSON type to the one events use.
      payload["entries"] = e::EventJson::parse(body->value("entries", Json::array()).dump());
      e::publish_event(sink, body->value("event_type", std::string("entries_created")),
                       "test-server", std::move(payload));
    }
    // Lets the caller see whether any stream was listening around the time of the event.
    return json_reply(http::status::ok, Json{{"subscribers", sink->subscriber_count()}});
  }
  return error_reply(404, "no such control route");
}

}  // namespace fenndb::test_server
