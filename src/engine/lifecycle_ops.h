// Loading and saving the lifecycle configuration as the file
// kLifecycleConfigPath of the engine's own tree. Nothing is cached: every
// load reads the file, so a saved change applies to the next snapshot
// operation at once.
//
// Thread safety: any thread; the save is a store_file under the write lock.
#pragma once

#include "engine/engine_error.h"
#include "engine/lifecycle_config.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

// The stored configuration. Never fails: a missing or unreadable file gives
// the defaults without a log; a document that does not parse gives them
// after the warning "Failed to parse {path}: {message} — using defaults".
LifecycleConfig load_lifecycle_config(StorageEngine& engine);

// Stores the configuration's text (encode_lifecycle_config) at
// kLifecycleConfigPath under the system context, as "application/json".
// Errors of store_file are returned unchanged.
EngineResult<void> save_lifecycle_config(StorageEngine& engine, const LifecycleConfig& config);

}  // namespace fenndb::engine
