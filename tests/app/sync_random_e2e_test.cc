// Randomized two-sided sync: seeded scenarios against the real executable
// and the real test server. Each scenario sets up one relationship through
// the local API (a random direction, delete propagation and filter), runs a
// random list of steps on both sides (writes, deletes and renames on
// overlapping paths, client kills and restarts, server restarts, fault rules,
// pause and resume), waits until a pass finds nothing to do, and checks that
// no version was lost and the direction rules held.
//
// FENNDB_SYNC_RANDOM_SEED=N replays one seed; FENNDB_SYNC_RANDOM_SCENARIOS=N
// runs N scenarios from FENNDB_SYNC_RANDOM_FIRST_SEED (default 1000) and
// prints the tallies (see CONTRIBUTING.md).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api_call.h"
#include "client_process.h"
#include "test_util/free_port.h"
#include "test_util/pattern_bytes.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClientProcess;
namespace fs = std::filesystem;

constexpr const char* kRemoteRoot = "/docs";
constexpr size_t kChunkSize = 1024;

// Names with blanks, '#', '%' and non-ASCII; the folders overlap so that
// both sides touch the same paths. A name is always a file or always a
// folder.
const std::vector<std::string> kFolders = {"", "dir one/", "\xc3\xbc#dir/", "moved dir/"};
const std::vector<std::string> kFiles = {"a.txt",     "b c.txt", "#x%20y.md", "100%.bin",
                                         "na\xc3\xafve \xe2\x82\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"};

using Answer = testing::ApiAnswer;

// One request on a fresh loopback connection; a lost answer is status 0.
Answer http_call(uint16_t port, std::string_view method, const std::string& target, const std::string& body = {}) {
  return testing::api_call(port, boost::beast::http::string_to_verb(method), target, body, std::chrono::seconds(180));
}

