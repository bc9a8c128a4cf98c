// The local API under load.
//
// BM_ApiGet: wrk against GET /api/v1/status, /api/v1/settings, the entry page
// / and a page module under /static/ at 1 and 64 connections, and in the same run wrk against a reference responder that
// serves the same answer bytes from a fixed buffer (the floor any server on
// this machine can reach). Reports req/s, p99 and the ratios to the
// reference. Needs wrk (tools/setup-deps.sh); without it the benchmark is
// skipped with a message.
//
// BM_EventsFanout: /api/v1/events to many clients while events go out at
// 1,000/s, one more client that never reads: every reading client must get
// every event in order; reports p50/p99 delivery latency, memory per stream
// and the longest a send took (it must never wait for a reader).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "api/app_state.h"
#include "api/route_table.h"
#include "api/server.h"
#include "api/static_files.h"
#include "bench_util.h"
#include "client/state_db.h"

namespace fenndb::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One client state in a temporary folder and its server, made and torn down
// by each benchmark (never left to static destruction at exit).
struct ApiUnderTest {
  // Declared first so it is destroyed last: the folder is removed only after the state and the
  // server that use files in it are gone.
  bench::TempDir dir;
  AppState state;
  std::unique_ptr<ApiServer> server;

  ApiUnderTest() {
    auto s = start_api_server(dir.dir / "config.yaml", dir.dir / "state.fenndb");
    bench::check(s.ok(), "start_api_server");
    state = std::move(*s);
    ServerOptions o;
    // Port 0 lets the system pick a free port; callers read the real one from server->port().
    o.port = 0;
    o.io_threads = 4;
    // The router as the client serves it: API and interface on one listener.
    Router router = build_api_router(state);
    router.merge(ui_router());
    auto srv = ApiServer::start(std::move(router), o);
    bench::check(srv.ok(), "ApiServer::start");
    server = std::move(*srv);
  }
  ~ApiUnderTest() {
    // The server goes first, because its routes were built over the state whose database is shut
    // down next.
    server.reset();
    (void)client::shutdown_state_db(*state.state_db);
  }
};

// The whole raw answer (head and body) of one GET, as our server sent it.
std::string fetch_raw(uint16_t port, const std::string& path) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
  asio::write(s, asio::buffer(req));
  asio::streambuf buf;
  // read_until may take in bytes past the blank line, so part of the body can already be in buf;
  // everything received is copied before the rest is read.
  asio::read_until(s, buf, "\r\n\r\n");
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  const size_t head_end = all.find("\r\n\r\n") + 4;
  const size_t cl = all.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. The answer
  // must carry this header in exactly this spelling. With a 120-byte head and a length of 45, the
  // loop below reads until 165 bytes are held.
  const size_t len = std::stoul(all.substr(cl + 16));
  while (all.size() < head_end + len) {
    char c[4096];
    boost::system::error_code ec;
    const size_t n = s.read_some(asio::buffer(c), ec);
    // A connection that ends early leaves the answer shorter than announced instead of failing the
    // fetch.
    if (ec) break;
    all.append(c, n);
  }
  return all.substr(0, head_end + len);
}

// The reference: answers every request on a keep-alive connection with the
// same bytes, one thread per connection, no parsing beyond the blank line.
class ReferenceResponder {
 public:
  explicit ReferenceResponder(std::string answer) : answer_(std::move(answer)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the port is known and every member the thread touches has been
    // constructed.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: once the accept thread has been joined, sockets_ and workers_ can no longer
  // grow, so they can be walked without a lock. Shutting down each socket then ends the blocked
  // read in its worker, without which the joins would wait for the peers to hang up.
  ~ReferenceResponder() {
    stopping_ = true;
    // Wake the blocked accept without touching the acceptor from two threads.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) return;
      // Sends each answer at once instead of letting Nagle's algorithm hold back small writes,
      // which would distort the latency floor.
      sock->set_option(tcp::no_delay(true), ec);
      sockets_.push_back(sock);
      // The lambda's own copy of the pointer keeps the socket alive for as long as its worker
      // runs.
      workers_.emplace_back([this, sock] { serve(*sock); });
    }
  }
  void serve(tcp::socket& s) {
    std::string pending;
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      pending.append(buf, n);
      size_t pos;
      // One read may hold several requests or only part of one: each blank line gets one answer,
      // and an unfinished head stays in pending until the next read.
      while ((pos = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, pos + 4);
        asio::write(s, asio::buffer(answer_), ec);
        if (ec) return;
      }
    }
  }

  std::string answer_;
  // Never run: it only backs the sockets, whose operations here are all blocking calls.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

// ok stays false unless wrk exits with zero and both figures were found in its output.
struct WrkResult {
  bool ok = false;
  double req_per_s = 0;
  double p99_us = 0;
};

