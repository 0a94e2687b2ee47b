/*
 * Calls the UI's methods by name through the test helper `call` and checks the code, error text
 * and value that come back. The tests cover the identification string kept by `version`, undo by
 * handle, the error for a library that is not open, and the notifier's status values. That string
 * and the status values belong to no single UI object, so a test sets the string before each call
 * and reads the statuses before it sets them.
 */
#include "TDEngine/ui_core/ui.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_test {
namespace {

using testing::call;
using testing::parse;
using testing::text;

// Each of the first five rows lacks one condition: a UI built with true, a string as idString, a
// local UI, an idString at all, a protocolVersion. Only the last row meets them together and
// replaces the string.
TEST(UiTest, VersionKeepsTheIdStringOfALocalLoopbackUiOnly) {
  auto parent = std::make_shared<testing::recording_parent>();
  const struct {
    std::shared_ptr<UI> ui;
    const char* args;
    bool kept;
  } cases[] = {
      {std::make_shared<testing::test_local_ui>(false), R"({"protocolVersion":1,"idString":"far"})",
       false},
      {std::make_shared<testing::test_local_ui>(true), R"({"protocolVersion":1,"idString":7})",
       false},
      {RemoteUI::create(parent), R"({"protocolVersion":1,"idString":"remote"})", false},
      {std::make_shared<testing::test_local_ui>(true), R"({"protocolVersion":1})", false},
      {std::make_shared<testing::test_local_ui>(true), R"({"idString":"no version"})", false},
      {std::make_shared<testing::test_local_ui>(true),
       R"({"protocolVersion":1,"idString":"UI 3.7"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Set again on each pass, so finding "before" afterwards proves that this call left the string
    // alone.
    set_local_ui_string("before");
    const auto r = call(*c.ui, "version", parse(c.args));
    EXPECT_EQ(local_ui_string(), c.kept ? "UI 3.7" : "before");
    // The reply depends on protocolVersion alone: the five rows that have it succeed, whether or
    // not their idString was kept.
    if (std::string(c.args).find("protocolVersion") != std::string::npos) {
      EXPECT_EQ(r.code, 0) << r.error;
      EXPECT_EQ(r.value["protocolVersion"].get_integer(), 1);
    } else {
      EXPECT_THAT(r.error, ::testing::HasSubstr("must specify protocolVersion"));
    }
  }
  // A real local conversation without a connection is not known to be on this machine.
  auto plain = LocalUI::create(nullptr);
  set_local_ui_string("before");
  call(*plain, "version", parse(R"({"protocolVersion":1,"idString":"x"})"));
  EXPECT_EQ(local_ui_string(), "before");
}

// The operation stored in the undo record. Applying the record calls it with the stored value 1,
// and the row it inserts is the trace that it ran.
void insert_arg(const dba::db_sqlite& db, const json::value& args) {
  dba::unique_transaction tr(db);
  tr.read_handle()->exec("INSERT INTO t VALUES(" + std::to_string(args.get_integer()) + ")");
  tr.commit();
}

// A count without GROUP BY yields exactly one row, even for an empty table, so a single step is
// enough.
std::int64_t rows_of(const dba::db_sqlite& db) {
  dba::shared_transaction tr(db);
  auto st = tr.read_handle()->prepare("SELECT count(*) FROM t");
  st.step();
  std::int64_t n = 0;
  st.column_int64(0, n);
  return n;
}

TEST(UiTest, UndoAppliesHandleOrElseTheCapitalisedHandle) {
  auto ui = std::make_shared<testing::test_local_ui>(true);
  const dba::db_sqlite db = dba::db_sqlite::open_memory();
  {
    dba::unique_transaction tr(db);
    tr.read_handle()->exec("CREATE TABLE t(x)");
    tr.commit();
  }
  // Makes a new record with one operation for each undo below. Registering it inserts nothing, so
  // the count after the first undo is 1 and not 2.
  const auto handle = [&] {
    Data::undo_state::record r(ui->undo_state());
    r.add_fn(db, json::value(1), &insert_arg);
    return r.to_json();
  };
  json::value args = json::value::make_object();
  // A null "handle" counts as missing, which is what lets the call fall through to "Handle".
  args["handle"] = json::value();
  args["Handle"] = handle();
  EXPECT_EQ(call(*ui, "undo", args).code, 0);
  EXPECT_EQ(rows_of(db), 1);
  json::value lower = json::value::make_object();
  lower["handle"] = handle();
  EXPECT_EQ(call(*ui, "undeletePersons", lower).code, 0);  // another name, same handler
  EXPECT_EQ(rows_of(db), 2);

  const auto broken = call(*ui, "undo", parse(R"({"handle":{"db":99,"ops":[[1,1]]}})"));
  EXPECT_EQ(broken.code, comm::logic_error::kind_value);
  EXPECT_THAT(broken.error, ::testing::HasSubstr("invalid undo record"));
  EXPECT_EQ(call(*ui, "undo").code, comm::logic_error::kind_value);  // null: bad_get
}

TEST(UiTest, LibraryDbWithoutAnOpenLibraryIsAHandleError) {
  // Written out instead of EXPECT_THROW because the message is checked as well as the type.
  try {
    UI::library_db();
    FAIL() << "no library is open";
  } catch (const comm::handle_error& e) {
    EXPECT_STREQ(e.what(), "library not open");
  }
}

TEST(UiTest, StatusMethodsReadTheNotifier) {
  auto ui = std::make_shared<testing::test_local_ui>(true);
  // These two reads must come before the first set_status: a status never set reads as 0 by name,
  // but is left out of the combined object.
  EXPECT_EQ(text(call(*ui, "GetStatus", parse(R"({"Name":"EngineStatus"})")).value), "0");
  EXPECT_EQ(text(call(*ui, "ProcessingStatus").value), "{}");
  Notifier::set_status("EngineStatus", 2);
  Notifier::set_status("ImagesInQueue", 5);
  EXPECT_EQ(text(call(*ui, "GetStatus", parse(R"({"Name":"EngineStatus"})")).value), "2");
  EXPECT_EQ(text(call(*ui, "ProcessingStatus").value), R"({"EngineStatus":2,"ImagesInQueue":5})");
  const auto bad = call(*ui, "GetStatus", parse(R"({"Name":1})"));
  EXPECT_EQ(bad.code, comm::logic_error::kind_value);
  EXPECT_THAT(bad.error, ::testing::HasSubstr("json::bad_get: expected string but found integer"));
}

}  // namespace
}  // namespace ui_test
}  // namespace Logic
