/*
 * Computes peer link hashes and edits peer, outbox and profile rows through table objects that the
 * caller owns. Nothing here opens or commits a transaction, so several of these edits can share
 * the caller's. Two functions split the rule for a link's newer state: adopt_link_state prepares a
 * row that already exists, using set_removed_columns for a removal, while placeholder_state picks
 * the state of a row still to be created.
 */
#include "TDEngine/peers/reg_support.hpp"

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "dba/expression.hpp"

namespace Logic {

std::string peer_link_hash(const std::string& own_account_id, const Data::User::Peers& peers) {
  const std::string link_id = peers.link_id.get();
  const std::string account_id = peers.account_id.get();
  return Data::User::Peers::link_hash_of(link_id, account_id, own_account_id);
}

int remove_outbox_row(Data::User::RegOutbox& outbox) {
  // In SQL an equality test against NULL matches no row, and get() throws on a NULL column, so a
  // NULL name needs its own condition.
  if (outbox.file_name.is_null()) return outbox.deleteWhere(dba::is_null(outbox.file_name));
  return outbox.deleteWhere(outbox.file_name == outbox.file_name.get());
}

int remove_outbox_file(Data::User::RegOutbox& outbox, const std::string& file_name) {
  return outbox.deleteWhere(outbox.file_name == file_name);
}

void set_removed_columns(Data::User::Peers& edit) {
  edit.account_id.set_null();
  edit.link_id.set_null();
  edit.peer_name.set_null();
  edit.profile_sn.set_null();
  edit.peer_email.set_null();
  edit.invite_message.set_null();
  edit.invite_images.set_null();
  edit.peer_state.set(peer_rows::state_of(peer_rows::REMOVED));
}

bool adopt_link_state(Data::User::Peers& edit, std::int64_t state, bool linked,
                      const std::string& hash) {
  if (state == peer_rows::ACTIVE) {
    edit.peer_state.set(peer_rows::state_of(linked ? peer_rows::ACTIVE : peer_rows::RECOVER));
    edit.peer_email.set_null();
    edit.invite_message.set_null();
  } else if (state == peer_rows::IGNORED) {
    edit.peer_state.set(peer_rows::state_of(peer_rows::IGNORED));
  } else if (state == peer_rows::REMOVED) {
    set_removed_columns(edit);
    edit.link_hash.set(hash);  // the tombstone keeps its hash as the link columns go
  } else {
    return false;
  }
  return true;
}

std::optional<std::int32_t> placeholder_state(std::int64_t state, std::int64_t version,
                                              std::int64_t highest) {
  if (state == peer_rows::ACTIVE) return peer_rows::RECOVER;
  if (state == peer_rows::IGNORED) return peer_rows::IGNORED;
  // With highest at 7, a removal at version 8 yields a REMOVED row, while one at version 7 yields
  // none.
  if (state == peer_rows::REMOVED && version > highest) return peer_rows::REMOVED;
  return std::nullopt;
}

bool store_display_email(Data::User::Config& config, const json::value& email) {
  if (config.get("remote/display_email") == email) return false;
  config.set("remote/display_email", email);
  const json::value sn = config.get("remote/display_sn");
  // A stored serial of 4 becomes 5, and a missing one becomes 1.
  config.set("remote/display_sn",
             json::value(std::int64_t{sn.is_integer() ? sn.get_integer() : 0} + 1));
  return true;
}

}  // namespace Logic
