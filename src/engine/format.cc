/*
 * Maps each entry type to a fixed name through a switch without a default; a value outside 1 to 8
 * matches no case and comes back as "Unknown".
 */
#include "engine/format.h"

namespace fenndb::engine {

const char* entry_type_name(EntryType t) {
  switch (t) {
    case EntryType::Chunk: return "Chunk";
    case EntryType::FileRecord: return "FileRecord";
    case EntryType::DirectoryIndex: return "DirectoryIndex";
    case EntryType::DeletionRecord: return "DeletionRecord";
    case EntryType::Snapshot: return "Snapshot";
    case EntryType::Void: return "Void";
    case EntryType::Fork: return "Fork";
    case EntryType::Symlink: return "Symlink";
  }
  return "Unknown";
}

}  // namespace fenndb::engine