// Brings a wrk latency to microseconds: 1.25 with "ms" gives 1250, and 2 with "s" gives 2,000,000.
double to_us(double value, const std::string& unit) {
  if (unit == "us") return value;
  if (unit == "ms") return value * 1e3;
  if (unit == "s") return value * 1e6;
  return value / 1e3;  // ns
}

// Runs wrk through a shell and picks two figures out of its text output. wrk refuses more threads
// than connections, hence the minimum: 1 connection gives -t1, 64 give -t4.
WrkResult run_wrk(uint16_t port, const std::string& path, int connections, int seconds) {
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency http://127.0.0.1:{}{} 2>&1",
                                      std::min(connections, 4), connections, seconds, port, path);
  WrkResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  bool has_rps = false, has_p99 = false;
  while (fgets(line, sizeof line, p)) {
    double v = 0;
    char unit[8] = {};
    // Matches a latency line such as "  99%    1.25ms", giving 1.25 and "ms". The width 7 leaves
    // room in unit for the terminating zero.
    if (std::sscanf(line, " 99%% %lf%7s", &v, unit) == 2) {
      r.p99_us = to_us(v, unit);
      has_p99 = true;
    }
    if (std::sscanf(line, "Requests/sec: %lf", &v) == 1) {
      r.req_per_s = v;
      has_rps = true;
    }
  }
  // pclose stands first so that short-circuiting can't skip it; it reaps the child and returns its
  // exit status.
  r.ok = pclose(p) == 0 && has_rps && has_p99;
  return r;
}

bool have_wrk() { return std::system("wrk --version > /dev/null 2>&1") != -1 && std::system("command -v wrk > /dev/null 2>&1") == 0; }

void BM_ApiGet(benchmark::State& state, const char* path) {
  if (!have_wrk()) {
    state.SkipWithError("wrk is not installed (tools/setup-deps.sh)");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  const int seconds = bench::small() ? 1 : 10;
  ApiUnderTest api;
  // The bytes are fetched from the server under test before the load starts, so both sides send
  // answers of the same size.
  ReferenceResponder reference(fetch_raw(api.server->port(), path));
  WrkResult ours, ref;
  for (auto _ : state) {
    ours = run_wrk(api.server->port(), path, connections, seconds);
    ref = run_wrk(reference.port(), path, connections, seconds);
    // Two runs of equal length make up the iteration, so full size reports 20 seconds and small
    // size 2.
    state.SetIterationTime(2.0 * seconds);
  }
  // Leaving here also keeps the ratios below from being computed out of the zeros of a failed run.
  if (!ours.ok || !ref.ok) {
    state.SkipWithError("wrk failed");
    return;
  }
  state.counters["req_per_s"] = ours.req_per_s;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["ref_req_per_s"] = ref.req_per_s;
  state.counters["ref_p99_us"] = ref.p99_us;
  state.counters["ratio_req_per_s"] = ours.req_per_s / ref.req_per_s;
  // The floor of 1 microsecond keeps a tiny or zero reference latency from blowing up the ratio.
  state.counters["ratio_p99"] = ours.p99_us / std::max(ref.p99_us, 1.0);
}
// Arg is the connection count read through range(0). One iteration is enough because each lasts
// for two whole wrk runs, and UseManualTime takes the time set by SetIterationTime.
BENCHMARK_CAPTURE(BM_ApiGet, status, "/api/v1/status")->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ApiGet, settings, "/api/v1/settings")->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ApiGet, ui_index, "/")->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ApiGet, ui_module, "/static/components/fenn-dashboard.js")->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The second field of statm is the resident size in pages: 5,000 pages of 4,096 bytes give
// 20,480,000. If the file can't be read the result is 0.
size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A monotonic clock, shared by sender and readers in this one process, so a send time carried
// inside an event can be subtracted directly on arrival.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct StreamClient {
  int fd = -1;
  // Bytes received but not yet closed by a blank line.
  std::string buf;
  int64_t next = 0;  // the sequence number expected next
  bool out_of_order = false;
};

// Opens one event stream and returns its descriptor, or -1 on failure. With read_head the response
// head is consumed one byte at a time, so nothing of the stream behind it is swallowed.
int connect_events(uint16_t port, bool read_head) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::string req = fmt::format("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  if (read_head) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  }
  return fd;
}

