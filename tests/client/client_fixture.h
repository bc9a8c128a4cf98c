// Shared helpers of the client tests: a temporary folder (the engine's
// emergency spill kept inside it), file readers and writers, and a fresh
// state database.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "client/state_db.h"
#include "test_util/scoped_env.h"
#include "test_util/temp_dir.h"

namespace fenndb::client::test {

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Keeps the permission bits and drops the file type, so a regular file with mode 0100600 gives
// 0600.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ClientTest : public ::testing::Test {
 protected:
  // Runs before the members of a derived fixture are built, so a database opened in a derived
  // initialiser already sees the variable.
  ClientTest() { env_.set("FENNDB_EMERGENCY_SPILL_DIR", (dir_.path() / "spill").string()); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path db_path() const { return dir_.path() / "state.fenndb"; }

  // An ASSERT cannot be used in a function that returns a value, and without a database there is
  // nothing to return, so the error is reported and the process ends.
  StateDb open_db() {
    auto db = open_state_db(db_path());
    EXPECT_TRUE(db.ok()) << db.error().display();
    if (!db.ok()) std::abort();
    return std::move(*db);
  }

 private:
  fenndb::test::TempDir dir_;
  fenndb::test::ScopedEnv env_;
};

}  // namespace fenndb::client::test
