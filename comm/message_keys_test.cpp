/*
 * Checks the key orders through the JSON text that the objects produce, since that text is where
 * the order matters. Members are set in a scrambled order, so a pass cannot come from insertion
 * order.
 */
#include "comm/message_keys.hpp"

#include <gtest/gtest.h>

#include "json/encode_json.hpp"

namespace comm {
namespace {

std::string text(const json::value& v) {
  return json::encode_json(v);
}

TEST(MessageKeys, RanksAndOrders) {
  const struct {
    const char* key;
    int rank;
  } cases[] = {{"type", 0},    {"id", 1},   {"code", 2}, {"key", 2}, {"kind", 2},
               {"method", 2},  {"args", 3}, {"data", 3}, {"enc", 3}, {"error", 3},
               {"Content", 4}, {"", 4},     {"Type", 4}, {"ids", 4}};
  // "Type" and "ids" show that a key must match in full and in case; the streamed key names the
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(message_key_rank(c.key), c.rank) << c.key;
  EXPECT_TRUE(is_content_key("Content"));
  EXPECT_FALSE(is_content_key("content"));
}

TEST(MessageKeys, MessageObjectsWriteTheHeaderFirst) {
  json::value call = make_message_object();
  call["args"] = json::value::make_object();
  call["zz"] = json::value(0);
  call["method"] = json::value("m");
  call["aa"] = json::value(0);
  call["id"] = json::value(1);
  call["type"] = json::value(1);
  EXPECT_EQ(text(call), R"({"type":1,"id":1,"method":"m","args":{},"aa":0,"zz":0})");

  json::value reply = make_message_object();
  reply["error"] = json::value("e");
  reply["code"] = json::value(2);
  reply["id"] = json::value(3);
  reply["type"] = json::value(2);
  EXPECT_EQ(text(reply), R"({"type":2,"id":3,"code":2,"error":"e"})");

  // A copy keeps the order; so does a member added to the copy.
  json::value copy = reply;
  // "data" and "error" share rank 3, so the bytes decide and the new member lands between "code"
  // and "error".
  copy["data"] = json::value(0);
  EXPECT_EQ(text(copy), R"({"type":2,"id":3,"code":2,"data":0,"error":"e"})");
}

TEST(MessageKeys, HttpObjectsWriteTheBodyLast) {
  json::value v = make_http_object();
  v["Content"] = json::value("body");
  // Byte order alone would put "Content" before "Content-Type", being its prefix; the body rule
  // reverses that.
  v["Content-Type"] = json::value("image/jpeg");
  v["A"] = json::value(1);
  EXPECT_EQ(text(v), R"({"A":1,"Content-Type":"image/jpeg","Content":"body"})");
}

}  // namespace
}  // namespace comm
