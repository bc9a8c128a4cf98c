// Where the update service is: FENNDB_UPDATE_ENDPOINT when it is set to
// non-empty UTF-8 text (every trailing "/" removed), else the build's
// default origin (build_settings.h). Read afresh on every call, so each
// check and each apply sees the variable as it is then.
//
//   update_check_url()      {origin}/api/version
//   update_download_base()  {origin}/downloads/
//
// Plain http is allowed: what is downloaded is proven by the manifest's
// signature and digest, not by the address.
//
// Thread safety: reads the environment; call while nobody changes it.
#pragma once

#include <string>
#include <string_view>

namespace fenndb::update {

inline constexpr const char* kUpdateEndpointEnv = "FENNDB_UPDATE_ENDPOINT";

std::string update_origin();
std::string update_check_url();
std::string update_download_base();
// "{os}-{arch}" of this build, the key of the manifest's platform table.
std::string_view platform_key();

}  // namespace fenndb::update
