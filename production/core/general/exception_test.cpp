/*
 * Raises through both macros and checks the text, the code, copying and catching by base class,
 * then checks the code table against its own rules. The line numbers passed to the macros are
 * plain arguments, unrelated to where the raises stand, so the expected texts survive edits to
 * this code. The fatal case runs as a death test because raising it aborts the process.
 */
#include "production/core/general/exception.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string raise_without_message() {
  try {
    ZVR_RAISE(ERR_KEY_NOT_FOUND, "Data_Dictionary::get", 264);
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_KEY_NOT_FOUND);
    return e.what();
  }
  return "";
}

TEST(ExceptionTest, TextWithoutMessageEndsWithLine) {
  std::string text = raise_without_message();
  EXPECT_EQ(text.rfind("error 'ERR_KEY_NOT_FOUND' (code=11) occured in function "
                       "Data_Dictionary::get() at ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("exception_test.cpp:264"), std::string::npos) << text;
  // A null message adds nothing after the line number, not even a colon.
  EXPECT_EQ(text.substr(text.size() - 4), ":264");
}

TEST(ExceptionTest, TextWithMessageAndCopy) {
  try {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "IO::File_Reader::raw_read", 77, "error reading from file");
    FAIL();
  } catch (const Exception& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("exception_test.cpp:77: error reading from file"), std::string::npos);
    // 28 characters: 5 for the line number with its colons and space, 23 for the message.
    EXPECT_EQ(text.substr(text.size() - 28), ":77: error reading from file");
    Exception copy(e);
    EXPECT_STREQ(copy.what(), e.what());
    EXPECT_EQ(copy.code(), ERR_READ_ERROR);
  }
}

TEST(ExceptionTest, CodeNameIsTheExpressionWrittenAtTheSite) {
  int m_code = ERR_IO_ERROR;
  try {
    // The macro stringizes its argument unevaluated, so the text names m_code while the number is
    // the variable's value, 5.
    ZVR_RAISE(m_code, "Worker_Pool::run", 12);
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_IO_ERROR);
    EXPECT_EQ(std::string(e.what()).rfind("error 'm_code' (code=5)", 0), 0u);
  }
}

TEST(ExceptionTest, CaughtAsStdException) {
  try {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "color_convert", 1);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("color_convert()"), std::string::npos);
  }
}

TEST(ExceptionDeathTest, FatalWritesOneLineAndEndsTheProcess) {
  EXPECT_DEATH(
      {
        try {
          ZVR_RAISE(ERR_FATAL, "Worker_Pool::run", 99);
        } catch (...) {
          // Must never run: the fatal code does not throw.
          fprintf(stderr, "caught\n");
          // EXPECT_DEATH fails on exit status 0, so a fatal raise that did throw would be noticed
          // here.
          _exit(0);
        }
      },
      "^FATAL: error 'ERR_FATAL' \\(code=9\\) occured in function Worker_Pool::run\\(\\) at "
      ".*exception_test.cpp:99\n$");  // exactly one line
}

TEST(ErrorCodeTableTest, NamesAndNumbersBelongTogether) {
  std::set<int> codes;
  std::set<std::string> names;
  const Error_Code_Entry* table = error_code_table();
  for (int i = 0; i < error_code_table_size(); ++i) {
    EXPECT_TRUE(codes.insert(table[i].code).second) << table[i].code;
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    if (i > 0) {
      EXPECT_LT(table[i - 1].code, table[i].code);
    }
    std::string name = table[i].name;
    // No listed code lies between 48 and 78, so this one limit separates the two prefixes.
    EXPECT_TRUE(name.rfind(table[i].code <= 48 ? "ERR_" : "SDK_", 0) == 0) << name;
  }
  EXPECT_EQ(error_code_table_size(), 118);
  EXPECT_STREQ(error_code_name(9), "ERR_FATAL");
  EXPECT_STREQ(error_code_name(48), "ERR_INVALID_CLASSIFIER");
  EXPECT_STREQ(error_code_name(78), "SDK_NULL_CONTEXT");
  EXPECT_STREQ(error_code_name(173), "SDK_REQUIRES_BATCH_MODE_DETECTION");
  // Values from the gaps and from just outside both ends of the table.
  for (int unlisted : {0, 1, 4, 8, 31, 44, 49, 77, 83, 97, 109, 169, 174, -1}) {
    EXPECT_EQ(error_code_name(unlisted), nullptr) << unlisted;
  }
}

}  // namespace
