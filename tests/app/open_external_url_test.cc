/*
 * Checks which links open_external_url passes on to the desktop opener and what it returns when it
 * refuses one or cannot start the program. The fixture puts a shell stub first on PATH, so an
 * accepted link travels from the function into the stub, through a FIFO and back to the test by
 * way of received(). The environment decides which program runs, so SetUp has to change PATH
 * before a link is opened.
 */
#include "app/open_external_url.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "test_util/fifo_read.h"
#include "test_util/scoped_env.h"
#include "test_util/temp_dir.h"

namespace fenndb::app {
namespace {

// A stub xdg-open first on PATH: it writes its arguments, each ended by a
// NUL byte, into a FIFO the test reads.
class OpenExternalUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = dir.path() / "args";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream stub(bin / "xdg-open");
      // One redirection covers the whole loop, so the FIFO is opened once and the reader gets the
      // arguments as a single stream.
      stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << fifo.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
  }

  // The stub's arguments, or none when it wrote nothing within the limit.
  std::optional<std::vector<std::string>> received() {
    auto read = fenndb::test::read_fifo(fifo);
    if (!read) return std::nullopt;
    const std::string& bytes = *read;
    std::vector<std::string> args;
    // An argument counts only once its NUL is found: "a\0\0" gives "a" and an empty string, while
    // a tail without a NUL is dropped.
    for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(bytes.substr(start, end - start));
    }
    return args;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::filesystem::path fifo;
};

TEST_F(OpenExternalUrl, AcceptedLinksReachTheOpenerWholeAsOneArgument) {
  // The last link is full of shell syntax; it must arrive unchanged, which it would not if a shell
  // expanded it on the way.
  for (const std::string url : {"https://a.example/?b=1&c=2", "mailto:x@a.example", "http://",
                                "https://a.example/$(touch x);`id`|\"q\" 'r'"}) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(open_external_url(url).ok());
    EXPECT_EQ(received(), std::vector<std::string>{url});
  }
}

TEST_F(OpenExternalUrl, OtherSchemesAreRefusedWithoutStartingTheOpener) {
  for (const std::string url : {"ftp://a", "file:///etc/passwd", "javascript:alert(1)", "", "HTTPS://A",
                                " https://a", "tel:123"}) {
    SCOPED_TRACE(url);
    auto refused = open_external_url(url);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "only http(s) and mailto: URLs are allowed; got: " + url);
  }
  // Nothing was started: the next accepted link is the first the stub sees.
  ASSERT_TRUE(open_external_url("https://b.example").ok());
  EXPECT_EQ(received(), std::vector<std::string>{"https://b.example"});
}

TEST_F(OpenExternalUrl, NoOpenerOnPathIsASpawnFailure) {
  // This folder is never created, so the search for xdg-open ends with ENOENT, whose text the
  // error carries.
  env.set("PATH", (dir.path() / "empty").string());
  auto failed = open_external_url("https://a.example");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("spawn failed: No such file or directory")) << failed.error();
}

}  // namespace
}  // namespace fenndb::app
