// A relationship over a fresh temporary folder, with the fakes, for the pull
// tests.
#pragma once

#include <gtest/gtest.h>

#include "sync/pull/pull.h"
#include "sync/pull/pull_temp.h"
#include "test_util/temp_dir.h"
#include "sync/pull/pull_fakes.h"

namespace fenndb::sync::test {

// Runs the pull pass against in-memory fakes and a folder under a temporary directory. A test
// fills in the server's diff and the state, then calls run; both fakes outlive the call, so a
// second run sees what the first stored.
class PullFixture : public ::testing::Test {
 protected:
  PullFixture() {
    rel.id = "r1";
    rel.name = "Docs";
    rel.remote_connection_id = "c1";
    rel.remote_path = "/docs/";
    // Only names the folder; the constructor does not create it.
    rel.local_path = (tmp.path() / "local").string();
    rel.delete_propagation.remote_to_local = true;
  }

  std::filesystem::path local(std::string_view rel_path) const {
    // An absolute argument would replace the base: "/a" gives "/a".
    return std::filesystem::path(rel.local_path) / rel_path;
  }

  client::ClientResult<PullResult> run() { return pull_relationship(server, state, rel, all, options); }
  PullResult run_ok() {
    auto r = run();
    // Marks the test failed without stopping it, so the caller continues with an empty result.
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? *r : PullResult{};
  }

  // Files directly in the folder whose names begin with `stem`.
  std::vector<std::string> names_starting(std::string_view stem, std::string_view sub = "") const {
    std::vector<std::string> out;
    // Throws if the folder is missing; subdirectories match too.
    for (const auto& e : std::filesystem::directory_iterator(local(sub)))
      if (e.path().filename().string().starts_with(stem)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }

  fenndb::test::TempDir tmp;
  records::SyncRelationship rel;
  std::vector<records::SyncRelationship> all;
  FakeServer server;
  FakeState state;
  PullOptions options;
};

}  // namespace fenndb::sync::test
