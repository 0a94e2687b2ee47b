// Fuzz target of the registration server's replies, each handed to the handler of its call as
// the connection's RPC layer hands it (which also catches what a handler throws): the issuer
// certificate, the client certificate (checked against the engine's key, its validity against
// the server's date, its names against the stored user name), the registration and the link
// list (reconciled with the peer table).  A bad reply is logged and changes nothing it should
// not; nothing else may happen.
//
// Input: byte 0 chooses the handler (0 issuer certificate, 1 client certificate, 2
// registration, 3 link list); the rest is the reply as a JSON text (binaries as base64 texts).
// The engine's key is fixed (the key of the seeds' client certificates), as are the user name,
// the account and the server's date.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/registration/user_db_fuzzing.hpp"
#include "comm/rpc_stream_fuzzing.hpp"
#include "dba/expression.hpp"
#include "json/decode_json.hpp"

namespace {

// The engine's RSA key (DER RSAPrivateKey, base64), for which the seeds' certificates are made.
constexpr const char* k_engine_key =
    "MIICWwIBAAKBgQCmwD1mQoCPm2DRlPFsPZoEtW3TboMxvKdZv3RW5RmM+vj/OQ3mMHg2HQPlnrC2kgM/OFFx3+gMBZpb"
    "oIJsVsoxZkiE2V+zz0ORZEsZuLgK9htK/BhVAItDEFyQYX1/y+asmXIIVM0jn5KxkP/8nU/herKaxasU3nPmpBXD8Hjv"
    "LwIDAQABAoGAH5FvTkeyvP0mZCb1WY+D8/ZA93EJh0X2zKfRJ44xux3cO70aY4SzjVMK5NKZE8cqtDI+QPepn3UEFuqZ"
    "Jld76XX8dYFQyAwFBgtLmxqf7ytb9w2TDaTSaU5ui5DJRRSHCx0tUN+LuwfDdnZh6fVrpczd44UdRMh2Ah+kboJQtnkC"
    "QQDSe7Y6vAmUOUKbMYb2VyvcKhtyn5zaZNUNQ7Ua6NU63I+j2fgL8WpDgxvh05kv/8XAGlmltk6uYgzNMmAmfKolAkEA"
    "ys+FRa6s/+c1di5XzflBFXY+Imer6noTSi6/ro5wDdldECk9bv9IyymEMLPsQvXfl5tSIHSprYaamtqYx/VxwwJAYJWm"
    "LFOG7b5Mwxw5+yZLGQ81Yya8+jZU0W5lV4DJ/+WgACcQPKK+CVbLX5gSbkUnABzXUERU3I5fo3VfS6nfBQJAbRNFGyAB"
    "3TPNdf0grh+DGHbanghh1p7HJxuTbd8fduNTgPCdIMhdrx5qAQOTasPv+ArKFbiI1VHSbrxodQqVnwJAQ2vcYsxHJn77"
    "7SBs99Li4PO7hnopHpVXt9I+SZsiiPXBfl28NUn7cXtvZOFBsQyPJuZv3PIbttHVtmjoafH0JA==";

void setup() {
  static const bool done = [] {
    comm::fuzzing::pool();
    Logic::fuzzing::install_user_db();
    return true;
  }();
  (void)done;
  // Each input starts from the same configuration and an empty peer table: what one reply
  // stored, the next may not see.
  Logic::fuzzing::set_user_config({{Logic::config_keys::k_rsakey, json::value(k_engine_key)},
                                   {Logic::config_keys::k_username, json::value("fuzzuser")},
                                   {Logic::config_keys::k_certificate, json::value()},
                                   {Logic::config_keys::k_issuer_certificate, json::value()},
                                   {"reg/user/AccountId", json::value("account-1")}});
  const auto db = Data::UserDB::get();
  dba::unique_transaction transaction(*db);
  Data::User::Peers peers(*db);
  peers.deleteWhere(dba::is_not_null(peers.peerid));
  transaction.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  json::value reply;
  try {
    reply = json::decode_json(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  setup();
  const auto connection = Logic::RegConnection::create(
      std::make_shared<Logic::RegConnectionStatus>(), false, std::make_shared<Logic::RegTiming>(),
      std::make_shared<boost::asio::io_context>());
  connection->set_server_date(json::value("20261220T120000"));
  const unsigned handler = data[0] % 4;
  // On the strand of a protocol, as replies are handled; the calls a handler sends go nowhere.
  comm::fuzzing::feed_stream(comm::protocol::JSON, connection, "", 0, {}, [&] {
    try {
      switch (handler) {
        case 0:
          Logic::RegConnection::issuer_certificate_reply(reply);
          break;
        case 1:
          connection->certificate_reply(reply);
          break;
        case 2:
          connection->registration_reply(reply, nullptr);
          break;
        default:
          connection->link_get_reply(reply);
          break;
      }
    } catch (const std::exception&) {
      // "exception in reply handler", as the RPC layer logs it.
    }
  });
  return 0;
}
