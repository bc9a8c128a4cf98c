// The window's page command as its script message handler dispatches it,
// on values made by a JavaScript context as the page's invoke() makes them.
#include "app/desktop/page_command.h"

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

namespace fenndb::app::desktop {
namespace {

// The message invoke(command, args) posts, as `js` builds it.
std::string run(JSCContext* context, const std::string& js) {
  JSCValue* message = jsc_context_evaluate(context, js.c_str(), -1);
  EXPECT_TRUE(message) << js;
  std::string error = run_page_command(message);
  g_object_unref(message);
  return error;
}

// What a stub xdg-open first on PATH got, written to a FIFO; none when it
// wrote nothing within the limit.
std::optional<std::string> opened(const std::filesystem::path& fifo) {
  return fenndb::test::read_fifo(fifo);
}

TEST(OpenExternalUrlPageCommand, AnythingButATextUrlIsRejectedAndStartsNothing) {
  test::TempDir dir;
  test::ScopedEnv env;
  const auto fifo = dir.path() / "args";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream stub(bin / "xdg-open");
    stub << "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" << fifo.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  env.set("PATH", bin.string() + ":/usr/bin:/bin");

  // Kept for the program's life: tearing JavaScriptCore's VM down trips the
  // undefined-behaviour checker on the library's own (unchecked) objects.
  static JSCContext* const context = jsc_context_new();
  const std::string bad_url = "invalid args `url` for command `open_external_url`: expected a string";
  struct Case {
    const char* message;
    std::string error;
  };
  const Case cases[] = {
      {"({command: 'open_url', args: {url: 'https://a.example/'}})", "unknown command: open_url"},
      {"({command: 'OPEN_EXTERNAL_URL', args: {url: 'https://a.example/'}})", "unknown command: OPEN_EXTERNAL_URL"},
      {"({command: '', args: {}})", "unknown command: "},
      {"({command: 7, args: {url: 'https://a.example/'}})", "unknown command: "},
      {"({args: {url: 'https://a.example/'}})", "unknown command: "},
      {"'open_external_url'", "invalid command"},
      {"({command: 'open_external_url', args: {url: 42}})", bad_url},
      {"({command: 'open_external_url', args: {url: ['https://a.example/']}})", bad_url},
      {"({command: 'open_external_url', args: {url: {toString() { return 'https://a.example/'; }}}})", bad_url},
      {"({command: 'open_external_url', args: {url: null}})", bad_url},
      {"({command: 'open_external_url', args: {}})", bad_url},
      {"({command: 'open_external_url', args: 'https://a.example/'})", bad_url},
      {"({command: 'open_external_url'})", bad_url},
      {"({command: 'open_external_url', args: {url: 'file:///etc/passwd'}})",
       "only http(s) and mailto: URLs are allowed; got: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run(context, c.message), c.error);
  }
  // None of those started the opener: the accepted one is the first it sees.
  EXPECT_EQ(run(context, "({command: 'open_external_url', args: {url: 'https://b.example/'}})"), "");
  EXPECT_EQ(opened(fifo), "https://b.example/\n");
}

}  // namespace
}  // namespace fenndb::app::desktop
