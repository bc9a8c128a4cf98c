// libFuzzer target for the local API's input readers: request bodies through
// the body refusal, query strings and the query-path encoding. Beyond "never
// crashes": a body that reads writes and reads back to the same record, and a
// path encoded for a query reads back as itself.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFENNDB_FUZZ=ON -DFENNDB_BUILD_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_api_input && build/fuzz/tests/fuzz/fuzz_api_input
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/api_requests.h"
#include "records/api_responses.h"
#include "records/json_form.h"
#include "records/request_input.h"
#include "records/utf8.h"

namespace {

using namespace fenndb::records;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void body_round_trip(std::string_view body) {
  auto r = read_request_body<T>("application/json", body);
  if (!r) {
    const uint16_t s = r.error().status;
    check(s == 400 || s == 422);
    return;
  }
  auto back = read_request_body<T>("application/json", to_json(*r));
  check(back.ok() && *back == *r);
}

void query_path_round_trip(std::string_view text) {
  const std::string path = to_utf8_lossy(text);
  auto r = read_query<PathQuery>("path=" + encode_query_path(path));
  check(r.ok() && r->path == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      body_round_trip<UpdateConnectionRequest>(text);
      break;
    case 1:
      body_round_trip<CreateSyncRelationshipRequest>(text);
      break;
    case 2:
      body_round_trip<CopyRequest>(text);
      break;
    case 3:
      (void)read_query<PagingQuery>(text);
      (void)read_query<PathQuery>(text);
      break;
    case 4:
      query_path_round_trip(text);
      break;
    case 5:
      (void)is_json_content_type(text);
      break;
  }
  return 0;
}
