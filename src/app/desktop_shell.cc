#include "app/desktop_shell.h"

#include <future>
#include <thread>

#include "platform/log.h"

namespace fenndb::app {

namespace {

class NullDesktopShell final : public DesktopShell {
 public:
  int run(DesktopSetup setup) override {
    log::get(kAppLogTarget)
        ->warn("no desktop window on this system; serving without one at {} (start --headless to skip this "
               "mode)",
               setup.window_url);
    // The watcher is a task of its own; the "event loop" here only waits
    // for its exit request.
    std::promise<int> exit_code;
    auto exited = exit_code.get_future();
    std::thread watcher([&] {
      watch_shutdown(setup.shutdown);
      exit_code.set_value(0);
    });
    const int code = exited.get();
    watcher.join();
    return code;
  }
};

}  // namespace

std::unique_ptr<DesktopShell> null_desktop_shell() { return std::make_unique<NullDesktopShell>(); }

}  // namespace fenndb::app
