// Small routines of the registration session that carry decisions of their own: the link hash
// of a stored peer and the removal of queued outbox files.
//
// Thread-safety: the caller's table objects and transaction; nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TDEngine/data/user_tables.hpp"
#include "json/value.hpp"

namespace Data::User {
class Config;
}

namespace Logic {

// The link hash of the peer on `peers`' current row.  dba::logic_error "attempt to get NULL
// value" when its link_id or account_id is NULL (link_id is read first).
std::string peer_link_hash(const std::string& own_account_id, const Data::User::Peers& peers);

// Deletes every outbox row that names the file of `outbox`'s current row (IS NULL for a NULL
// name).  Requires the thread's UNIQUE level.  Returns the rows deleted.
int remove_outbox_row(Data::User::RegOutbox& outbox);
// Deletes every outbox row named `file_name`.  Requires the thread's UNIQUE level.
int remove_outbox_file(Data::User::RegOutbox& outbox, const std::string& file_name);

// Sets on `edit` the columns of a removed peer's row: account, link, name, profile serial,
// e-mail and invitation NULL, the state REMOVED.  The link hash and the serial are the caller's.
void set_removed_columns(Data::User::Peers& edit);

// Adopting the newer state of a link (the peer network and the registration server keep the
// same rule).  Sets on `edit` what a peer row takes from `state`: ACTIVE (RECOVER unless
// `linked`, i.e. account_id and link_id set; e-mail and message cleared), IGNORED, or REMOVED (the
// link's columns cleared, `hash` kept).  False, and nothing set, for any other state.
bool adopt_link_state(Data::User::Peers& edit, std::int64_t state, bool linked,
                      const std::string& hash);
// The state of a new row for a link that only the other side knows: RECOVER for ACTIVE, IGNORED,
// REMOVED when `version` exceeds every serial of the table (`highest`); none otherwise.
std::optional<std::int32_t> placeholder_state(std::int64_t state, std::int64_t version,
                                              std::int64_t highest);

// Shows `email` in the user's remote profile: unless "remote/display_email" already equals it
// (same kind and content), stores it there and raises "remote/display_sn" by one (from 0 when
// it is not an integer).  Requires the thread's UNIQUE level.  True when it changed.
bool store_display_email(Data::User::Config& config, const json::value& email);

}  // namespace Logic
