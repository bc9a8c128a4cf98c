// What the engine gives back when it rests: the key index's page images.
// Every page is in memory once a large pass has used it (and the images of
// pages it rewrote twice over, old and new, while older views lived); at
// rest they are read again from the file on demand instead.
#include "engine/storage_engine.h"

namespace fenndb::engine {

bool StorageEngine::drop_key_index_pages() {
  if (latch_.reason()) return false;
  auto lock = kv_mu_.lock();
  if (!lock.ok()) return false;
  if (transaction_depth_ > 0 || staged_growth_ || deferred_growth_ || requested_expansion_) return false;
  return kv_->drop_page_images();
}

}  // namespace fenndb::engine
