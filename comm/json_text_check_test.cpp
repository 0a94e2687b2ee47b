#include "comm/json_text_check.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace comm {
namespace {

// Every split of a text into two chunks gives the same answer as the whole text.
struct outcome {
  bool failed = false;
  bool complete = false;
  std::size_t used = 0;
};
outcome check_split(const std::string& text, std::size_t split) {
  json_text_check check;
  outcome o;
  try {
    o.used = check.feed(text.data(), text.data() + split);
    if (!check.complete()) o.used += check.feed(text.data() + split, text.data() + text.size());
  } catch (const std::logic_error&) {
    o.failed = true;
  }
  o.complete = check.complete();
  return o;
}

TEST(JsonTextCheck, FailsTheFirstByteNoTextCouldHold) {
  const struct {
    std::string text;
    bool failed;
    bool complete;
    std::size_t used;  // when complete
  } cases[] = {
      {R"({"type":1,"id":2,"method":"m","args":{"a":[1,true,null,"x\"}"]}})", false, true, 64},
      {"{}\n{}", false, true, 2},
      {" [ ] ", false, true, 4},
      {R"({"a":"b\\"})", false, true, 11},
      {"{\"type\":1,\n", false, false, 0},  // unfinished: waits
      {"{\"type\":1,,\n", true, false, 0},
      {"{\"type\":1,}", true, false, 0},
      {"{\"type\" 1}", true, false, 0},
      {"{\"a\":1 \"b\":2}", true, false, 0},
      {"{1:2}", true, false, 0},
      {"[1,,2]", true, false, 0},
      {"[1:2]", true, false, 0},
      {"{\"a\":1]", true, false, 0},
      {"}", true, false, 0},
      {"{\"a\"::1}", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      const outcome o = check_split(c.text, split);
      EXPECT_EQ(o.failed, c.failed) << split;
      EXPECT_EQ(o.complete, c.complete) << split;
      if (c.complete) {
        EXPECT_EQ(o.used, c.used) << split;
      }
    }
  }
}

}  // namespace
}  // namespace comm
