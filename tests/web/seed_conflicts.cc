// fenndb-seed-conflicts <state.fenndb>: writes two conflict records into a
// client's state database before the client starts, each over real stored
// versions so that either side can be picked:
//   "/docs/Report <b>1</b>.txt"  no conflict type, a loser of virtual time 0
//                                and no content type
//   "/notes/plan.md"             "delete/modify"
// Prints one line per record and exits 0; exits 1 with the error otherwise.
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/state_db.h"
#include "engine/conflict_store.h"
#include "engine/entry_keys.h"
#include "engine/file_record.h"
#include "engine/file_store.h"
#include "platform/bytes.h"

namespace {

using fenndb::ByteView;
using fenndb::engine::RequestContext;
using fenndb::engine::StorageEngine;

struct Seed {
  std::string path;
  std::string conflict_type;
  uint64_t winner_time;
  uint64_t loser_time;
  std::optional<std::string> loser_type;
};

// Stores `data` at `path` and returns the key of that version's record.
std::optional<std::string> store_version(StorageEngine& e, const std::string& path,
                                         std::string_view data,
                                         std::optional<std::string_view> type) {
  auto stored =
      fenndb::engine::store_file(e, RequestContext::system(), path, fenndb::as_bytes(data), type);
  if (!stored) {
    std::cerr << "store " << path << ": " << stored.error().to_string() << "\n";
    return std::nullopt;
  }
  auto record = fenndb::engine::encode_file_record(*stored, 32);
  if (!record) return std::nullopt;
  auto key = fenndb::engine::file_content_key(*record, 1);
  if (!key) return std::nullopt;
  return fenndb::to_hex(ByteView(key->data(), key->size()));
}

bool seed(StorageEngine& e, const Seed& s) {
  auto loser = store_version(e, s.path, "the loser's text\n", s.loser_type);
  auto winner = store_version(e, s.path, "the winner's longer text\n", "text/plain");
  if (!loser || !winner) return false;
  nlohmann::json loser_json = {
      {"hash", *loser}, {"virtual_time", s.loser_time}, {"node_id", 2}, {"size", 17}};
  if (s.loser_type) loser_json["content_type"] = *s.loser_type;
  nlohmann::json doc = {
      {"path", s.path},
      {"conflict_type", s.conflict_type},
      {"auto_winner", "local"},
      {"created_at", 1767225600000},  // 2026-01-01T00:00:00Z
      {"winner",
       {{"hash", *winner},
        {"virtual_time", s.winner_time},
        {"node_id", 1},
        {"size", 25},
        {"content_type", "text/plain"}}},
      {"loser", loser_json},
  };
  auto record_path = fenndb::engine::conflict_record_path(s.path);
  if (!record_path) return false;
  auto stored = fenndb::engine::store_file(e, RequestContext::system(), *record_path,
                                           fenndb::as_bytes(doc.dump()), "application/json");
  if (!stored) {
    std::cerr << "store " << *record_path << ": " << stored.error().to_string() << "\n";
    return false;
  }
  std::cout << "conflict " << s.path << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fenndb-seed-conflicts <state.fenndb>\n";
    return 1;
  }
  auto db = fenndb::client::open_state_db(argv[1]);
  if (!db) {
    std::cerr << db.error().display() << "\n";
    return 1;
  }
  const Seed seeds[] = {
      {"/docs/Report <b>1</b>.txt", "", 7, 0, std::nullopt},
      {"/notes/plan.md", "delete/modify", 12, 9, "text/markdown"},
  };
  for (const auto& s : seeds) {
    if (!seed(db->engine(), s)) return 1;
  }
  if (auto done = db->engine().shutdown(); !done) {
    std::cerr << done.error().to_string() << "\n";
    return 1;
  }
  return 0;
}
