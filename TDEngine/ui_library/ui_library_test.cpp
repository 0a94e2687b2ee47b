/*
 * Checks how the library's state is read and set, and what listing and opening do once the library
 * is closed. The fixture installs two hooks that append a word to a shared list, so a test can
 * compare which changes were announced and in what order. Flags are checked both in the returned
 * state and in the rows stored for the account.
 */
#include "TDEngine/ui_library/ui_library.hpp"

#include <gtest/gtest.h>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/library_status.hpp"
#include "comm/exception.hpp"

namespace Logic {
namespace ui_library_test {
namespace {

using testing::parse;
using testing::text;

class LibraryMethods : public testing::ui_library_test {
 protected:
  // Both hooks capture this fixture, so they must not outlive it; TearDown replaces them with
  // empty functions.
  void SetUp() override {
    ui_library_test::SetUp();
    set_library_status_hook([this] { heard_.push_back("status"); });
    UI_Library::set_backup_config_changed([this] { heard_.push_back("backup"); });
    local_ = std::make_shared<testing::test_local_ui>(true);
  }
  void TearDown() override {
    // Cleared before the base class tears down, so nothing that happens there is recorded.
    set_library_status_hook({});
    UI_Library::set_backup_config_changed({});
    ui_library_test::TearDown();
  }
  json::value set(const std::string& args) {
    return UI_Library::librarySetState(*local_, parse(args));
  }
  std::string account_rows() {
    std::string out;
    // sqlite3_exec takes a C function pointer, so the lambda cannot capture and the string travels
    // through the void pointer. Returning 0 lets the query go on to the next row.
    const auto collect = [](void* target, int, char** values, char**) {
      *static_cast<std::string*>(target) += std::string(values[0]) + "=" + values[1] + " ";
      return 0;
    };
    sqlite3_exec(library_->write_db()->get(),
                 "SELECT name, val FROM config_vars WHERE name LIKE 'account/%' ORDER BY name;",
                 collect, &out, nullptr);
    // Each row ends in a space, the last included, hence the trailing space in the expected texts.
    return out;
  }

  std::vector<std::string> heard_;
  std::shared_ptr<LocalUI> local_;
};

TEST_F(LibraryMethods, WithoutAnAccountFlagsAreFalseAndNothingIsStored) {
  const json::value first = set(R"({"sharing_enable": true, "backup_enable": true})");
  EXPECT_EQ(first["sharing_enable"], json::value(false));
  EXPECT_EQ(first["backup_enable"], json::value(false));
  const std::string guid = first["guid"].get_string().str();
  // 24 base64 characters without padding stand for 18 bytes.
  EXPECT_EQ(guid.size(), 24u);
  EXPECT_EQ(
      guid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
      std::string::npos);
  // The guid made by the first call must be kept, not made anew. The following calls show that an
  // absent key leaves the description alone, while an explicit null clears it.
  EXPECT_EQ(set(R"({"description": "mine"})")["guid"].get_string().str(), guid);
  EXPECT_EQ(set("{}")["description"], json::value("mine"));
  EXPECT_EQ(set(R"({"description": null})")["description"], json::value());
  EXPECT_EQ(text(UI_Library::libraryGetState(*local_, parse("{}"))),
            text(set("{}")));  // reads what the set wrote, writes nothing more
  EXPECT_EQ(account_rows(), "");
  EXPECT_TRUE(heard_.empty());
}

TEST_F(LibraryMethods, AccountFlagsAreStoredUnderTheAccountsKeyAndAnnouncedOncePerChange) {
  // The value is stored as JSON, hence the inner quotes. The slash in the id turns into "$" in the
  // row names, so it cannot be mistaken for a separator there.
  exec_user(R"(INSERT INTO config_vars(name, val) VALUES ('reg/user/AccountId', '"Ab/C"');)");
  // The cases build on each other: the second repeats the first and announces nothing, the third
  // changes one flag and announces that one, and null counts as no change.
  const struct {
    const char* args;
    const char* flags;  // sharing, backup after the call
    std::vector<std::string> heard;
  } cases[] = {
      {R"({"sharing_enable": true, "backup_enable": true})", "true true", {"status", "backup"}},
      {R"({"sharing_enable": true, "backup_enable": true})", "true true", {}},
      {R"({"backup_enable": false})", "true false", {"backup"}},
      {R"({"sharing_enable": null})", "true false", {}},
  };
  for (const auto& c : cases) {
    heard_.clear();
    const json::value state = set(c.args);
    EXPECT_EQ(text(state["sharing_enable"]) + " " + text(state["backup_enable"]), c.flags)
        << c.args;
    EXPECT_EQ(heard_, c.heard) << c.args;
  }
  EXPECT_EQ(account_rows(), "account/Ab$C/backup/enable=false account/Ab$C/sharing/enable=true ");
  // A flag that is not a boolean fails and rolls everything back.
  EXPECT_THROW(set(R"({"sharing_enable": false, "backup_enable": 1})"), json::bad_get);
  // "sharing_enable": false was valid by itself, yet the stored row still says true.
  EXPECT_EQ(account_rows(), "account/Ab$C/backup/enable=false account/Ab$C/sharing/enable=true ");
}

TEST_F(LibraryMethods, NoOpenLibrary) {
  close();
  EXPECT_THROW(UI_Library::libraryGetState(*local_, parse("{}")), comm::handle_error);
  // Nothing recorded to open: no library, no counters.
  EXPECT_EQ(text(UI_Library::getLibraries(*local_, parse("{}"))), "[]");
  // The one announcement belongs to closing the library; the failed read and the empty listing add
  // none.
  EXPECT_EQ(heard_, (std::vector<std::string>{"status"}));
  EXPECT_THROW(UI_Library::openLibrary(*local_, parse(R"({"BasePath": ""})")),
               std::invalid_argument);
  // A missing path fails as a wrong type, whereas an empty one is refused as an invalid argument.
  EXPECT_THROW(UI_Library::openLibrary(*local_, parse("{}")), json::bad_get);
}

}  // namespace
}  // namespace ui_library_test
}  // namespace Logic
