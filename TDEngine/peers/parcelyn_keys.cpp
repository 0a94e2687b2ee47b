/*
 * Picks the new mails out of a reply and decrypts their file metadata through a chain of keys. The
 * expected order is sender_accounts, then link_ids for those accounts, then decrypt_mails with the
 * resulting map. Both passes need the same `stored` set, or a mail could count as new without its
 * link id having been looked up. Within decrypt_mails, decrypt_meta_link yields one key per mail
 * and decrypt_meta applies it to that mail's files.
 */
#include "TDEngine/peers/parcelyn_keys.hpp"

#include "TDEngine/data/user_tables.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "json/whole_value.hpp"

namespace Logic::parcelyn {

namespace parcelyn_keys {

// The senders' format: every key of the chain is used with an IV of zero bytes.
const stdx::binary& zero_iv() {
  // Sixteen bytes, one AES block; a function-local static is built once, even when threads race to
  // the first call.
  static const stdx::binary iv(std::string(16, '\0'));
  return iv;
}

// A type test alone: a string that is not valid base64 passes here and fails later in as_binary(),
// inside the try blocks of decrypt_mails.
bool holds_bytes(const json::value& v) { return v.is_binary() || v.is_string(); }

// What may be logged of a decrypted meta: its hash and size, never the rest (names, captions).
json::value loggable(const json::object_type& meta) {
  json::value shown = json::value::make_object();
  shown["hash"] = meta.get("hash");
  shown["size"] = meta.get("size");
  return shown;
}

}  // namespace parcelyn_keys

stdx::binary md5_binary(const std::string& text) {
  return comm::md5_binary(text.data(), text.size());
}

stdx::binary decrypt_fragment(const stdx::binary& key, const stdx::binary& bytes) {
  return comm::decrypt_fragment(bytes.data(), bytes.size(), key, parcelyn_keys::zero_iv());
}

stdx::binary encrypt_fragment(const stdx::binary& key, const stdx::binary& plain) {
  return comm::encrypt_fragment(plain.data(), plain.size(), key, parcelyn_keys::zero_iv());
}

json::object_type mail_header(const json::value& mail) {
  if (!mail.is_object()) return {};
  const json::value& header = mail.member_or_null("header");
  return header.is_object() ? header.get_object() : json::object_type{};
}

std::string sender_account(const json::value& mail) {
  // Kept by value because mail_header returns a temporary that is gone after this statement.
  const json::value from = mail_header(mail).get("from_account");
  return from.is_string() ? std::string(from.get_string().view()) : std::string();
}

bool is_new_mail(const json::value& mail, const std::set<json::value>& stored) {
  if (!mail.is_object()) return false;
  const json::value& id = mail.member_or_null("id");
  return !id.is_null() && !stored.contains(id);
}

std::set<std::string> sender_accounts(const json::array_type& data,
                                      const std::set<json::value>& stored) {
  std::set<std::string> accounts;
  for (const json::value& mail : data) {
    if (!is_new_mail(mail, stored)) continue;
    std::string account = sender_account(mail);
    if (!account.empty()) accounts.insert(std::move(account));
  }
  return accounts;
}

std::map<std::string, std::string> link_ids(const dba::db_sqlite& users,
                                            const std::set<std::string>& accounts) {
  if (accounts.empty()) return {};
  Data::User::Peers peers(users);
  std::map<std::string, std::string> links;
  // An account without a peers row gets no entry, which decrypt_mails reports as a missing link.
  return dba::select_distinct_keys(dba::in_values(peers.account_id, accounts), peers.account_id,
                                   peers.link_id, links);
}

stdx::binary decrypt_meta_link(const std::string& link_id, const json::value& meta_link) {
  return decrypt_fragment(md5_binary(link_id), meta_link.as_binary());
}

json::object_type decrypt_meta(const stdx::binary& key, const json::value& meta) {
  return json::decode(decrypt_fragment(key, meta.as_binary())).get_object();
}

void decrypt_mails(json::array_type& data, const std::set<json::value>& stored,
                   const std::map<std::string, std::string>& links, const file_visitor& visit) {
  using namespace parcelyn_keys;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (!is_new_mail(data[i], stored)) continue;
    // The pass works on a copy that is stored back at the end of the loop body, so each `continue`
    // below leaves the element in `data` untouched.
    json::value mail = data[i];
    // Stays empty when the mail names no sender or carries no usable meta_link. Such a mail is not
    // skipped: its files are visited with empty metadata.
    stdx::binary key;
    const std::string account = sender_account(mail);
    const json::value meta_link = mail_header(mail).get("meta_link");
    if (!account.empty() && holds_bytes(meta_link)) {
      TD_LOG(applog::INFO) << "parcelyn: from account " << account;
      const auto link = links.find(account);
      if (link == links.end()) {
        TD_LOG(applog::WARNING) << "parcelyn: decryption key (link) for account not available";
        continue;
      }
      try {
        key = decrypt_meta_link(link->second, meta_link);
      } catch (const std::exception& e) {
        TD_LOG(applog::WARNING) << "parcelyn: exception while decrypting meta_link: " << e.what();
        continue;
      }
      // The cipher can succeed and still yield another length; a 32-byte result, say, is refused
      // here before it serves as a key for the files.
      if (key.size() != 16) {
        TD_LOG(applog::WARNING) << "parcelyn: failed to decrypt meta_link";
        continue;
      }
      TD_LOG(applog::INFO) << "parcelyn: meta_key available";
    }
    const json::value& listed = mail.member_or_null("files");
    json::array_type files = listed.is_array() ? listed.get_array() : json::array_type{};
    for (std::size_t f = 0; f < files.size(); ++f) {
      json::value file = files[f];
      json::object_type meta;
      const json::value encrypted = file.is_object() ? file.member_or_null("meta") : json::value();
      if (!key.empty() && holds_bytes(encrypted)) {
        try {
          meta = decrypt_meta(key, encrypted);
          TD_LOG(applog::INFO) << "parcelyn: meta " << loggable(meta);
        } catch (const std::exception& e) {
          TD_LOG(applog::WARNING) << "parcelyn: exception while decrypting meta: " << e.what();
          // Also clears a meta that was already assigned when the log line threw.
          meta = {};
        }
      }
      // Outside the try block: an exception from the visitor leaves decrypt_mails, with the
      // earlier mails already stored back and this one unchanged.
      visit(file, meta);
      files.set(f, std::move(file));
    }
    // A mail whose "files" was missing or not an array gets an empty array here.
    mail["files"] = json::value(std::move(files));
    data.set(i, std::move(mail));
  }
}

}  // namespace Logic::parcelyn
