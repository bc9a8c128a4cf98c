// Runs the real fenndb-client executable as a child process: its own
// environment (temporary XDG folders, NO_COLOR, an update service on a
// closed loopback port, so that no test reaches out), standard output and
// error captured in files, and helpers to wait for a log line, signal and
// reap it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fenndb::app::testing {

inline std::string client_binary() {
  if (const char* env = ::getenv("FENNDB_CLIENT_BIN")) return env;
#ifdef FENNDB_CLIENT_BIN
  return FENNDB_CLIENT_BIN;
#else
  return "fenndb-client";
#endif
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ClientProcess {
 public:
  // `home` holds the XDG folders and the captured streams (named by `tag`).
  // `program` is the executable to run (a copy of it, say).
  ClientProcess(const std::filesystem::path& home, const std::string& tag, std::vector<std::string> args,
                std::vector<std::string> extra_env = {}, std::string program = client_binary())
      : out_path_(home / (tag + ".out")), err_path_(home / (tag + ".err")) {
    std::vector<std::string> env{"XDG_CONFIG_HOME=" + (home / "xdg-config").string(),
                                 "XDG_DATA_HOME=" + (home / "xdg-data").string(), "HOME=" + home.string(),
                                 "NO_COLOR=1", "PATH=/usr/bin:/bin", "FENNDB_UPDATE_ENDPOINT=http://127.0.0.1:1"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    // An extra "NAME=value" replaces the default of NAME; a bare "NAME"
    // leaves it out.
    for (auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& d) { return d.compare(0, name.size() + 1, name + "=") == 0; });
      if (e.find('=') != std::string::npos) env.push_back(std::move(e));
    }
    args.insert(args.begin(), std::move(program));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ClientProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

  // Waits until standard output holds `needle`; false after `limit` or when
  // the process ended first.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(needle) != std::string::npos) return true;
      if (exited()) return out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The port of the "listening on" line, once it is there.
  std::optional<uint16_t> listening_port(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!wait_for_output("fenndb-client listening on ", limit)) return std::nullopt;
    std::smatch m;
    const std::string text = out();
    static const std::regex re("fenndb-client listening on 127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }

  // The exit status; none when it has not ended within `limit` (or died by a
  // signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -WTERMSIG(*status_);
  }

 private:
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The lines of `text` holding `needle`, with their index, in order.
inline std::vector<size_t> line_indexes(const std::string& text, const std::string& needle) {
  std::vector<size_t> out;
  std::istringstream in(text);
  size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    if (line.find(needle) != std::string::npos) out.push_back(i);
  }
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace fenndb::app::testing
