#include "app/desktop_shell.h"

namespace fenndb::app {

namespace {

class NoDesktopShell final : public DesktopShell {
 public:
  Result<void, std::string> open() override { return std::string("this build has no desktop"); }
  Result<int, std::string> run(DesktopSetup) override { return std::string("this build has no desktop"); }
};

}  // namespace

std::unique_ptr<DesktopShell> no_desktop_shell() { return std::make_unique<NoDesktopShell>(); }

}  // namespace fenndb::app
