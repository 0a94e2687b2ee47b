#include "TDEngine/data/parcelyn_tables.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TDEngine/data/library_fixture.hpp"

namespace Data::Lib {
namespace {

using calls = std::vector<std::string>;
const dba::sql_boolean TRUE = dba::sql_boolean::constant(true);

TEST(parcelyn_names, a_stored_copy_is_named_by_the_base32_text_of_the_hash_bytes) {
  struct name_case {
    const char* hash;
    const char* name;
  };
  for (const name_case& c :
       {name_case{"YWJj", "mfrgg"}, name_case{"/w==", "74"}, name_case{"", ""},
        name_case{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})
    EXPECT_EQ(ParcelynFiles::stored_file_name(c.hash), c.name) << c.hash;
  EXPECT_THROW(ParcelynFiles::stored_file_name("not*base64"), std::invalid_argument);
}

class parcelyn_test : public testing::library_test {
 protected:
  void create() override {
    library_test::create();
    std::filesystem::create_directories(dir_ / "parcelyn");
    edit([&] {
      ParcelynFiles files(db_);
      ParcelynEmails emails(db_);
      ParcelynEmailsFiles links(db_);
      for (int e : {1, 2}) {
        emails.emailid.set(EmailId(e));
        emails.email_hash.set(json::value("mail" + std::to_string(e)));
        emails.header.set(json::object_type());
        emails.date_received.set(boost::posix_time::time_from_string("2022-02-02 10:00:00"));
        emails.insert();
      }
      for (const char* hash : {"YWJj", "/w=="}) {
        files.file_hash.set(hash);
        files.file_size.set(3);
        files.insert();
        std::ofstream(copy(hash)) << "bytes";
        links.emailid.set(EmailId(1));
        links.file_hash.set(hash);
        links.insert();
      }
    });
  }
  std::filesystem::path copy(const std::string& hash) {
    return dir_ / "parcelyn" / ParcelynFiles::stored_file_name(hash);
  }
};

TEST_F(parcelyn_test, stored_copies_go_only_when_the_delete_commits) {
  ParcelynFiles files(db_);
  {
    dba::unique_transaction tr(db_);
    EXPECT_EQ(files.deleteWhere(files.file_hash == std::string("YWJj")), 1);
    EXPECT_TRUE(std::filesystem::exists(copy("YWJj")));
  }  // rolled back
  EXPECT_TRUE(std::filesystem::exists(copy("YWJj")));
  EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_files"), "2\n");

  std::filesystem::remove(copy("/w=="));  // already gone: not an error
  edit([&] { EXPECT_EQ(files.deleteWhere(TRUE), 2); });
  EXPECT_FALSE(std::filesystem::exists(copy("YWJj")));
  EXPECT_EQ(sql("parcelyn.db", "SELECT count(*) FROM parcelyn_email_files"), "0\n");
}

TEST_F(parcelyn_test, a_marked_email_keeps_its_links_until_it_is_purged) {
  ParcelynFiles files(db_);
  EXPECT_EQ(files.select(), 2u);
  EXPECT_EQ(files.file_state.get(), ParcelynFiles::not_stored);

  ParcelynEmails emails(db_);
  dba::undo_table::row_ids_ptr rows;
  edit([&] { rows = emails.delete_rows(emails.emailid == EmailId(1)); });
  ParcelynEmailsFilesWithFiles links(db_);
  EXPECT_EQ(links.select(), 2u);
  rows.reset();
  EXPECT_EQ(links.select(), 0u);
  EXPECT_EQ(files.select(), 2u);  // the files stay, as do their copies
  EXPECT_TRUE(std::filesystem::exists(copy("YWJj")));
}

}  // namespace
}  // namespace Data::Lib
