/*
 * Provides a DesktopShell where a desktop may be absent. NoDesktopShell answers open() and run()
 * with a stored reason, and module_desktop_shell falls back to it when the module's entry cannot
 * be loaded, so that failure surfaces from open().
 */
#include "app/desktop_shell.h"

#include <utility>

#include "platform/loaded_module.h"

namespace fenndb::app {

namespace {

class NoDesktopShell final : public DesktopShell {
 public:
  explicit NoDesktopShell(std::string reason) : reason_(std::move(reason)) {}
  Result<void, std::string> open() override { return reason_; }
  Result<int, std::string> run(DesktopSetup) override { return reason_; }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<DesktopShell> no_desktop_shell() { return unusable_desktop_shell("this build has no desktop"); }

std::unique_ptr<DesktopShell> unusable_desktop_shell(std::string reason) {
  return std::make_unique<NoDesktopShell>(std::move(reason));
}

std::unique_ptr<DesktopShell> module_desktop_shell(std::span<const uint8_t> image) {
  auto made = load_module_symbol(image, kDesktopModuleName, kDesktopModuleEntry);
  if (!made) return unusable_desktop_shell(made.error());
  // The cast must match the signature of the module's extern "C" entry. The shell it returns
  // belongs to the caller, hence the unique_ptr.
  return std::unique_ptr<DesktopShell>(reinterpret_cast<DesktopModuleEntry>(*made)());
}

}  // namespace fenndb::app
