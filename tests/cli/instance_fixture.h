// A real local API for the command tests: the instance's own state, router
// and server on a free loopback port, and the command line run against it
// as the executable would run it.
#pragma once

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "cli/parse.h"
#include "cli/run.h"
#include "test_util/temp_dir.h"

namespace fenndb::cli::test {

using nlohmann::json;

struct Output {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses like the executable, then runs the command.
inline Output run_args(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "fenndb-client");
  std::ostringstream out, err;
  std::istringstream in(input);
  Output o;
  ParseOutcome parsed = parse_cli(args, out, err);
  if (!parsed.cli) {
    o.status = parsed.exit_status;
  } else {
    o.status = run_cli_command(*parsed.cli, CliIo{out, err, in});
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = api::start_api_server(dir_.path() / "client" / "config.yaml", dir_.path() / "client" / "state.fenndb");
    ASSERT_TRUE(started) << started.error().display();
    state_ = std::move(*started);
    state_.api_shutdown = std::make_shared<api::Notify>();
    state_.api_shutdown->on_notify([this] { shutdowns_++; });
    server_.emplace(api::build_api_router(api::clone_app_state(state_)));
    host_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  Output cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--host", host_});
    return run_args(std::move(args), input);
  }

  fenndb::test::TempDir dir_;
  api::AppState state_;
  std::optional<api::test::TestServer> server_;
  std::string host_;
  std::atomic<int> shutdowns_{0};
};

}  // namespace fenndb::cli::test