void BM_EventsFanout(benchmark::State& state) {
  const int clients = static_cast<int>(bench::size(1000, 50));
  const int events = static_cast<int>(bench::size(10000, 200));
  ApiUnderTest api;
  const uint16_t port = api.server->port();
  const std::string pad(100, 'p');

  std::vector<int64_t> latencies;
  int64_t max_send_us = 0;
  double mem_per_stream = 0;
  int in_order = 1;
  int64_t missing = 0;
  for (auto _ : state) {
    const size_t rss_before = rss_bytes();
    std::vector<StreamClient> readers(clients);
    for (auto& r : readers) r.fd = connect_events(port, true);
    int stalled_fd = connect_events(port, false);
    // A small receive buffer makes the client that never reads fill up sooner.
    int small_buf = 4096;
    setsockopt(stalled_fd, SOL_SOCKET, SO_RCVBUF, &small_buf, sizeof small_buf);
    // Sending must wait until every stream, the stalled one included, is subscribed; a reader
    // joining late would miss the first events.
    while (api.state.events->subscriber_count() < static_cast<size_t>(clients + 1))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The growth is that of the whole process, so it also includes what the clients hold on their
    // side.
    mem_per_stream = static_cast<double>(rss_bytes() - std::min(rss_bytes(), rss_before)) / (clients + 1);

    latencies.clear();
    latencies.reserve(static_cast<size_t>(clients) * events);
    std::atomic<bool> sending_done{false};
    std::thread sender([&] {
      const int64_t start = now_us();
      for (int i = 0; i < events; ++i) {
        // Due times count from the start, not from the previous send: event 500 is due 500,000
        // microseconds in, so one late send doesn't shift those after it.
        const int64_t due = start + i * 1000;
        while (now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const int64_t t0 = now_us();
        // Doubled braces are literal ones in fmt. The readers' sscanf depends on n and t coming
        // first, in this order.
        api.state.events->send({"sync_activity", fmt::format(R"({{"n":{},"t":{},"pad":"{}"}})", i, t0, pad)});
        max_send_us = std::max(max_send_us, now_us() - t0);
      }
      sending_done = true;
    });

    // Readers in a few threads, each polling its share of the streams.
    const int reader_threads = 4;
    // One vector per thread, merged after the join, so recording a latency needs no lock.
    std::vector<std::vector<int64_t>> lat(reader_threads);
    std::vector<std::thread> pollers;
    for (int t = 0; t < reader_threads; ++t) {
      pollers.emplace_back([&, t] {
        std::vector<int> mine;
        // Thread 1 of 4 takes streams 1, 5, 9 and so on, so each StreamClient is touched by a
        // single thread while polling.
        for (int i = t; i < clients; i += reader_threads) mine.push_back(i);
        std::vector<pollfd> fds;
        for (int i : mine) fds.push_back({readers[i].fd, POLLIN, 0});
        size_t finished = 0;
        // Sending time in whole seconds plus 20 spare: 10,000 events allow 30 seconds, 200 allow
        // 20.
        const int64_t deadline = now_us() + (events / 1000 + 20) * 1'000'000LL;
        char chunk[65536];
        while (finished < mine.size() && now_us() < deadline) {
          // The 200 ms timeout brings a silent thread back to check the deadline.
          if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
          for (size_t k = 0; k < mine.size(); ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            const ssize_t n = ::read(fds[k].fd, chunk, sizeof chunk);
            if (n <= 0) {
              // poll ignores negative descriptors, so the slot goes quiet while fds and mine keep
              // matching indexes. The real descriptor stays in readers and is closed at the end.
              fds[k].fd = -1;
              continue;
            }
            auto& r = readers[mine[k]];
            r.buf.append(chunk, static_cast<size_t>(n));
            size_t end;
            while ((end = r.buf.find("\n\n")) != std::string::npos) {
              long long seq = -1, t_sent = 0;
              const size_t d = r.buf.find("data: ");
              // The data line must lie before this block's end; npos fails the same test. Blocks
              // without a matching line are dropped and leave the sequence alone.
              const bool parsed = d < end && std::sscanf(r.buf.c_str() + d, "data: {\"n\":%lld,\"t\":%lld", &seq,
                                                         &t_sent) == 2;
              r.buf.erase(0, end + 2);
              if (!parsed) continue;
              if (seq != r.next) r.out_of_order = true;
              // Counting resumes after a gap: if 7 was expected and 9 arrives, the stream is
              // marked and 10 is expected next.
              r.next = seq + 1;
              lat[t].push_back(now_us() - t_sent);
              if (r.next == events) {
                ++finished;
                fds[k].fd = -1;
              }
            }
          }
        }
      });
    }
    for (auto& p : pollers) p.join();
    for (auto& l : lat) latencies.insert(latencies.end(), l.begin(), l.end());
    sender.join();
    for (auto& r : readers) {
      if (r.out_of_order) in_order = 0;
      // Counts the events after the last one received: a stream that stopped after number 197 of
      // 200 adds 2. A gap before that point shows in in_order instead.
      missing += events - r.next;
      ::close(r.fd);
    }
    ::close(stalled_fd);
  }
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted vector. The index is rounded down: for 1,000 samples, p99 is 0.99 * 999 =
  // 989.01, so element 989.
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : static_cast<double>(latencies[static_cast<size_t>(p * (latencies.size() - 1))]);
  };
  state.counters["clients"] = clients;
  state.counters["events"] = events;
  state.counters["in_order"] = in_order;
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_send_us"] = static_cast<double>(max_send_us);
  state.counters["mem_per_stream_B"] = mem_per_stream;
}
// A single iteration already sends the full paced series, about 10 seconds at full size.
BENCHMARK(BM_EventsFanout)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fenndb::api
