/*
 * Runs the folder, directory picker and shutdown routes on a test server and compares status and
 * exact body. The router gets a fake desktop shared with the test, which sets the result the fake
 * gives and reads back the folders it was asked to open. A result may be changed between two
 * requests because both sides hold the same object. The shutdown test works in the same way on the
 * notification in the state: it waits on the object that the route wakes.
 */
#include "api/routes/system.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "test_util/temp_dir.h"

namespace fenndb::api::test {
namespace {

// The expected bodies are built by joining the raw paths, which works as long as these hold no
// quote or backslash.
TEST(OpenFolder, AnswersByWhatThePathIs) {
  fenndb::test::TempDir dir;
  const std::string folder = (dir.path() / "my folder").string();
  const std::string file = (dir.path() / "file.txt").string();
  std::filesystem::create_directory(folder);
  // The stream is a temporary, so the file is written and closed by the end of this line.
  std::ofstream(file) << "x";
  std::filesystem::create_directory_symlink(folder, dir.path() / "link");
  const std::string link = (dir.path() / "link").string();

  auto fake = std::make_shared<FakeDesktop>();
  TestServer server(build_api_router(test_state(fake)));
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  } cases[] = {
      {"docs", 400, R"({"error":"path must be absolute; got: docs"})"},
      {"", 400, R"({"error":"path must be absolute; got: "})"},
      {file, 400, R"({"error":"path is not a directory: )" + file + "\"}"},
      {folder + "/missing", 404,
       R"({"error":"cannot access path ')" + folder + "/missing': No such file or directory (os error 2)\"}"},
      {folder, 200, R"({"message":"opened )" + folder + "\"}"},
      {link, 200, R"({"message":"opened )" + link + "\"}"},
  };
  for (const auto& c : cases) {
    // Names the path in each failure message, since the checks below do not.
    SCOPED_TRACE(c.path);
    const Reply r = server.call("POST", "/api/v1/open-folder", nlohmann::json{{"path", c.path}}.dump(),
                                {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status);
    // Errors are sent as JSON as well.
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  // Only the two accepted paths reached the desktop, in order of the requests. The link is passed
  // on as given and not replaced by its target.
  EXPECT_EQ(fake->opened, (std::vector<std::string>{folder, link}));
}

TEST(OpenFolder, DesktopFailureIs500AndABadBodyOpensNothing) {
  fenndb::test::TempDir dir;
  auto fake = std::make_shared<FakeDesktop>();
  // A string in the result means failure, and its text ends up in the answer after a fixed prefix.
  fake->open_result = std::string("Launcher xdg-open failed with exit status 4");
  TestServer server(build_api_router(test_state(fake)));
  const Reply r = server.call("POST", "/api/v1/open-folder", nlohmann::json{{"path", dir.path().string()}}.dump(),
                              {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"failed to open folder: Launcher xdg-open failed with exit status 4"})");
  // The same body with another content type is refused before the desktop is asked. The one entry
  // in opened is from the first request, which is recorded even though opening failed.
  const Reply plain = server.call("POST", "/api/v1/open-folder", nlohmann::json{{"path", dir.path().string()}}.dump(),
                                  {"Content-Type: text/plain"});
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(fake->opened.size(), 1u);
}

TEST(PickDirectory, ChosenCancelledAndFailed) {
  auto fake = std::make_shared<FakeDesktop>();
  TestServer server(build_api_router(test_state(fake)));
  struct Case {
    // Three outcomes in one type: a path, an empty optional for a cancelled dialog, and a string
    // for a failure. Cancelling is no error and answers 200 with null. The byte ff is not valid
    // UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, because JSON text must be UTF-8.
    Result<std::optional<std::string>, std::string> picked;
    unsigned status;
    std::string body;
  } cases[] = {
      {std::optional<std::string>("/home/u/Music"), 200, R"({"path":"/home/u/Music"})"},
      {std::optional<std::string>("/home/u/\xff"), 200, "{\"path\":\"/home/u/\xEF\xBF\xBD\"}"},
      {std::optional<std::string>(), 200, R"({"path":null})"},
      {std::string("worker ended"), 500, R"({"error":"dialog failed: worker ended"})"},
  };
  for (const auto& c : cases) {
    fake->pick_result = c.picked;
    // The body is not JSON and no JSON content type is given, yet the route accepts it, unlike
    // open-folder.
    const Reply r = server.call("POST", "/api/v1/pick-directory", "ignored body");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Shutdown, WakesOnlyThoseWaitingAndAlwaysAnswers200) {
  auto state = test_state();
  TestServer server(build_api_router(state));
  // Nobody waits: 200 all the same, twice.
  for (int i = 0; i < 2; ++i) {
    const Reply r = server.call("POST", "/api/v1/shutdown", "any body is ignored");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"message":"shutdown initiated"})");
  }
  // No wake-up was stored for a later waiter.
  EXPECT_FALSE(state.api_shutdown->wait_for(std::chrono::milliseconds(50)));

  // Atomic because the waiting thread writes it while the test thread owns it.
  std::atomic<bool> woke{false};
  // The loop below holds back the request until this thread is counted as waiting. A wake-up sent
  // earlier would be lost, and the join would then never return.
  std::thread waiter([&] {
    state.api_shutdown->wait();
    woke = true;
  });
  while (state.api_shutdown->waiter_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.call("POST", "/api/v1/shutdown").status, 200u);
  waiter.join();
  EXPECT_TRUE(woke);

  // Without the shell's notification installed the route still answers.
  auto bare = test_state();
  // The state now holds no notification at all, so the route has to check for it before waking
  // anyone.
  bare.api_shutdown.reset();
  TestServer plain(build_api_router(bare));
  EXPECT_EQ(plain.call("POST", "/api/v1/shutdown").status, 200u);
}

}  // namespace
}  // namespace fenndb::api::test
