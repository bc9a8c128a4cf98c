// The name a local version is kept under when the server's version takes
// its place: "report.txt" -> "report (conflict 2026-12-15 174512).txt", a
// number after the time from the second attempt on. A leading dot is part of
// the name, not an extension.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace fenndb::sync {

std::string conflict_name(const std::string& name, int attempt);

}  // namespace fenndb::sync
