/*
 * Checks the key chain and the mail pass against ciphertexts made with the openssl command. The
 * fixture seals keys and metadata, and run() performs the sequence a receiver needs: collect the
 * accounts, look up their links in a shared transaction, then decrypt. The first test takes single
 * steps, including their exceptions; the second sends one mixed reply through the whole pass and
 * compares the visits, the rewritten data and the log.
 */
#include "TDEngine/peers/parcelyn_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "comm/crypto.hpp"
#include "json/base64.hpp"
#include "json/decode_json.hpp"
#include "json/whole_value.hpp"

namespace Logic::parcelyn_keys_test {

using peer_monitor_fixture::command_output;

// Hex digits, as openssl expects them: 32 make the 16 zero bytes of the IV.
const std::string zero_iv(32, '0');
const std::string meta_key_hex = "00112233445566778899aabbccddeeff";

// The test's own cipher: openssl over a file, so every ciphertext here comes from a tool that
// does not share our code.
class ParcelynKeysTest : public peer_monitor_fixture::PeerMonitorTest {
 protected:
  // Returns base64 on one line (-w0), the form a JSON reply can carry. openssl pads by default, so
  // a 16-byte key becomes 32 bytes of ciphertext.
  std::string encrypt(const std::string& key_hex, const std::string& plain) {
    const std::string in = path("plain.bin");
    std::ofstream(in, std::ios::binary) << plain;
    return command_output("openssl enc -aes-128-cbc -K " + key_hex + " -iv " + zero_iv + " -in " +
                          in + " | base64 -w0");
  }
  // With -r openssl prints the digest first, hence the cut to 32 characters. The text stands
  // between single quotes in a shell command, so it must not contain one.
  static std::string md5_hex(const std::string& text) {
    return command_output("printf '%s' '" + text + "' | openssl dgst -md5 -r").substr(0, 32);
  }
  // Takes two digits per byte, "0011" giving the bytes 0 and 17; a single digit left at the end is
  // dropped.
  static std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  std::string meta_link(const std::string& link_id, const std::string& key_bytes) {
    return encrypt(md5_hex(link_id), key_bytes);
  }
  std::string meta(const std::string& plain) { return encrypt(meta_key_hex, plain); }

  // file visits as "<mail id> <file index> <meta>"
  std::vector<std::string> run(json::array_type& data, const std::set<json::value>& stored = {}) {
    std::vector<std::string> visits;
    std::map<std::string, std::string> links;
    {
      // link_ids needs the user database at a SHARED level; decrypt_mails works on the map alone,
      // so the transaction can end before it.
      dba::shared_transaction t(db_);
      links = parcelyn::link_ids(db_, parcelyn::sender_accounts(data, stored));
    }
    parcelyn::decrypt_mails(data, stored, links,
                            [&](json::value& file, const json::object_type& meta) {
                              std::ostringstream os;
                              os << file.member_or_null("name") << " " << json::value(meta);
                              visits.push_back(os.str());
                              // Rewrites the entry so that the test can see the visitor's changes
                              // stored back into `data`.
                              if (meta.count("hash")) file = json::value(meta);
                            });
    return visits;
  }
};

TEST_F(ParcelynKeysTest, KeyChainMatchesOpenssl) {
  EXPECT_EQ(comm::hex_encode(parcelyn::md5_binary("link-1").data(), 16), md5_hex("link-1"));
  const std::string key = unhex(meta_key_hex);
  const json::value text(meta_link("link-1", key));
  const json::value bytes(json::detail::base64_decode(text.get_string().view()));
  for (const json::value& form : {text, bytes}) {
    const stdx::binary got = parcelyn::decrypt_meta_link("link-1", form);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), key);
  }
  const stdx::binary k{std::string(key)};
  const json::object_type m =
      parcelyn::decrypt_meta(k, json::value(meta(R"({"hash":"h","size":3})")));
  EXPECT_EQ(json::value(m)["size"].get_integer(), 3);
  // This one decrypts and decodes well; the array in place of an object is what throws.
  EXPECT_THROW(parcelyn::decrypt_meta(k, json::value(meta("[1,2]"))), json::bad_get);
  // Sealed under a different key, so the cipher itself refuses.
  EXPECT_THROW(parcelyn::decrypt_meta(k, json::value(encrypt(md5_hex("x"), "{}"))),
               std::runtime_error);
}

