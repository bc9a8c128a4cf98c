// fenndb-event-load: opens many streams on a client's GET /api/v1/events and
// reads them without being the limit (one epoll loop per thread, large
// reads, no per-event allocation), then reports the delivery latency of the
// events (receive time minus the "timestamp" the publisher stamped, in Unix
// milliseconds) and the client's CPU time per delivery.
//
//   fenndb-event-load --port P [--host 127.0.0.1] [--clients 1000]
//                     [--seconds 5] [--warmup 1] [--threads 2] [--pid PID]
//
// Prints one line: p50_ms= p99_ms= max_ms= events_per_s= deliveries=
// us_per_delivery= streams=. Exits 1 when a stream cannot be opened or no
// event arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 1000;
  double seconds = 5;
  double warmup = 1;
  int threads = 2;
  int pid = 0;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fenndb-event-load: %s\n", what.c_str());
  std::exit(1);
}

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is the 3rd, utime the 14th, stime the 15th.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < line.size()) {
    const size_t sp = line.find(' ', at);
    fields.push_back(line.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// Opens one stream and reads its answer's head; returns the socket.
int open_stream(const Options& o, std::string& rest) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) fail("bad host " + o.host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("connect: " + std::string(std::strerror(errno)));
  const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: " + o.host + ":" +
                          std::to_string(o.port) + "\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
    fail("send failed");
  std::string head;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail("the stream closed before its head");
    head.append(buf, static_cast<size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (head.compare(0, 12, "HTTP/1.1 200") != 0)
      fail("answer: " + head.substr(0, head.find('\r')));
    rest = head.substr(end + 4);
    return fd;
  }
}

struct Stream {
  int fd = -1;
  std::string carry;  // the unfinished event at the end of the last read
};

// Latencies in whole milliseconds, counted per bucket.
constexpr size_t kBuckets = 60'000;

struct Reader {
  std::vector<uint64_t> histogram = std::vector<uint64_t>(kBuckets + 1, 0);
  uint64_t deliveries = 0;
  std::atomic<bool>* measuring = nullptr;
  std::atomic<bool>* stop = nullptr;

  void count(std::string_view events, int64_t now) {
    static constexpr std::string_view kKey = "\"timestamp\":";
    size_t at = 0;
    while ((at = events.find(kKey, at)) != std::string_view::npos) {
      at += kKey.size();
      int64_t ts = 0;
      while (at < events.size() && events[at] >= '0' && events[at] <= '9')
        ts = ts * 10 + (events[at++] - '0');
      if (!measuring->load(std::memory_order_relaxed)) continue;
      const int64_t late = std::max<int64_t>(0, now - ts);
      ++histogram[static_cast<size_t>(std::min<int64_t>(late, kBuckets))];
      ++deliveries;
    }
  }

  void feed(Stream& s, const char* data, size_t n, int64_t now) {
    // Only whole events are counted: a cut timestamp would read wrong.
    std::string_view got(data, n);
    const auto cut = got.rfind("\n\n");
    if (cut == std::string_view::npos) {
      s.carry.append(got);
      return;
    }
    if (!s.carry.empty()) {
      s.carry.append(got.substr(0, cut + 2));
      count(s.carry, now);
      s.carry.clear();
    } else {
      count(got.substr(0, cut + 2), now);
    }
    s.carry.append(got.substr(cut + 2));
  }

  int epoll = ::epoll_create1(0);

  // Streams are added while the loop runs, so that none fills its socket
  // buffers (seconds of events) while the others connect.
  void add(Stream* s) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, s->fd, &ev) != 0) fail("epoll_ctl");
  }

  void run() {
    std::vector<char> buf(1 << 20);
    std::vector<epoll_event> ready(256);
    while (!stop->load()) {
      const int n = ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 50);
      const int64_t now = unix_ms();
      for (int i = 0; i < n; ++i) {
        Stream& s = *static_cast<Stream*>(ready[static_cast<size_t>(i)].data.ptr);
        const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got == 0) fail("a stream ended");
        if (got < 0) continue;
        feed(s, buf.data(), static_cast<size_t>(got), now);
      }
    }
    ::close(epoll);
  }
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host")
      o.host = v;
    else if (k == "--port")
      o.port = std::atoi(v);
    else if (k == "--clients")
      o.clients = std::atoi(v);
    else if (k == "--seconds")
      o.seconds = std::atof(v);
    else if (k == "--warmup")
      o.warmup = std::atof(v);
    else if (k == "--threads")
      o.threads = std::max(1, std::atoi(v));
    else if (k == "--pid")
      o.pid = std::atoi(v);
    else
      fail("unknown option " + std::string(k));
  }
  if (o.port <= 0 || o.clients <= 0) fail("usage: fenndb-event-load --port P [--clients N] ...");
  return o;
}

double quantile(const std::vector<uint64_t>& h, uint64_t total, double q) {
  const auto want = static_cast<uint64_t>(q * static_cast<double>(total));
  uint64_t seen = 0;
  for (size_t ms = 0; ms < h.size(); ++ms) {
    seen += h[ms];
    if (seen > want) return static_cast<double>(ms);
  }
  return static_cast<double>(h.size() - 1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<Reader> readers(static_cast<size_t>(o.threads));
  for (auto& r : readers) {
    r.measuring = &measuring;
    r.stop = &stop;
  }
  // Fixed before the readers start: they reach the streams by address.
  std::vector<Stream> streams(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&r] { r.run(); });
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i].fd = open_stream(o, streams[i].carry);
    streams[i].carry.clear();  // a cut event at most, published before the window
    readers[i % readers.size()].add(&streams[i]);
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));  // the streams settle
  const double cpu0 = o.pid ? cpu_seconds(o.pid) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  measuring = false;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = o.pid ? cpu_seconds(o.pid) - cpu0 : 0;
  stop = true;
  for (auto& t : threads) t.join();

  std::vector<uint64_t> h(kBuckets + 1, 0);
  uint64_t deliveries = 0;
  for (const auto& r : readers) {
    for (size_t i = 0; i < h.size(); ++i) h[i] += r.histogram[i];
    deliveries += r.deliveries;
  }
  if (deliveries == 0) fail("no event was delivered");
  size_t top = h.size() - 1;
  while (top > 0 && h[top] == 0) --top;
  std::printf(
      "p50_ms=%.0f p99_ms=%.0f max_ms=%zu events_per_s=%.1f deliveries=%llu us_per_delivery=%.2f "
      "streams=%d\n",
      quantile(h, deliveries, 0.50), quantile(h, deliveries, 0.99), top,
      static_cast<double>(deliveries) / o.clients / wall,
      static_cast<unsigned long long>(deliveries), cpu * 1e6 / static_cast<double>(deliveries),
      o.clients);
  for (const auto& s : streams) ::close(s.fd);
  return 0;
}
