/*
 * Reads its inputs from the current row of the caller's table objects and runs the deletes through
 * those same objects.
 */
#include "TDEngine/logic/reg_support.hpp"

#include "dba/expression.hpp"

namespace Logic {

std::string peer_link_hash(const std::string& own_account_id, const Data::User::Peers& peers) {
  const std::string link_id = peers.link_id.get();
  const std::string account_id = peers.account_id.get();
  return Data::User::Peers::link_hash_of(link_id, account_id, own_account_id);
}

int remove_outbox_row(Data::User::RegOutbox& outbox) {
  // In SQL a comparison with NULL is never true, so rows without a name are matched by IS NULL.
  if (outbox.file_name.is_null()) return outbox.deleteWhere(dba::is_null(outbox.file_name));
  return outbox.deleteWhere(outbox.file_name == outbox.file_name.get());
}

int remove_outbox_file(Data::User::RegOutbox& outbox, const std::string& file_name) {
  return outbox.deleteWhere(outbox.file_name == file_name);
}

}  // namespace Logic
