/*
 * Checks which names may be written into SQL text unquoted, with a table of accepted and refused
 * names run through both the predicate and the throwing check, then a few schema-qualified ones.
 */
#include "dba/identifier.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dba/logic_error.hpp"

namespace dba {
namespace {

TEST(identifier_test, NamesWrittenIntoSqlAsTheyAre) {
  const struct {
    // A std::string rather than a char pointer, so the case with an embedded NUL keeps all three
    // characters.
    std::string name;
    bool valid;
  } cases[] = {
      {"images", true},
      {"_df", true},
      {"A_z09", true},
      {"x", true},
      {"", false},
      {"9lives", false},
      {"a-b", false},
      {"a b", false},
      {"a.b", false},
      {"a$", false},
      {"t'x", false},
      {"caf\xc3\xa9", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a;DROP", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_identifier(c.name), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_THROW(check_identifier(c.name), logic_error) << c.name;
    }
  }
  EXPECT_NO_THROW(check_qualified_name("temp.more"));
  EXPECT_THROW(check_qualified_name("temp.mo re"), logic_error);
  EXPECT_THROW(check_qualified_name(".more"), logic_error);
}

}  // namespace
}  // namespace dba
