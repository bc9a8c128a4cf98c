// The parsed command line of fenndb-client: one record for the whole
// invocation. The parser that fills it (and its help texts) lives beside it;
// `start` is carried out by the app layer, every other command by the
// command-line client of a running instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace fenndb::cli {

struct StartCommand {
  bool headless = false;
  bool start_minimized = false;
  std::string bind = "127.0.0.1";
  uint16_t port = 9400;
  // Absent: the built-in default location.
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> database;
};

struct StatusCommand {};
struct StopCommand {};

namespace connections {
struct List {};
struct Add {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
};
struct Remove {
  std::string id;
};
struct Test {
  std::string id;
};
}  // namespace connections
using ConnectionsAction = std::variant<connections::List, connections::Add, connections::Remove, connections::Test>;

namespace sync {
struct List {};
struct Add {
  std::string name;
  std::string connection;
  std::string remote_path;
  std::string local_path;
  // Validated by the command, not the parser.
  std::string direction = "pull-only";
  std::optional<std::string> filter;
  // Off unless given: a relationship made here then never deletes.
  bool delete_local_to_remote = false;
  bool delete_remote_to_local = false;
};
struct Remove {
  std::string id;
};
struct Status {
  std::optional<std::string> id;
};
struct Trigger {
  std::string id;
};
struct Pause {
  std::optional<std::string> id;
};
struct Resume {
  std::optional<std::string> id;
};
}  // namespace sync
using SyncAction =
    std::variant<sync::List, sync::Add, sync::Remove, sync::Status, sync::Trigger, sync::Pause, sync::Resume>;

struct ConnectionsCommand {
  ConnectionsAction action;
};
struct SyncCommand {
  SyncAction action;
};

using CliCommand = std::variant<StartCommand, StatusCommand, StopCommand, ConnectionsCommand, SyncCommand>;

struct Cli {
  std::string host = "http://127.0.0.1:9400";
  bool json = false;
  // Absent when no subcommand was given (the client starts on its defaults).
  std::optional<CliCommand> command;
};

}  // namespace fenndb::cli
