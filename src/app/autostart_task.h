// The start-at-login thread of desktop mode: keeps the login entry
// (platform/autostart.h) in line with `auto_start_system`, once at start
// and again after each change the settings route reports.
//
//   1. Under the configuration's lock, copy `auto_start_system` into
//      `enabled` (so a change the route writes meanwhile is not undone: the
//      route stores its value after its write, and so after this copy);
//      apply it; log "autostart reconciled at startup: enabled={}" or warn
//      "failed to reconcile autostart at startup: {}".
//   2. Wait for `changed`; apply `enabled` as it is then (also when it did not
//      change); log "autostart applied: enabled={}" or warn "failed to apply
//      autostart toggle: {}". Repeat.
//
// A failure has no other effect. Target fenndb_client.
//
// Thread safety: the thread is started once and never joined; it ends with
// the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/notify.h"
#include "client/config_store.h"
#include "platform/result.h"

namespace fenndb::app {

// Enables (true) or disables (false) the entry.
using AutostartApply = std::function<Result<void, std::string>(bool enabled)>;

// The entry "start --start-minimized" of the running executable.
AutostartApply platform_autostart();

struct AutostartInputs {
  AutostartApply apply;
  std::shared_ptr<client::ConfigStore> config;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<api::Notify> changed;
};

// Starts the thread (a single-threaded io_context of its own).
void run_autostart_thread(AutostartInputs in);

}  // namespace fenndb::app
