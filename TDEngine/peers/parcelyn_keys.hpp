// The key chain of mailed photos: a contact's link id gives the account-link key (MD5 of its
// text), which decrypts a mail's meta key ("meta_link"), which decrypts each file's metadata
// ("meta").  Both steps use the fragment cipher with a zero IV; the senders encrypt that way, so
// the format cannot change here.  Key bytes are never logged.
//
// Thread-safety: free functions on their arguments; any thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "dba/db_sqlite.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic::parcelyn {

// The 16-byte MD5 digest of the text's bytes.
stdx::binary md5_binary(const std::string& text);
// The fragment cipher's plaintext of `bytes` under the 16-byte `key` and a zero IV (can be
// shorter than the input).  std::runtime_error when the cipher refuses (wrong key, damaged data).
stdx::binary decrypt_fragment(const stdx::binary& key, const stdx::binary& bytes);
// The other way, as a sender encrypts: `plain` under `key` and a zero IV.
stdx::binary encrypt_fragment(const stdx::binary& key, const stdx::binary& plain);

// The mail's "header" (an empty object when it is not one) and its sender account ("" when
// "from_account" is not a string).
json::object_type mail_header(const json::value& mail);
std::string sender_account(const json::value& mail);

// Whether the element of an "emailsAvailable" reply is a new mail: its "id" is present, not
// null and not among `stored`.
bool is_new_mail(const json::value& mail, const std::set<json::value>& stored);

// The non-empty sender accounts of the new mails of `data`.
std::set<std::string> sender_accounts(const json::array_type& data,
                                      const std::set<json::value>& stored);
// account id -> link id of the peers rows of `accounts`, in one query (the caller holds the
// user database at a SHARED level at least).
std::map<std::string, std::string> link_ids(const dba::db_sqlite& users,
                                            const std::set<std::string>& accounts);

// A mail's "meta_link" (binary, or base64 text) decrypted under MD5(link id): its meta key when
// 16 bytes long.  The cipher's and base64's errors pass through.
stdx::binary decrypt_meta_link(const std::string& link_id, const json::value& meta_link);
// A file's decrypted metadata: "meta" (binary or base64 text) decrypted under `key` and decoded
// (JSON text or AMF3).  json::bad_get when it is not an object; the cipher's and decoders'
// errors pass through.
json::object_type decrypt_meta(const stdx::binary& key, const json::value& meta);

// Gets each file entry F of a new mail with its decrypted metadata M (empty when the mail has no
// meta key, F no usable "meta" or its decryption failed); may rewrite F in place.
using file_visitor = std::function<void(json::value& file, const json::object_type& meta)>;

// The mail pass over the new mails of `data`, in order, with the logging of the receiver: a
// mail whose key cannot be had (no link id for its sender, a bad "meta_link") is left as it
// came and none of its files is visited; the others get their "files" array (as rewritten by
// `visit`) written back into `data`.
void decrypt_mails(json::array_type& data, const std::set<json::value>& stored,
                   const std::map<std::string, std::string>& links, const file_visitor& visit);

}  // namespace Logic::parcelyn
