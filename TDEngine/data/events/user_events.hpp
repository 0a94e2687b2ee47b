// The user database's events: posted on the engine's event pool, heard by whoever subscribes
// (the registration session posts them; the peer and proxy managers follow them).
#pragma once

#include "stdext/binary.hpp"

namespace Data::User {

// Posted on the engine's event pool once a new client certificate is committed; `der` holds its
// DER bytes.
struct NewCertificate {
  stdx::binary der;
};

}  // namespace Data::User
