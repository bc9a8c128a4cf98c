/*
 * Serves one file's bytes as a streamed response, from the local folder or from the server, with
 * status and headers settled before the body starts. A local body is pulled: each piece is a
 * separate positioned read on the blocking pool. A remote body is pushed: a download thread feeds
 * a BodyPipe that the response drains, and the route waits for the pipe's head before it answers.
 * Failures before the head become error answers; later ones can only cut the body short.
 */
#include "api/routes/files_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/body_pipe.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "api/routes/file_common.h"
#include "platform/io_error.h"
#include "platform/log_text.h"
#include "records/api_requests.h"
#include "remote/url.h"

namespace fenndb::api::routes {
namespace {

// Upper bound on what one local read holds in memory.
constexpr size_t kLocalPiece = 64 * 1024;
constexpr size_t kDownloadThreads = 32;

// Counts downloads from the moment they are queued, so those waiting for a thread are included.
// Each way out of the posted task must subtract one.
std::atomic<uint64_t> g_transfers_running{0};
// Only grows, and counts only blocks the pipe accepted.
std::atomic<uint64_t> g_bytes_received{0};

using Headers = std::vector<std::pair<std::string, std::string>>;

// File content is shown under the API's own origin. The sandbox policy makes a browser treat it as
// a separate origin without scripts, and nosniff holds the browser to the declared type.
void add_content_safety(Headers& h) {
  h.emplace_back("content-security-policy", "sandbox");
  h.emplace_back("x-content-type-options", "nosniff");
}

// An open local file; closed when the last piece reader lets go of it.
struct OpenFile {
  int fd = -1;
  // Size at open time. The range and the length headers are computed from it, so they agree with
  // each other even if the file changes later.
  uint64_t length = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  OpenFile() = default;
  // A copy would close the same descriptor twice, possibly hitting one that had been reused in
  // between.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error_text(int err) { return IoError::from_errno(err).message; }

// Opens and measures the file. The open must not wait (a FIFO would hold
// the pool thread until a writer came), so the fstat after it decides:
// anything but a regular file is refused before any header goes out.
Result<std::shared_ptr<OpenFile>, std::string> open_local(const std::filesystem::path& path) {
  // Created before the open so that every early return below closes the descriptor through the
  // destructor.
  auto f = std::make_shared<OpenFile>();
  f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0) return os_error_text(errno);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return os_error_text(errno);
  // Opening a directory for reading succeeds, so the usual error has to be supplied by hand.
  if (S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  f->length = static_cast<uint64_t>(st.st_size);
  using namespace std::chrono;
  f->modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

// The pieces of [offset, offset + count) read on the blocking pool. A read
// error, or the file shrinking, ends the body early.
PieceSource local_pieces(boost::asio::any_io_executor pool, std::shared_ptr<OpenFile> file, uint64_t offset,
                         uint64_t count) {
  struct State {
    uint64_t offset, left;
  };
  // The position sits behind a shared pointer because the lambda's captures are const; copies of
  // the source also continue from the same place.
  auto st = std::make_shared<State>(State{offset, count});
  return [pool, file, st]() -> boost::asio::awaitable<std::optional<std::string>> {
    if (st->left == 0) co_return std::nullopt;
    // A count of 150000 is read as 65536, 65536 and 18928 bytes, provided no read comes up short.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(st->left, kLocalPiece));
    // Holds its own reference to the file, so the descriptor stays open during a read even if the
    // response is dropped meanwhile.
    auto read = [file, at = st->offset, want]() -> std::optional<std::string> {
      std::string buf(want, '\0');
      for (;;) {
        const ssize_t n = ::pread(file->fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file, which happens before `left` runs out only if the file shrank. It
        // ends the body just as an error does, since the headers are already out.
        if (n <= 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
    };
    auto piece = co_await run_blocking(pool, std::move(read));
    if (!piece) co_return std::nullopt;
    // Advances by what was actually read, so after a short read the next piece starts at the right
    // byte.
    st->offset += piece->size();
    st->left -= piece->size();
    co_return piece;
  };
}

boost::asio::awaitable<Response> serve_local(Request& request, const std::filesystem::path& local,
                                             std::string_view rel_path) {
  files_logger()->info("serving local file: {}", quoted_text(local.string()));
  auto work = [local] { return open_local(local); };
  auto opened = co_await run_blocking(request.blocking, std::move(work));
  if (!opened) co_return client_error_response(ClientError::server(opened.error()));
  std::shared_ptr<OpenFile> file = std::move(*opened);
  const auto updated = file_time_millis(file->modified);
  const auto range = parse_range_header(request.header("Range"), file->length);

  Response r;
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    r.status = http::status::range_not_satisfiable;
    r.headers = {{"accept-ranges", "bytes"},
                 {"content-range", fmt::format("bytes */{}", file->length)},
                 {"content-length", "0"}};
    if (updated) r.headers.emplace_back("x-fenndb-updated", *updated);
    add_content_safety(r.headers);
    co_return r;
  }
  r.content_type = std::string(guess_content_type(rel_path));
  r.headers = {{"accept-ranges", "bytes"}, {"x-fenndb-size", std::to_string(file->length)}};
  if (updated) r.headers.emplace_back("x-fenndb-updated", *updated);
  uint64_t start = 0, count = file->length;
  if (range.kind == ByteRange::Kind::kPart) {
    r.status = http::status::partial_content;
    start = range.start;
    // Both ends are inclusive, hence the added one: 100-199 of a 1000-byte file is 100 bytes, sent
    // as "bytes 100-199/1000".
    count = range.end - range.start + 1;
    r.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", range.start, range.end, file->length));
  }
  // The length is promised up front, so a client can tell when a shrinking file cut the body
  // short.
  r.headers.emplace_back("content-length", std::to_string(count));
  add_content_safety(r.headers);
  if (count == 0) co_return r;  // an empty file: nothing to stream
  r.stream = stream_pieces(local_pieces(request.blocking, std::move(file), start, count));
  co_return r;
}

// The server's x-fenndb-size as an unsigned decimal (one leading "+" at
// most), else "0".
std::string size_header(const remote::HttpResponse& head) {
  auto v = head.header("x-fenndb-size");
  if (!v || !remote::is_visible_ascii(*v)) return "0";
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text such as "12ab", and the error code covers overflow and a
  // second "+". Accepted values are rewritten, so "+007" becomes "7".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return "0";
  return std::to_string(n);
}

bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The downloads' own pool: each holds a thread for its whole transfer, so
// they are bounded apart from every other kind of work; more wait their turn.
// Never destroyed: a transfer may still run while the process exits.
boost::asio::thread_pool& download_pool() {
  static auto& pool = *new boost::asio::thread_pool(kDownloadThreads);
  return pool;
}

// Runs the download on the download pool and feeds the pipe. A reader that
// has gone makes the sink refuse the next block, which ends the transfer.
void start_download(remote::RemoteClient client, std::string server_path, std::optional<std::string> range,
                    std::shared_ptr<BodyPipe> pipe) {
  g_transfers_running.fetch_add(1);
  // The task owns everything it uses and refers to nothing of the request, which may be gone
  // before a thread is free.
  boost::asio::post(download_pool(), [client = std::move(client), server_path = std::move(server_path),
                                      range = std::move(range), pipe = std::move(pipe)]() {
    if (pipe->closed()) {
      // Its client left while it waited for a thread.
      g_transfers_running.fetch_sub(1);
      return;
    }
    bool head_sent = false;
    auto sink = [&](const remote::HttpResponse& head, std::string_view block) {
      // The head must be set before the first push, because serve_remote waits for it before it
      // starts draining the body.
      if (!head_sent) {
        pipe->set_head(head);
        head_sent = true;
      }
      if (!pipe->push(block)) return false;
      g_bytes_received.fetch_add(block.size());
      return true;
    };
    std::optional<std::string_view> forwarded;
    if (range) forwarded = *range;
    auto answer = client.download_remote_file(server_path, forwarded, sink);
    // Before the head is out, an error can still become a proper answer. Afterwards the status is
    // already fixed, so the pipe is simply finished and the body ends early.
    if (!answer && !head_sent) pipe->fail(answer.error());
    else {
      // No block arrived to carry the head, as with an empty file, so it is taken from the final
      // answer.
      if (!head_sent) pipe->set_head(*answer);
      pipe->finish();
    }
    g_transfers_running.fetch_sub(1);
  });
}

boost::asio::awaitable<Response> serve_remote(Request& request, const RelationshipFrame& frame,
                                              std::string_view rel_path) {
  auto server_path = join_remote_path(frame.relationship, rel_path);
  if (!server_path) co_return client_error_response(server_path.error());
  files_logger()->info("serving remote file: {}", quoted_text(*server_path));
  std::optional<std::string> range;
  // A Range value with other characters is not forwarded, and the whole file is requested.
  if (auto h = request.header("Range"); h && remote::is_visible_ascii(*h)) range = std::string(*h);

  auto pipe = std::make_shared<BodyPipe>();
  // The stream closure below captures this, so the reader lives as long as the response body, or
  // until an early return here.
  auto reader = std::make_shared<PipeReader>(pipe);
  start_download(frame.client, *server_path, std::move(range), pipe);
  auto head = co_await pipe->head([&request] { return request.client_gone(); });
  if (!head) co_return client_error_response(bad_gateway_around(head.error()));

  Response r;
  // The server's status is passed on, so a partial answer keeps its 206 together with the
  // content-range copied below.
  r.status = static_cast<http::status>(head->status);
  auto type = head->header("content-type");
  r.content_type = type && remote::is_visible_ascii(*type) ? std::string(*type)
                                                            : std::string(guess_content_type(rel_path));
  r.headers = {{"accept-ranges", "bytes"}, {"x-fenndb-size", size_header(*head)}};
  // Copied as text, never parsed. Without a purely decimal value the header is left out.
  if (auto len = head->header("content-length"); len && is_decimal(*len))
    r.headers.emplace_back("content-length", std::string(*len));
  if (auto cr = head->header("content-range"); cr && remote::is_visible_ascii(*cr))
    r.headers.emplace_back("content-range", std::string(*cr));
  add_content_safety(r.headers);
  r.stream = stream_pieces([reader]() { return reader->pipe->next(); });
  co_return r;
}

}  // namespace

uint64_t TEST_remote_transfers_running() { return g_transfers_running.load(); }
uint64_t TEST_remote_bytes_received() { return g_bytes_received.load(); }

boost::asio::awaitable<Response> file_content_route(AppState state, Request& request) {
  auto params = deserialize_path_param(request);
  if (!params) co_return std::move(params).error();
  auto query = read_query<records::SourceQuery>(request);
  if (!query) co_return std::move(query).error();
  // These names refer into `params`, which stays in this coroutine's frame while the serving
  // functions are awaited.
  const auto& [relationship_id, rel_path] = *params;
  auto frame = resolve_relationship_client(state, relationship_id);
  if (!frame) co_return client_error_response(frame.error());
  const std::string source = query->source.value_or("");
  // Runs even for source "remote", so a path the guard refuses is refused whichever side would
  // serve it.
  auto local = resolve_local_path(frame->relationship, rel_path);
  if (!local) co_return client_error_response(local.error());
  struct stat st {};
  // True for a directory as well; open_local then refuses it.
  const bool present = ::stat(local->c_str(), &st) == 0;
  if (!present && source == "local") co_return client_error_response(ClientError::not_found("file not found locally"));
  // Any source other than "local" or "remote", including none, prefers the local file and falls
  // back to the server when it is absent.
  if (present && source != "remote") co_return co_await serve_local(request, *local, rel_path);
  co_return co_await serve_remote(request, *frame, rel_path);
}

}  // namespace fenndb::api::routes
