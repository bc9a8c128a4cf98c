// fenndb-client: with `start` or no command, the client itself; with any
// other command, the command line of a running instance.
#include <cstdint>
#include <iostream>
#include <optional>
#include <variant>

#include "app/client_start.h"
#include "cli/parse.h"
#include "cli/run.h"
#include "update/relauncher.h"
#ifdef FENNDB_HAVE_DESKTOP
// The desktop shell's module, carried in the executable (module_image.S).
extern "C" const uint8_t fenndb_desktop_module_begin[];
extern "C" const uint8_t fenndb_desktop_module_end[];
#endif

#if defined(__SANITIZE_ADDRESS__)
// What the desktop libraries keep to the end of the process by design
// (fontconfig's caches, JavaScriptCore's atoms, GLib's start-up tables: a
// stack through GLib ends at g_malloc, so only the library can be named); a
// sanitizer build would otherwise fail every desktop start at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
// The desktop libraries come in with the desktop module, after start: their
// thread-local blocks are then dynamic, which the sanitizer's tracking of
// them misreads on this glibc (the leak check at exit crashes on a block of
// garbage bounds). Without the tracking those blocks are not scanned.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  // The relauncher of an update, started by the client itself: not a mode
  // of the command line.
  if (auto relaunched = fenndb::update::relaunch_mode(argc, argv)) return *relaunched;
  auto parsed = fenndb::cli::parse_cli(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  const fenndb::cli::Cli& cli = *parsed.cli;
  if (cli.command && !std::holds_alternative<fenndb::cli::StartCommand>(*cli.command)) {
    return fenndb::cli::run_cli_command(cli);
  }
  std::optional<fenndb::cli::StartCommand> start;
  if (cli.command) start = std::get<fenndb::cli::StartCommand>(*cli.command);
  fenndb::app::ClientHooks hooks;
#ifdef FENNDB_HAVE_DESKTOP
  hooks.desktop = [] {
    return fenndb::app::module_desktop_shell(
        std::span<const uint8_t>(fenndb_desktop_module_begin, fenndb_desktop_module_end));
  };
#endif
  return fenndb::app::run_client(fenndb::app::resolve_start_options(start), std::cerr, hooks);
}
