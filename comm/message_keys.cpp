/*
 * Gives the members of a message a fixed order, whatever order they were set in: a key's rank
 * decides first and its bytes decide between equals. The two make functions pass a comparator to
 * the object itself, so writing the object later needs no sorting step. given_member is the
 * reading side and lets callers treat an absent member and a null one alike.
 */
#include "comm/message_keys.hpp"

namespace comm {

namespace keys {
const stdx::const_string type("type"), id("id"), code("code"), key("key"), kind("kind"),
    method("method"), args("args"), data("data"), enc("enc"), error("error");
const stdx::const_string content("Content"), id_string("idString"),
    max_message_size("maxMessageSize"), max_message_type("maxMessageType"),
    protocol_version("protocolVersion"), amf3_chunk_encode("amf3_chunk_encode"),
    amf3_optimize_decode("amf3_optimize_decode"), amf3_stream_extension("amf3_stream_extension");
}  // namespace keys

int message_key_rank(std::string_view key) {
  if (key == "type") return 0;
  if (key == "id") return 1;
  if (key == "code" || key == "key" || key == "kind" || key == "method") return 2;
  if (key == "args" || key == "data" || key == "enc" || key == "error") return 3;
  return 4;
}

bool is_content_key(std::string_view key) { return key == "Content"; }

bool message_ordering_type::operator()(std::string_view a, std::string_view b) const {
  const int ra = message_key_rank(a);
  const int rb = message_key_rank(b);
  // "method" (rank 2) precedes "args" (rank 3) although 'a' < 'm'. Equal keys compare false both
  // ways, as an ordered container requires.
  return ra != rb ? ra < rb : a.compare(b) < 0;
}

bool http_ordering_type::operator()(std::string_view a, std::string_view b) const {
  const bool ca = is_content_key(a);
  const bool cb = is_content_key(b);
  // If just one key is "Content", a goes first exactly when b is that one.
  return ca != cb ? cb : a.compare(b) < 0;
}

const json::value* given_member(const json::value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const json::value& v = args[key];
  // The pointer refers into args, so it must not outlive it.
  return v.is_null() ? nullptr : &v;
}

json::value make_message_object() {
  return json::value(
      json::object_type(json::object_type::key_compare::of_views(message_ordering_type())));
}

json::value make_http_object() {
  return json::value(
      json::object_type(json::object_type::key_compare::of_views(http_ordering_type())));
}

}  // namespace comm
