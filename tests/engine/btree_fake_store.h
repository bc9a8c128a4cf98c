// FakeNodeStore: an in-memory BTreeNodeStore that records what the tree
// operations read and write, and fails a chosen read or write on request.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "engine/btree.h"
#include "engine/format.h"

namespace fenndb::engine {

class FakeNodeStore : public BTreeNodeStore {
 public:
  struct Slot {
    StoredNode node;
    bool deleted = false;
  };

  EngineResult<std::optional<StoredNode>> read_node(ByteView hash, bool include_deleted) override {
    ++reads;
    if (fail_read && std::ranges::equal(*fail_read, hash)) {
      return EngineError::io(IoError::other("injected read failure"));
    }
    auto it = slots.find(Bytes(hash.begin(), hash.end()));
    if (it == slots.end() || (it->second.deleted && !include_deleted)) return std::nullopt;
    return it->second.node;
  }

  EngineResult<void> write_nodes(std::vector<NodeWrite> nodes) override {
    if (write_calls++ == fail_write_call) return injected_write_failure();
    batch_sizes.push_back(nodes.size());
    for (NodeWrite& n : nodes) put(n.hash, std::move(n.bytes));
    return {};
  }

  EngineResult<void> write_node(ByteView hash, ByteView bytes) override {
    if (write_calls++ == fail_write_call) return injected_write_failure();
    put(hash, Bytes(bytes.begin(), bytes.end()));
    return {};
  }

  // Places an entry as the engine would hold it, without counting a write.
  void plant(ByteView hash, Bytes value, uint8_t entry_type = 3, uint8_t entry_version = 0) {
    slots[Bytes(hash.begin(), hash.end())] = Slot{{entry_type, entry_version, std::move(value)}};
  }
  const Bytes& value_of(ByteView hash) const {
    return slots.at(Bytes(hash.begin(), hash.end())).node.value;
  }

  std::map<Bytes, Slot> slots;
  std::optional<Bytes> fail_read;  // reading this hash fails with an IoError
  int fail_write_call = -1;        // the write call of this number (from 0) fails

  int reads = 0;
  int write_calls = 0;              // write_node and write_nodes calls, failed ones included
  std::vector<size_t> batch_sizes;  // one per successful write_nodes
  std::vector<Bytes> written;       // node hashes in the order they were written

 private:
  static EngineError injected_write_failure() {
    return EngineError::io(IoError::other("injected write failure"));
  }
  void put(ByteView hash, Bytes bytes) {
    written.emplace_back(hash.begin(), hash.end());
    plant(hash, std::move(bytes));
  }
};

}  // namespace fenndb::engine