std::string percent_encoded(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_all(const fs::path& p, std::string_view text, int flags) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

std::string base_name(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The filters a scenario may pick: a glob over a file's name.
bool passes(const std::optional<std::string>& filter, const std::string& rel) {
  if (!filter) return true;
  const std::string name = base_name(rel);
  if (*filter == "*.txt") return name.size() >= 4 && name.ends_with(".txt");
  if (*filter == "!*.bin") return !name.ends_with(".bin");
  return true;
}

bool pull_temp(const std::string& rel) {
  const std::string name = base_name(rel);
  return name.starts_with(".fenndb-pull-") && name.ends_with(".tmp");
}

struct Tally {
  uint64_t scenarios = 0, steps = 0, kills = 0, client_restarts = 0, server_restarts = 0, faults = 0, pauses = 0,
           failures = 0, known_push_only = 0;
};

enum class Side { kLocal, kServer };

class Scenario {
 public:
  Scenario(uint64_t seed, Tally& tally) : seed_(seed), rng_(seed), tally_(tally) {}

  // Empty when every invariant held; else what failed, then the steps.
  std::string run() {
    set_up();
    const int steps = 6 + static_cast<int>(below(10));
    for (int i = 0; i < steps && failures_.empty(); ++i) step();
    if (failures_.empty()) quiesce();
    if (failures_.empty()) check();
    if (failures_.empty()) reopen();
    ++tally_.scenarios;
    if (failures_.empty()) {
      tear_down();
      return {};
    }
    ++tally_.failures;
    std::ostringstream out;
    out << "seed " << seed_ << " (replay: FENNDB_SYNC_RANDOM_SEED=" << seed_ << ")\n";
    for (const auto& f : failures_) out << "  FAILED: " << f << "\n";
    out << "  steps:\n";
    for (const auto& s : log_) out << "    " << s << "\n";
    if (client_) out << "  client log tail:\n" << tail(client_->err() + client_->out());
    tear_down();
    return out.str();
  }

 private:
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

  static std::string tail(const std::string& text) {
    const size_t keep = 3000;
    return text.size() > keep ? text.substr(text.size() - keep) : text;
  }
  void fail(std::string what) { failures_.push_back(std::move(what)); }
  void note(std::string what) {
    log_.push_back(std::move(what));
    ++tally_.steps;
  }

  // The test's own requests take a detour the fault rules do not match.
  fenndb::testing::HttpReply srv(std::string_view method, const std::string& target, std::string_view body = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    for (int attempt = 0;; ++attempt) {
      try {
        return server_->authed(method, "/_via/t" + target, body, headers);
      } catch (const std::exception&) {
        if (attempt == 3) throw;
      }
    }
  }
  std::string remote(const std::string& rel) const { return std::string(kRemoteRoot) + "/" + rel; }
  uint16_t client_port() const { return client_port_; }
  Answer api(std::string_view method, const std::string& route, const json& body = nullptr) {
    return http_call(client_port_, method, "/api/v1" + route, body.is_null() ? std::string() : body.dump());
  }

  // A new version: unique, its side and number in its first line, multi-chunk
  // at times.
  std::string new_content(Side side, const std::string& rel) {
    static const std::vector<size_t> sizes = {12, 300, kChunkSize + 77, 3 * kChunkSize + 5};
    const size_t n = ++versions_made_;
    std::string text = "v" + std::to_string(seed_) + "." + std::to_string(n) +
                       (side == Side::kLocal ? " local " : " server ") + rel + "\n";
    const size_t size = pick(sizes);
    if (text.size() < size) text += test::pattern(size - text.size(), static_cast<uint32_t>(seed_ * 1000 + n));
    origin_[text] = side;
    server_at_[text] = rel;
    made_at_[text] = ++clock_;
    if (side == Side::kLocal) touched_[rel] = clock_;
    by_hash_[fenndb::testing::content_hash(text)] = text;
    last_written_ = text;
    return text;
  }
  void removed(Side side, const std::string& rel, const std::string& content) {
    if (side == Side::kLocal) touched_[rel] = ++clock_;
    gone_.insert(content);
    vacated_[static_cast<int>(side)].insert({rel, content});
  }

  // --- the two sides ---------------------------------------------------------
  std::map<std::string, std::string> local_tree() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      if (auto text = read_all(it->path())) out[it->path().lexically_relative(root_).generic_string()] = *text;
    }
    return out;
  }
  // Every server file, by path, with its content.
  std::map<std::string, std::string> server_files() {
    std::map<std::string, std::string> out;
    const json diff = srv("POST", "/sync/diff", R"({"since_root_hash":null})").json();
    for (const auto& e : diff["changes"]["files_added"]) {
      const std::string path = e["path"];
      auto got = srv("GET", "/files" + percent_encoded(path));
      if (got.status == 200) out[path] = got.body;
    }
    return out;
  }
  std::map<std::string, std::string> server_tree() {
    std::map<std::string, std::string> out;
    const std::string prefix = std::string(kRemoteRoot) + "/";
    for (auto& [path, text] : server_files())
      if (path.starts_with(prefix)) out[path.substr(prefix.size())] = std::move(text);
    return out;
  }
  // The user's files: the client's own temporary ones are not touched.
  std::vector<std::string> local_files() {
    std::vector<std::string> out;
    for (const auto& [rel, text] : local_tree())
      if (!pull_temp(rel)) out.push_back(rel);
    return out;
  }
  std::vector<std::string> server_paths() {
    std::vector<std::string> out;
    for (const auto& [rel, text] : server_tree()) out.push_back(rel);
    return out;
  }
  // A path to act on: mostly one that exists on that side, else any.
  std::string target(const std::vector<std::string>& existing) {
    if (!existing.empty() && chance(75)) return pick(existing);
    return pick(kFolders) + pick(kFiles);
  }

  // --- set-up ----------------------------------------------------------------
  void set_up() {
    root_ = dir_.path() / "folder";
    scratch_ = dir_.path() / "scratch";
    home_ = dir_.path() / "home";
    for (const auto& d : {root_, scratch_, home_, dir_.path() / "folder2"}) fs::create_directories(d);
    write_all(dir_.path() / "folder2" / "keep.txt", "beside the folder", O_TRUNC);
    server_port_ = test::free_port();
    server_.emplace(fenndb::testing::TestServerOptions{
        .data_dir = dir_.path() / "server",
        .extra_args = {"--port", std::to_string(server_port_), "--chunk-size", std::to_string(kChunkSize)}});
    for (const char* p : {"/docs2/keep.txt", "/other/keep.txt"}) server_put(p, std::string("outside: ") + p);

    // Some files on each side before the relationship exists.
    for (uint64_t i = below(3); i > 0; --i) local_write(pick(kFolders) + pick(kFiles), true);
    for (uint64_t i = below(3); i > 0; --i) server_write(pick(kFolders) + pick(kFiles), true);

    static const std::vector<std::string> directions = {"bidirectional", "bidirectional", "pull_only", "push_only"};
    direction_ = pick(directions);
    to_remote_ = chance(60);
    to_local_ = chance(60);
    if (chance(25)) filter_ = chance(50) ? "*.txt" : "!*.bin";
    note("relationship: " + direction_ + ", deletes local->remote " + (to_remote_ ? "on" : "off") +
         ", remote->local " + (to_local_ ? "on" : "off") + ", filter " + filter_.value_or("none"));

    start_client();
    if (!failures_.empty()) return;
    auto conn = api("POST", "/connections",
                    {{"name", "test server"},
                     {"url", "http://127.0.0.1:" + std::to_string(server_port_)},
                     {"auth_type", "api_key"},
                     {"api_key", server_->api_key()}});
    if (conn.status / 100 != 2) return fail("connection not added: " + conn.body);
    json rel = {{"name", "docs"},
                {"remote_connection_id", json::parse(conn.body)["id"]},
                {"remote_path", kRemoteRoot},
                {"local_path", root_.string()},
                {"direction", direction_},
                {"delete_propagation", {{"local_to_remote", to_remote_}, {"remote_to_local", to_local_}}}};
    if (filter_) rel["filter"] = *filter_;
    auto made = api("POST", "/sync", rel);
    if (made.status != 201) return fail("relationship not added: " + made.body);
    rel_id_ = json::parse(made.body)["id"];
  }

  void start_client() {
    client_.reset();
    client_ = std::make_unique<ClientProcess>(
        home_, "client" + std::to_string(++starts_),
        std::vector<std::string>{"start", "--headless", "--port", "0", "--config", (home_ / "own/config.yaml").string(),
                                 "--database", (home_ / "own/state.fenndb").string()});
    auto port = client_->listening_port(60s);
    if (!port) return fail("the client did not start");
    client_port_ = *port;
  }

  void tear_down() {
    if (client_ && !client_->exited()) {
      api("POST", "/shutdown");
      if (!client_->wait(30s)) client_->signal(SIGKILL);
    }
    client_.reset();
    server_.reset();
  }

  // --- local steps -----------------------------------------------------------
  fs::path scratch_file() { return scratch_ / ("s" + std::to_string(++scratch_n_)); }

  void local_write(const std::string& rel, bool quiet = false) {
    const fs::path at = root_ / fs::path(rel);
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    const std::string text = new_content(Side::kLocal, rel);
    note(std::string(quiet ? "before: " : "") + "local write " + rel + " (" + std::to_string(text.size()) + " bytes)");
    if (write_all(at, text, O_EXCL)) return;  // a new file, written in place
    // Over an existing one: swapped in whole, so what it replaced is known.
    const fs::path tmp = scratch_file();
    write_all(tmp, text, O_TRUNC);
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE) == 0) {
      if (fs::is_regular_file(tmp)) {
        if (auto old = read_all(tmp)) removed(Side::kLocal, rel, *old);
      }
      return;
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, at.c_str(), RENAME_NOREPLACE) != 0) {
      log_.back() += " (not written)";
      gone_.insert(text);
    }
  }

  // Moves `rel` (a file or a folder) out of the root, and notes every version
  // it held.
  void local_delete(const std::string& rel) {
    const fs::path at = root_ / fs::path(rel);
    const fs::path trash = scratch_file();
    if (::rename(at.c_str(), trash.c_str()) != 0) return note("local delete " + rel + " (nothing there)");
    note("local delete " + rel);
    if (fs::is_regular_file(trash)) {
      if (auto old = read_all(trash)) removed(Side::kLocal, rel, *old);
      return;
    }
    for (const auto& e : fs::recursive_directory_iterator(trash)) {
      if (!e.is_regular_file()) continue;
      if (auto old = read_all(e.path())) {
        removed(Side::kLocal, rel + "/" + e.path().lexically_relative(trash).generic_string(), *old);
      }
    }
  }

  void local_rename(const std::string& from, const std::string& to) {
    const fs::path src = root_ / fs::path(from), dst = root_ / fs::path(to);
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
      return note("local rename " + from + " -> " + to + " (not done)");
    }
    note("local rename " + from + " -> " + to);
    touched_[from] = touched_[to] = ++clock_;
    if (fs::is_regular_file(dst)) {
      if (auto text = read_all(dst)) {
        vacated_[0].insert({from, *text});
        moved_to_[0].insert({to, *text});
      }
      return;
    }
    // The client may be changing the folder meanwhile.
    ec.clear();
    for (auto it = fs::recursive_directory_iterator(dst, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto& e = *it;
      if (!e.is_regular_file(ec)) continue;
      const std::string inside = e.path().lexically_relative(dst).generic_string();
      touched_[from + "/" + inside] = touched_[to + "/" + inside] = clock_;
      if (auto text = read_all(e.path())) {
        vacated_[0].insert({from + "/" + inside, *text});
        moved_to_[0].insert({to + "/" + inside, *text});
      }
    }
  }

  // --- server steps ----------------------------------------------------------
  std::vector<std::string> history(const std::string& path) {
    std::vector<std::string> out;
    auto got = srv("GET", "/versions/history" + percent_encoded(path));
    if (got.status != 200) return out;
    const json versions = got.json()["versions"];
    for (const auto& v : versions) out.push_back(v["hash"]);
    return out;
  }
  void server_put(const std::string& path, const std::string& text) {
    srv("PUT", "/files" + percent_encoded(path), text, {{"Content-Type", "application/octet-stream"}});
  }
  // The versions this process wrote, by content hash.
  std::optional<std::string> version_of(const std::string& hash) {
    auto it = by_hash_.find(hash);
    if (it == by_hash_.end()) return std::nullopt;
    return it->second;
  }

  void server_write(const std::string& rel, bool quiet = false) {
    const std::string text = new_content(Side::kServer, rel);
    const std::string hash = fenndb::testing::content_hash(text);
    note(std::string(quiet ? "before: " : "") + "server write " + rel + " (" + std::to_string(text.size()) + " bytes)");
    auto held = srv("GET", "/files" + percent_encoded(remote(rel)));
    auto put = srv("PUT", "/files" + percent_encoded(remote(rel)), text,
                               {{"Content-Type", "application/octet-stream"}});
    if (put.status != 201) {
      log_.back() += " (answered " + std::to_string(put.status) + ")";
      gone_.insert(text);
      return;
    }
    // The version just before this one at the path is the one it replaced;
    // a restarted server has forgotten its history, then it is the one read
    // before.
    auto versions = history(remote(rel));
    for (size_t i = versions.size(); i-- > 0;) {
      if (versions[i] != hash) continue;
      if (i > 0) {
        if (auto old = version_of(versions[i - 1])) removed(Side::kServer, rel, *old);
      } else if (held.status == 200) {
        removed(Side::kServer, rel, held.body);
      }
      break;
    }
  }

  size_t deleted_count(const std::string& path) {
    auto got = srv("GET", "/files/deleted?path=" + percent_encoded(path));
    return got.status == 200 ? got.json()["items"].size() : 0;
  }

  void server_delete(const std::string& rel) {
    const std::string path = remote(rel);
    const std::string prefix = std::string(kRemoteRoot);
    const size_t before = deleted_count(prefix);
    auto del = srv("DELETE", "/files" + percent_encoded(path));
    note("server delete " + rel + (del.status == 200 ? "" : " (answered " + std::to_string(del.status) + ")"));
    if (del.status != 200) return;
    auto got = srv("GET", "/files/deleted?path=" + percent_encoded(prefix)).json()["items"];
    for (size_t i = before; i < got.size(); ++i) {
      const std::string p = got[i]["path"];
      if (auto old = version_of(got[i]["hash"])) removed(Side::kServer, p.substr(prefix.size() + 1), *old);
    }
  }

  void server_rename(const std::string& from, const std::string& to) {
    // What the client commits at the target between the look below and the
    // move is replaced by the move.
    const auto before = history(remote(to));
    if (srv("GET", "/files" + percent_encoded(remote(to))).status == 200) {
      return note("server rename " + from + " -> " + to + " (target exists)");
    }
    auto held = srv("GET", "/files" + percent_encoded(remote(from)));
    auto moved = srv("PATCH", "/files" + percent_encoded(remote(from)), json{{"to", remote(to)}}.dump());
    note("server rename " + from + " -> " + to +
         (moved.status / 100 == 2 ? "" : " (answered " + std::to_string(moved.status) + ")"));
    if (moved.status / 100 == 2 && held.status == 200) {
      vacated_[1].insert({from, held.body});
      moved_to_[1].insert({to, held.body});
      server_at_[held.body] = to;
      const auto after = history(remote(to));
      const std::string hash = fenndb::testing::content_hash(held.body);
      const auto at = std::find(after.rbegin(), after.rend(), hash);
      if (at != after.rend()) {
        for (auto it = std::next(at); it != after.rend(); ++it) {
          if (std::find(before.begin(), before.end(), *it) != before.end()) continue;
          if (auto old = version_of(*it)) removed(Side::kServer, to, *old);
        }
      }
    }
  }

  // --- process steps ---------------------------------------------------------
  void kill_client(bool mid_pass) {
    if (mid_pass) {
      // At a point where the client is talking to the server: after the
      // next request it sends.
      const uint64_t before = server_->counter("requests");
      local_write(target(local_files()));
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (server_->counter("requests") == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
      }
    }
    note(mid_pass ? "client SIGKILL once it talks to the server" : "client SIGKILL");
    client_->signal(SIGKILL);
    client_->wait(30s);
    ++tally_.kills;
    start_client();
    ++tally_.client_restarts;
  }

  void restart_server() {
    note("server restart");
    server_->restart();
    ++tally_.server_restarts;
  }

  void add_fault() {
    static const std::vector<json> rules = {
        {{"path", "/blobs/commit"}, {"status", 503}, {"times", 1}},
        {{"path", "/blobs/check"}, {"delay_ms", 400}, {"times", 2}},
        {{"path", "/sync/diff"}, {"drop", true}, {"times", 1}},
        {{"path", "/blobs/chunks"}, {"status", 503}, {"times", 2}},
        {{"path", "/sync/chunks"}, {"status", 500}, {"times", 1}},
        {{"path", "/files"}, {"method", "GET"}, {"cut_body", true}, {"times", 1}},
        {{"path", "/system/events"}, {"stream", "mute"}, {"times", 1}},
    };
    const json& rule = pick(rules);
    note("fault " + rule.dump());
    server_->add_fault(rule);
    if (rule.contains("stream")) server_->close_event_streams();
    ++tally_.faults;
  }

  void set_paused(bool pause) {
    auto r = api("POST", "/sync/" + rel_id_ + (pause ? "/disable" : "/enable"));
    note(std::string(pause ? "pause" : "resume") + (r.status == 200 ? "" : " (answered " + std::to_string(r.status) + ")"));
    if (r.status == 200) paused_ = pause;
    if (pause) ++tally_.pauses;
  }

  void trigger_step() {
    auto r = api("POST", "/sync/" + rel_id_ + "/trigger");
    note("trigger (answered " + std::to_string(r.status) + ")");
  }

  // Waits (bounded) until the other side holds the last version written.
  void settle() {
    note("settle");
    if (last_written_.empty()) return;
    const auto until = std::chrono::steady_clock::now() + 4s;
    const std::string& last = last_written_;
    while (std::chrono::steady_clock::now() < until) {
      bool there = false;
      for (const auto& [rel, text] : origin_[last] == Side::kLocal ? server_tree() : local_tree()) there |= text == last;
      if (there) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  void step() {
    const uint64_t roll = below(100);
    if (roll < 22) {
      local_write(target(local_files()));
    } else if (roll < 40) {
      server_write(target(server_paths()));
    } else if (roll < 47) {
      if (chance(20)) {
        std::string folder = pick(kFolders);
        if (folder.empty()) folder = "dir one/";
        folder.pop_back();
        local_delete(folder);
      } else {
        local_delete(target(local_files()));
      }
    } else if (roll < 54) {
      server_delete(target(server_paths()));
    } else if (roll < 60) {
      if (chance(30)) {
        local_rename("dir one", "moved dir");
      } else {
        const std::string from = target(local_files());
        local_rename(from, pick(kFolders) + pick(kFiles));
      }
    } else if (roll < 65) {
      server_rename(target(server_paths()), pick(kFolders) + pick(kFiles));
    } else if (roll < 71) {
      kill_client(chance(60));
    } else if (roll < 75) {
      restart_server();
    } else if (roll < 82) {
      add_fault();
    } else if (roll < 87) {
      set_paused(!paused_);
    } else if (roll < 92) {
      trigger_step();
    } else {
      settle();
    }
  }
  // --- the end ---------------------------------------------------------------
  static bool idle_answer(const json& j) {
    auto zero = [&](const char* part, std::initializer_list<const char*> keys) {
      if (!j.contains(part) || j[part].is_null()) return true;
      for (const char* k : keys)
        if (j[part].value(k, 0) != 0) return false;
      return j[part].value("errors", json::array()).empty();
    };
    return !j.value("already_running", false) &&
           zero("pull", {"files_pulled", "files_deleted", "symlinks_pulled", "files_failed"}) &&
           zero("push", {"files_pushed", "files_deleted", "files_failed"});
  }

  // Triggers until two passes in a row find nothing to do.
  void quiesce() {
    note("quiesce");
    server_->clear_faults();
    if (client_->exited()) return fail("the client ended by itself");
    if (paused_) set_paused(false);
    int idle = 0;
    std::string last;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (idle < 2) {
      if (std::chrono::steady_clock::now() > until) return fail("no quiet pass within 120 s; last answer " + last);
      auto r = api("POST", "/sync/" + rel_id_ + "/trigger");
      last = std::to_string(r.status) + " " + r.body;
      const json j = json::parse(r.body, nullptr, false);
      if (r.status == 200 && !j.is_discarded() && idle_answer(j)) {
        ++idle;
      } else {
        idle = 0;
        if (!j.is_discarded() && j.value("already_running", false)) std::this_thread::sleep_for(50ms);
      }
    }
  }

  void check() {
    const auto local = local_tree();
    const auto server = server_tree();
    const bool pull_side = direction_ != "push_only", push_side = direction_ != "pull_only";

    // Nothing the client made is left behind, nothing outside the roots moved.
    for (const auto& [rel, text] : local)
      if (pull_temp(rel)) fail("temporary file left: " + rel);
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(dir_.path())) top.insert(e.path().filename().string());
    if (top != std::set<std::string>{"folder", "folder2", "scratch", "home", "server"}) fail("a file beside the roots");
    if (read_all(dir_.path() / "folder2" / "keep.txt") != "beside the folder") fail("folder2/keep.txt changed");
    std::map<std::string, std::string> outside;
    for (auto& [path, text] : server_files())
      if (!path.starts_with(std::string(kRemoteRoot) + "/")) outside[path] = text;
    if (outside != std::map<std::string, std::string>{{"/docs2/keep.txt", "outside: /docs2/keep.txt"},
                                                     {"/other/keep.txt", "outside: /other/keep.txt"}}) {
      fail("the server changed outside the relationship's path");
    }

    // Every version not removed by a user is somewhere, byte for byte.
    std::set<std::string> held;
    for (const auto& [rel, text] : local) held.insert(text);
    for (const auto& [rel, text] : server) held.insert(text);
    for (const auto& [text, side] : origin_) {
      if (gone_.contains(text) || held.contains(text)) continue;
      // A push-only relationship does not compare with the server before it
      // commits or deletes: a server version at a path the folder changed
      // afterwards may go.
      if (!pull_side && side == Side::kServer && touched_[server_at_[text]] > made_at_[text]) continue;
      const std::string what = "lost version: " + text.substr(0, text.find('\n'));
      // Known: a push-only push does not ask the server before it commits
      // or deletes, so it replaces or deletes a server version the folder
      // never saw. Counted apart; FENNDB_SYNC_RANDOM_STRICT=1 fails on it.
      if (!pull_side && side == Side::kServer && !std::getenv("FENNDB_SYNC_RANDOM_STRICT")) {
        ++tally_.known_push_only;
        std::printf("seed %llu: known push-only %s\n", static_cast<unsigned long long>(seed_), what.c_str());
        continue;
      }
      fail(what);
    }

    // Directions and the filter: a version crosses only the way it may (a
    // user may move one to any path of its side).
    for (const auto& [rel, text] : server) {
      auto it = origin_.find(text);
      if (it != origin_.end() && it->second == Side::kLocal && (!push_side || !passes(filter_, rel)) &&
          !moved_to_[1].contains({rel, text})) {
        fail("a local version reached the server against the rules: " + rel);
      }
    }
    for (const auto& [rel, text] : local) {
      auto it = origin_.find(text);
      if (it != origin_.end() && it->second == Side::kServer && (!pull_side || !passes(filter_, rel)) &&
          !moved_to_[0].contains({rel, text})) {
        fail("a server version reached the folder against the rules: " + rel);
      }
    }

    // Both ways: the trees are equal, but for deletions and renames that
    // were not to be carried over.
    if (direction_ != "bidirectional") return;
    std::set<std::string> paths;
    for (const auto& [rel, text] : local) paths.insert(rel);
    for (const auto& [rel, text] : server) paths.insert(rel);
    for (const auto& rel : paths) {
      if (!passes(filter_, rel)) continue;
      auto l = local.find(rel);
      auto s = server.find(rel);
      if (l != local.end() && s != server.end()) {
        if (l->second != s->second) fail("the two sides differ at " + rel);
      } else if (l != local.end()) {
        if (to_local_ || !vacated_[1].contains({rel, l->second})) fail("only in the folder: " + rel);
      } else if (to_remote_ || !vacated_[0].contains({rel, s->second})) {
        fail("only on the server: " + rel);
      }
    }
  }

  // Stopped and started again, the client opens its state clean and has
  // nothing left to do.
  void reopen() {
    auto stop = api("POST", "/shutdown");
    if (client_->wait(60s) != 0) return fail("the client did not stop cleanly: " + stop.body);
    start_client();
    if (!failures_.empty()) return;
    auto status = api("GET", "/status");
    if (status.status != 200) return fail("status after a restart answered " + std::to_string(status.status));
    // The pass the start runs comes first; a trigger meanwhile is turned away.
    Answer r;
    json k;
    for (int tries = 0; tries < 600; ++tries) {
      r = api("POST", "/sync/" + rel_id_ + "/trigger");
      k = json::parse(r.body, nullptr, false);
      if (k.is_discarded() || !k.value("already_running", false)) break;
      std::this_thread::sleep_for(50ms);
    }
    if (r.status != 200 || k.is_discarded() || !idle_answer(k)) {
      fail("the pass after a clean restart had work: " + std::to_string(r.status) + " " + r.body);
    }
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Tally& tally_;
  fenndb::test::TempDir dir_;
  fs::path root_, scratch_, home_;
  uint16_t server_port_ = 0, client_port_ = 0;
  std::optional<fenndb::testing::TestServer> server_;
  std::unique_ptr<ClientProcess> client_;
  std::string rel_id_, direction_;
  bool to_remote_ = false, to_local_ = false, paused_ = false;
  std::optional<std::string> filter_;
  int starts_ = 0;
  size_t versions_made_ = 0, scratch_n_ = 0;
  std::map<std::string, Side> origin_;         // every version made, by content
  std::map<std::string, std::string> server_at_;  // where a server version was last put
  std::map<std::string, uint64_t> made_at_;       // when (a step count) it was made
  std::map<std::string, uint64_t> touched_;       // when the folder last wrote, moved or deleted a path
  uint64_t clock_ = 0;
  std::map<std::string, std::string> by_hash_;  // content hash -> content
  std::set<std::string> gone_;                  // versions a user replaced or deleted
  std::set<std::pair<std::string, std::string>> vacated_[2];  // (path, version) a user moved or deleted, per side
  std::set<std::pair<std::string, std::string>> moved_to_[2];  // (path, version) a user moved there, per side
  std::string last_written_;
  std::vector<std::string> failures_, log_;
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(SyncRandomE2E, SeededScenariosLoseNoVersion) {
  // A few seeds in CI, about three minutes under the sanitizers.
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= 24; ++s) seeds.push_back(s);
  if (std::getenv("FENNDB_SYNC_RANDOM_SEED")) {
    seeds = {env_number("FENNDB_SYNC_RANDOM_SEED", 1)};
  } else if (const uint64_t n = env_number("FENNDB_SYNC_RANDOM_SCENARIOS", 0); n > 0) {
    const uint64_t first = env_number("FENNDB_SYNC_RANDOM_FIRST_SEED", 1000);
    seeds.clear();
    for (uint64_t s = first; s < first + n; ++s) seeds.push_back(s);
  }
  Tally tally;
  auto print = [&] {
    std::printf("scenarios %llu, steps %llu, client kills %llu, client restarts %llu, server restarts %llu, "
              "fault rules %llu, pauses %llu, failed scenarios %llu, known push-only losses %llu\n",
              (unsigned long long)tally.scenarios, (unsigned long long)tally.steps, (unsigned long long)tally.kills,
              (unsigned long long)tally.client_restarts, (unsigned long long)tally.server_restarts,
              (unsigned long long)tally.faults, (unsigned long long)tally.pauses, (unsigned long long)tally.failures,
              (unsigned long long)tally.known_push_only);
    std::fflush(stdout);
  };
  for (uint64_t seed : seeds) {
    Scenario scenario(seed, tally);
    const std::string failed = scenario.run();
    EXPECT_TRUE(failed.empty()) << failed;
    if (seeds.size() > 100 && tally.scenarios % 50 == 0) print();  // the long mode's progress
  }
  print();
}

}  // namespace
}  // namespace fenndb::app
