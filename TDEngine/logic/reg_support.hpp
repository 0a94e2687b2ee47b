// Small routines of the registration session that carry decisions of their own: the link hash
// of a stored peer and the removal of queued outbox files.
//
// Thread-safety: the caller's table objects and transaction; nothing shared.
#pragma once

#include <string>

#include "TDEngine/data/user_tables.hpp"

namespace Logic {

// The link hash of the peer on `peers`' current row.  dba::logic_error "attempt to get NULL
// value" when its link_id or account_id is NULL (link_id is read first).
std::string peer_link_hash(const std::string& own_account_id, const Data::User::Peers& peers);

// Deletes every outbox row that names the file of `outbox`'s current row (IS NULL for a NULL
// name).  Requires the thread's UNIQUE level.  Returns the rows deleted.
int remove_outbox_row(Data::User::RegOutbox& outbox);
// Deletes every outbox row named `file_name`.  Requires the thread's UNIQUE level.
int remove_outbox_file(Data::User::RegOutbox& outbox, const std::string& file_name);

}  // namespace Logic
