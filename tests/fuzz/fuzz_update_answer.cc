// The update service's answer as the check reads it: the version answer,
// the signed manifest's canonical form and its verification, and the
// version texts. Any bytes give a value or an error, never a crash; a
// canonical form read back canonicalises to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "records/json_form.h"
#include "records/update_records.h"
#include "update/canonical_json.h"
#include "update/manifest_signature.h"
#include "update/update_apply.h"
#include "update/version_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)update::version_is_newer(text, records::kCurrentVersion);
  (void)update::safe_download_name(text);
  auto answer = records::version_response_from_json(text);
  if (!answer) return 0;
  (void)update::verify_signed_manifest(answer->signed_manifest, answer->key_id, answer->signature, answer->version);
  if (!answer->signed_manifest) return 0;
  auto canonical = update::canonical_json(*answer->signed_manifest);
  if (!canonical) return 0;
  auto back = records::parse_json_value(*canonical);
  fuzz_check(back.ok());
  if (auto again = update::canonical_json(*back)) fuzz_check(*again == *canonical);
  return 0;
}
