// Directory B-tree nodes. A node that decodes must encode, and that encoding
// must decode to the same node.
#include <cstdlib>

#include "engine/btree_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb::engine;
  auto node = decode_btree_node(fenndb::ByteView(data, size), 32, 0);
  if (!node.ok()) return 0;
  auto bytes = encode_btree_node(*node, 32);
  if (!bytes.ok()) std::abort();
  auto again = decode_btree_node(*bytes, 32, 0);
  if (!again.ok() || !(*again == *node)) std::abort();
  return 0;
}
