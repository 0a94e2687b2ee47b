/*
 * Tests the naming of stored copies, the removal of files with their rows, and the purge of
 * deleted e-mails. parcelyn_test sets up two e-mails and two files with small stored copies;
 * parcelyn_purge_test replaces the e-mails and installs the operations that give the purge its
 * file hook. In the purge tests the end of an undo_state's scope is what sets off the purge, so
 * the inner blocks are part of each test. Results are read both from "parcelyn.db" through SQL and
 * from the folder of copies.
 */
#include "TDEngine/data/parcelyn_tables.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "icache/test_support.hpp"

namespace Data::Lib {
namespace {

using calls = std::vector<std::string>;
// Matches all rows, for deletes without a real condition.
const dba::sql_boolean always = dba::sql_boolean::constant(true);

// Two file hash texts: the base64 texts of 24 bytes.
const std::string F1 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string F2 = "////////////////////////////////";
const std::string F3 = "q83vEjRWeJCrze8SNFZ4kKvN7xI0Vni/";

TEST(parcelyn_names, a_stored_copy_is_named_by_the_base32_text_of_the_hash_bytes) {
  struct name_case {
    const char* hash;
    const char* name;
  };
  // "YWJj" stands for the three bytes of "abc": 24 bits make four full digits and a padded fifth,
  // "mfrgg". The last case shows that white space inside the text is skipped.
  for (const name_case& c : {name_case{"YWJj", "mfrgg"}, name_case{"/w==", "74"}, name_case{"", ""},
                             name_case{"YW Jj\n", "mfrgg"}})
    EXPECT_EQ(base32_of_binary(c.hash), c.name) << c.hash;
  // 24 bytes are 192 bits, which take 38 full digits and one for the last 2 bits, 39 in all.
  EXPECT_EQ(ParcelynFiles::stored_file_name(F1), std::string(39, 'a'));
  // Only the text of a 24-byte digest names a file.
  for (const char* hash : {"not*base64", "YWJj", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})
    EXPECT_THROW(ParcelynFiles::stored_file_name(hash), std::invalid_argument) << hash;

  if (!icache::testing::have_tool("basenc")) GTEST_SKIP() << "basenc is not installed";
  for (const std::string& hash : {F1, F2, F3}) {
    // The same name computed by outside tools; the padding is removed and the letters lowered to
    // match the code's alphabet.
    const std::string expected = icache::testing::run_command(
        "printf %s '" + hash + "' | base64 -d | basenc --base32 -w0 | tr -d = | tr A-Z a-z");
    EXPECT_EQ(ParcelynFiles::stored_file_name(hash), expected) << hash;
  }
}

class parcelyn_test : public testing::library_test {
 protected:
  // E-mail 1 lists both files and e-mail 2 lists none. The folder must exist before add_file
  // writes the copies into it.
  void create() override {
    library_test::create();
    std::filesystem::create_directories(dir_ / "parcelyn");
    edit([&] {
      ParcelynFiles files(db_);
      ParcelynEmails emails(db_);
      ParcelynEmailsFiles links(db_);
      for (int e : {1, 2}) add_email(emails, e);
      for (const std::string& hash : {F1, F2}) {
        add_file(files, hash);
        links.emailid.set(EmailId(1));
        links.file_hash.set(hash);
        links.insert();
      }
    });
  }
  std::filesystem::path copy(const std::string& hash) {
    return dir_ / "parcelyn" / ParcelynFiles::stored_file_name(hash);
  }
  static void add_email(ParcelynEmails& emails, int e) {
    emails.emailid.set(EmailId(e));
    // email_hash is a unique column, so each e-mail gets its own text.
    emails.email_hash.set(json::value("mail" + std::to_string(e)));
    emails.header.set(json::object_type());
    emails.date_received.set(boost::posix_time::time_from_string("2022-02-02 10:00:00"));
    emails.insert();
  }
  // A received file with its stored copy.
  void add_file(ParcelynFiles& files, const std::string& hash) {
    files.file_hash.set(hash);
    files.file_size.set(3);
    files.insert();
    std::ofstream(copy(hash)) << "bytes";
  }
};

TEST_F(parcelyn_test, stored_copies_go_only_when_the_delete_commits) {
  ParcelynFiles files(db_);
  {
    // This transaction is never committed, so its end undoes the delete and the post-commit
    // removal must not run.
    dba::unique_transaction tr(db_);
    EXPECT_EQ(files.deleteWhere(files.file_hash == F1), 1);
    // Even inside the transaction, with the row already deleted, the copy is still on disk.
    EXPECT_TRUE(std::filesystem::exists(copy(F1)));
  }  // rolled back
  EXPECT_TRUE(std::filesystem::exists(copy(F1)));
  EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_files"), "2\n");

  std::filesystem::remove(copy(F2));  // already gone: not an error
  // Both rows are there to delete because the first delete was rolled back.
  edit([&] { EXPECT_EQ(files.deleteWhere(always), 2); });
  EXPECT_FALSE(std::filesystem::exists(copy(F1)));
  // Deleting the file rows has taken their links along.
  EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_email_files"), "0\n");
}

TEST_F(parcelyn_test, a_marked_email_keeps_its_links_until_it_is_purged) {
  ParcelynFiles files(db_);
  EXPECT_EQ(files.select(), 2u);
  EXPECT_EQ(files.file_state.get(), ParcelynFiles::not_stored);

  ParcelynEmails emails(db_);
  dba::undo_table::row_ids_ptr rows;
  // `rows` keeps e-mail 1 in the marked state; as long as it lives the links can still be
  // selected.
  edit([&] { rows = emails.delete_rows(emails.emailid == EmailId(1)); });
  ParcelynEmailsFilesWithFiles links(db_);
  EXPECT_EQ(links.select(), 2u);
  // Letting go of the row ids purges the marked e-mail and, with it, its links.
  rows.reset();
  EXPECT_EQ(links.select(), 0u);
  // The purge hook that deletes file rows belongs to library_operations, which parcelyn_purge_test
  // installs and this fixture does not.
  EXPECT_EQ(files.select(), 2u);  // the files stay, as do their copies
  EXPECT_TRUE(std::filesystem::exists(copy(F1)));
}

// E-mails 5 and 6 both list file F2; e-mail 5 alone lists F1, e-mail 6 alone F3.
class parcelyn_purge_test : public parcelyn_test {
 protected:
  void SetUp() override {
    parcelyn_test::SetUp();
    // Has to be installed before the tests mark e-mails, since the purge gets its hook from these
    // operations.
    Lib::set_table_operations(std::make_shared<library_operations>());
    edit([&] {
      ParcelynFiles files(db_);
      ParcelynEmails emails(db_);
      ParcelynEmailsFiles links(db_);
      // F1 and F2 with their copies come from the base fixture; only F3 is new.
      add_file(files, F3);
      for (int e : {5, 6}) {
        add_email(emails, e);
        for (const std::string& hash : {e == 5 ? F1 : F3, F2}) {
          links.emailid.set(EmailId(e));
          links.file_hash.set(hash);
          links.insert();
        }
      }
      // The e-mails of the base fixture go first (e-mail 1 lists F1 and F2 too).
      emails.deleteWhere(emails.emailid == EmailId(1) || emails.emailid == EmailId(2));
    });
  }
  // Marks the e-mails deleted under a record of a state the caller owns.
  void delete_emails(undo_state& state, const std::set<EmailId>& ids) {
    undo_state::record undo(state);
    edit([&] { ParcelynEmails(db_).delete_emails(undo, ids); });
    // The record is kept as JSON so that a test can hand it to undo_state::apply later.
    records_.push_back(undo.to_json());
  }
  std::string files() {
    return sql("parcelyn.db", "SELECT file_hash FROM parcelyn_files ORDER BY file_hash");
  }
  std::vector<json::value> records_;
};

TEST_F(parcelyn_purge_test, a_file_goes_with_the_last_purged_email_that_lists_it) {
  {
    // `state` holds the marked rows until the block ends; the checks inside see them marked, those
    // after it see them purged.
    undo_state state;
    delete_emails(state, {EmailId(5)});
    // The column _df is 1 for a marked row and NULL, printed as nothing, for a live one.
    EXPECT_EQ(sql("parcelyn.db", "SELECT emailid, _df FROM parcelyn_emails ORDER BY emailid"),
              "5|1\n6|\n");
  }  // the purge of 5
  // E-mail 5 alone listed F1, so that file goes; F2 stays because e-mail 6 still lists it.
  EXPECT_EQ(files(), F2 + "\n" + F3 + "\n");
  EXPECT_FALSE(std::filesystem::exists(copy(F1)));
  EXPECT_TRUE(std::filesystem::exists(copy(F2)));
  EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_emails"), "1\n");

  {
    undo_state state;
    // An empty set of ids must match no e-mail rather than all of them.
    delete_emails(state, {});  // marks nothing
    EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_emails WHERE _df"), "0\n");
    delete_emails(state, {EmailId(6)});
  }
  // With e-mail 6 gone too, F2 has lost its last listing and goes together with F3.
  EXPECT_EQ(files(), "");
  EXPECT_FALSE(std::filesystem::exists(copy(F2)));
  EXPECT_FALSE(std::filesystem::exists(copy(F3)));
}

TEST_F(parcelyn_purge_test, emails_purged_together_take_their_shared_file_along) {
  std::filesystem::remove(copy(F2));  // removed by hand: the purge still drops its row
  {
    undo_state state;
    // Each of the two lists F2, but both are in the purged set, so neither counts as keeping it.
    delete_emails(state, {EmailId(5), EmailId(6)});
  }
  EXPECT_EQ(files(), "");
}

TEST_F(parcelyn_purge_test, an_undo_before_the_purge_brings_the_emails_back_with_their_files) {
  {
    undo_state state;
    delete_emails(state, {EmailId(5), EmailId(6)});
    // The undo takes the marks off before `state` goes, so nothing is left for the purge at the
    // end of the block.
    state.apply(records_.back());
  }
  EXPECT_EQ(sql("parcelyn.db", "SELECT emailid, _df FROM parcelyn_emails ORDER BY emailid"),
            "5|\n6|\n");
  // The order is that of the characters: '/' sorts before 'A', and 'A' before 'q'.
  EXPECT_EQ(files(), F2 + "\n" + F1 + "\n" + F3 + "\n");
  EXPECT_TRUE(std::filesystem::exists(copy(F1)));
  // Two e-mails with two links each, none lost by marking and restoring.
  EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_email_files"), "4\n");
}

}  // namespace
}  // namespace Data::Lib
