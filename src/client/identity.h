// The installation's identity: a random version 4 UUID and the computer's
// host name, kept in the state database at "/client/identity.json". Made on
// the first call against a database that holds no readable identity, then
// returned unchanged on every later call (even after a host name change).
//
// Thread safety: any thread. Creation is serialised per database, so
// concurrent first calls return one id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/state_db.h"
#include "records/state_records.h"

namespace fenndb::client {

inline constexpr std::string_view kIdentityKey = "/client/identity.json";

struct IdentityResult {
  records::ClientIdentity identity;
  // False when a new identity could not be stored (logged "failed to persist
  // client identity: {}"): the next call makes another, so callers must not
  // show this one as the installation's id.
  bool stored = false;
};

// Never fails. An unreadable or invalid document is replaced by a new
// identity (logged as in read_doc / "corrupt JSON at {}: {}").
IdentityResult load_or_create_identity(const StateDb& db);

// What load_or_create_identity would return now, without touching the
// engine: the identity it last read or stored, while no document write
// (client/state_db.h) has ended since. None when that is not known.
std::optional<records::ClientIdentity> cached_identity(const StateDb& db);

// A version 4 UUID from the system's CSPRNG, in the 36-character lower-case
// hyphenated form.
std::string new_uuid_v4();

}  // namespace fenndb::client