// One reply holding every kind of mail the mail pass tells apart.
TEST_F(ParcelynKeysTest, MailPassDecryptsWhatItCanAndSkipsTheRest) {
  put({.id = 1, .state = 0, .account = "acc-a", .link = "link-a"});
  put({.id = 2, .state = 0, .account = "acc-b", .link = "link-b"});
  const std::string key = unhex(meta_key_hex);
  const std::string link_a = meta_link("link-a", key);
  const stdx::binary amf3 = json::encode_amf3(json::decode_json(R"({"hash":"amf","size":5})"));
  const std::string amf3_meta =
      meta(std::string(reinterpret_cast<const char*>(amf3.data()), amf3.size()));
  const std::string secret = R"({"hash":"json","size":4,"name":"Secret caption"})";
  // Ids 1 and "2" have good keys, though the last file of id 1 holds an array as its meta. Id 3
  // has an unknown sender, id 4 seals 32 bytes in place of a 16-byte key, and id 5 names acc-a but
  // is sealed for link-b. Id 6 has a number as its account, so it gets no key yet is still
  // visited. Id 7 is passed as stored; the last two elements have a null id or are no object.
  json::value reply = json::decode_json(
      R"([{"id": 1, "header": {"from_account": "acc-a", "meta_link": ")" + link_a +
      R"("}, "files": [{"name": "f-json", "meta": ")" + meta(secret) +
      R"("}, {"name": "f-amf3", "meta": ")" + amf3_meta +
      R"("}, {"name": "f-plain", "hash": "sent"}, {"name": "f-array", "meta": ")" + meta("[1]") +
      R"("}]},
         {"id": "2", "header": {"from_account": "acc-b", "meta_link": "<bin>"},
          "files": [{"name": "b-bin", "meta": ")" +
      meta(R"({"hash":"b","size":1})") + R"("}]},
         {"id": 3, "header": {"from_account": "acc-unknown", "meta_link": ")" +
      link_a +
      R"("}, "files": [{"name": "never"}]},
         {"id": 4, "header": {"from_account": "acc-a", "meta_link": ")" +
      meta_link("link-a", key + key) + R"("}, "files": [{"name": "never"}]},
         {"id": 5, "header": {"from_account": "acc-a", "meta_link": ")" +
      meta_link("link-b", key) + R"("}, "files": [{"name": "never"}]},
         {"id": 6, "header": {"from_account": 7}, "files": [{"name": "no-key", "meta": "AAAA"}]},
         {"id": 7, "header": {"from_account": "acc-a", "meta_link": ")" +
      link_a +
      R"("}, "files": [{"name": "stored"}]},
         {"id": null, "files": [{"name": "null-id"}]}, 17])");
  // The same key bytes as a binary value instead of base64 text.
  json::array_type data = reply.get_array();
  json::value second = data[1];
  second["header"]["meta_link"] =
      json::value(json::detail::base64_decode(meta_link("link-b", key)));
  data.set(1, second);
  const json::array_type before = data;

  const std::vector<std::string> visits = run(data, {json::value(7)});
  // Visits follow the order of the mails and of the files in each; a file without readable
  // metadata shows {}.
  EXPECT_EQ(visits, (std::vector<std::string>{
                        R"("f-json" {"hash":"json","name":"Secret caption","size":4})",
                        R"("f-amf3" {"hash":"amf","size":5})", R"("f-plain" {})", R"("f-array" {})",
                        R"("b-bin" {"hash":"b","size":1})", R"("no-key" {})"}));
  // Metas with a hash replace their file entries; skipped mails stay as they came.
  const json::array_type& first_files = data[0]["files"].get_array();
  EXPECT_EQ(first_files[0]["name"].get_string().view(), "Secret caption");
  EXPECT_EQ(first_files[2]["hash"].get_string().view(), "sent");
  // Indexes, not ids: 2 to 4 are the mails whose key cannot be had, 6 to 8 those that are not new.
  // Index 5 is left out because its mail was visited.
  for (std::size_t i : {2, 3, 4, 6, 7, 8}) EXPECT_EQ(data[i], before[i]) << i;

  const std::string log = take_log();
  EXPECT_NE(log.find("parcelyn: from account acc-a"), std::string::npos);
  // sender_account gives an empty string for the number, so the pass does not reach that log line
  // for it.
  EXPECT_EQ(log.find("from account 7"), std::string::npos);
  EXPECT_NE(log.find("parcelyn: decryption key (link) for account not available"),
            std::string::npos);
  EXPECT_NE(log.find("parcelyn: failed to decrypt meta_link"), std::string::npos);
  EXPECT_NE(log.find("parcelyn: exception while decrypting meta_link: "), std::string::npos);
  EXPECT_NE(log.find("parcelyn: exception while decrypting meta: "), std::string::npos);
  EXPECT_NE(log.find(R"(parcelyn: meta {"hash":"json","size":4})"), std::string::npos) << log;
  // Only hash and size of a meta are logged, never a key.
  EXPECT_EQ(log.find("Secret"), std::string::npos);
  // Looked for in hex form: here the mail's meta key, below the MD5 of the link id.
  EXPECT_EQ(log.find(meta_key_hex), std::string::npos);
  EXPECT_EQ(log.find(md5_hex("link-a")), std::string::npos);
}

}  // namespace Logic::parcelyn_keys_test
