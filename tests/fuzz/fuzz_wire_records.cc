// libFuzzer target for the readers of the server wire records, the state
// documents and the activity record. Beyond "never crashes", whatever reads
// must write and read back to the same record.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFENNDB_FUZZ=ON -DFENNDB_BUILD_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_wire_records && build/fuzz/tests/fuzz/fuzz_wire_records
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "records/activity_records.h"
#include "records/json_form.h"
#include "records/server_records.h"
#include "records/state_records.h"

namespace {

using namespace fenndb::records;

template <class T, class Reader>
void round_trip(Reader read, std::string_view text) {
  auto r = read(text);
  if (!r) return;
  auto back = read(to_json(*r));
  fuzz_check(back.ok() && *back == *r);
  auto pretty = read(to_json(*r, JsonStyle::kPretty));
  fuzz_check(pretty.ok() && *pretty == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus covers them all.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      round_trip<RemoteSyncDiffResponse>(sync_diff_response_from_json, text);
      break;
    case 1:
      round_trip<DirectoryListingResponse>(directory_listing_from_json, text);
      break;
    case 2:
      round_trip<RemoteEvent>(remote_event_from_json, text);
      break;
    case 3:
      round_trip<SyncEvent>(sync_event_from_json, text);
      break;
    case 4:
      round_trip<FileMetaBucket>(file_meta_bucket_from_json, text);
      if (auto b = file_meta_bucket_from_json(text)) {
        auto back = file_meta_bucket_from_json(write_json_value(file_meta_bucket_to_value(*b)));
        fuzz_check(back.ok() && *back == *b);
      }
      break;
    case 5:
      round_trip<BlobCheckResponse>(blob_check_response_from_json, text);
      round_trip<ChunksResponse>(chunks_response_from_json, text);
      round_trip<ClientIdentity>(client_identity_from_json, text);
      break;
  }
  return 0;
}
