// libFuzzer target for the JSON and YAML record readers. Beyond "never
// crashes", it checks that whatever reads also writes and reads back to the
// same record.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFENNDB_FUZZ=ON -DFENNDB_BUILD_TESTS=OFF
//   cmake --build build/fuzz --target records_fuzz && build/fuzz/tests/fuzz/records_fuzz
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "records/config_records.h"
#include "records/json_form.h"
#include "records/preference_records.h"
#include "records/update_records.h"
#include "records/yaml_form.h"

namespace {

using namespace fenndb::records;

template <class T>
void json_round_trip(std::string_view text) {
  auto r = from_json<T>(text);
  if (!r) return;
  auto back = from_json<T>(to_json(*r));
  fuzz_check(back.ok() && *back == *r);
  auto pretty = from_json<T>(to_json(*r, JsonStyle::kPretty));
  fuzz_check(pretty.ok() && *pretty == *r);
}

template <class T>
void yaml_round_trip(std::string_view text) {
  auto r = from_yaml<T>(text);
  if (!r) return;
  auto yaml = to_yaml(*r);
  fuzz_check(yaml.ok());
  auto back = from_yaml<T>(*yaml);
  fuzz_check(back.ok() && *back == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus covers them all.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      json_round_trip<ClientConfig>(text);
      break;
    case 1:
      json_round_trip<VersionResponse>(text);
      break;
    case 2:
      json_round_trip<UserPreferences>(text);
      break;
    case 3:
      yaml_round_trip<ClientConfig>(text);
      break;
    case 4:
      yaml_round_trip<UserPreferences>(text);
      break;
    case 5:
      if (auto v = parse_json_value(text)) {
        (void)preferences_from_json(*v);
        (void)signed_manifest_from_value(*v);
        fuzz_check(*parse_json_value(write_json_value(*v)) == *v);
      }
      break;
  }
  return 0;
}
