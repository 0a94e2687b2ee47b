/*
 * Calls the photo handlers directly on a small library and compares their JSON with expected text,
 * with selects run in the sqlite3 tool, and with a second, simpler record builder. The fixture
 * fills the library anew before each test, so a test may change rows freely. In the local form
 * photo n has the id n * 16 + 5 and album n the id n * 16 + 3: 37 is photo 2 and 19 is album 1.
 * Handler calls must come before close(), since without an open library they fail.
 */
#include "TDEngine/ui_library/ui_photo_queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TDEngine/data/variable_precision_date.hpp"
#include "TDEngine/testing/ui_photo_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "icache/manipulations.hpp"
#include "json/pull_encode_json.hpp"

namespace Logic {
namespace ui_photo_queries_test {

using testing::outcome_of;
using testing::parse;
using testing::text;

// Holds the populated library and a local UI, with helpers that shorten a listing to photo numbers
// so that expected orders can be read at a glance.
class PhotoQueries : public testing::ui_photo_test {
 protected:
  void SetUp() override {
    // The base class goes first because populate_photos() needs the library it sets up.
    ui_photo_test::SetUp();
    populate_photos();
    local_ = std::make_shared<testing::test_local_ui>(true);
  }
  // Takes only handlers that return a whole value; the streamed listing returns a puller and is
  // called directly by its tests.
  json::value call(json::value (*handler)(UI&, const json::value&), const std::string& args) {
    return handler(*local_, parse(args));
  }
  // The photo numbers of a "photos" result (ids or records).
  std::string numbers(const json::value& photos) {
    std::string out;
    for (const json::value& p : photos.get_array()) {
      const json::value& id = p.is_object() ? p["ImageId"] : p;
      // Undoes the local id form: 85 gives (85 - 5) / 16 = 5. Remote ids such as "i2" are strings,
      // and get_integer() would throw on them.
      out += (out.empty() ? "" : " ") + std::to_string((id.get_integer() - 5) / 16);
    }
    return out;
  }
  std::string photos(const std::string& args) {
    return numbers(call(&UI_PhotoQueries::photos, args));
  }
  // The photo numbers of `select` (imageid first), by the sqlite3 tool on the closed library.
  std::string sqlite3_numbers(const std::string& select) {
    // The tool prints one id per line. Line ends become spaces and the trailing ones are cut, so
    // the text has the same form as that of numbers().
    std::string out = sql(select);
    for (char& c : out)
      if (c == '\n') c = ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  std::shared_ptr<LocalUI> local_;
};

// Covers how arguments choose and order photos, what each level contains, and whether three of the
// orders agree with SQL written by hand.
TEST_F(PhotoQueries, OrdersLimitsAndLevels) {
  struct row {
    const char* args;
    const char* photos;
  };
  // Photo 4 is absent and never appears, so a full listing has nine numbers. Null arguments act
  // like missing ones, and an "Order" that is a plain string falls back to the default order.
  // Album ids are accepted as numbers or as text: 19 is album 1, "a3" is album 3, and 67 in a
  // query is album 4.
  const row cases[] = {
      {"{}", "5 7 2 9 1 10 8 6 3"},
      {R"({"requestedDetails":null,"Limit":null})", "5 7 2 9 1 10 8 6 3"},
      {R"({"requestedDetails":0})", "5 7 2 9 1 10 8 6 3"},
      // 2 and 9 share a date; a column given twice sorts by its first direction.
      {R"({"Order":["-date","date_precision"]})", "3 6 8 10 1 2 9 7 5"},
      {R"({"Order":["-date","-date_precision"]})", "3 6 8 10 1 9 2 7 5"},
      {R"({"Order":["-date","date","-date_precision"]})", "3 6 8 10 1 9 2 7 5"},
      {R"({"Order":["nonsense","-date_added"]})", "10 9 8 7 6 5 3 2 1"},
      {R"({"Order":["Date","album"]})", "1 2 3 5 6 7 8 9 10"},  // no ORDER BY: row order
      {R"({"Order":"-date"})", "5 7 2 9 1 10 8 6 3"},
      {R"({"Order":["-processed","date","date_precision"]})", "5 1 8 7 2 9 10 6 3"},
      {R"({"Order":["hidden","-date","-date_precision"]})", "6 8 10 1 9 2 7 5 3"},
      {R"({"Limit":3})", "5 7 2"},
      {R"({"Limit":0})", "5 7 2 9 1 10 8 6 3"},
      {R"({"Limit":-4})", "5 7 2 9 1 10 8 6 3"},
      // An album: its positions from the highest down, "-album" the other way.
      {R"({"AlbumId":19})", "2 1"},
      {R"({"AlbumId":19,"Order":["-album"]})", "1 2"},
      {R"({"AlbumId":"a3","Order":["date"]})", "10"},  // photo 4 is absent
      {R"({"AlbumId":115})", ""},
      {R"({"Query":[{"text":"rome"}]})", "2 1"},
      {R"({"Query":[{"albumid":67}],"Order":["-date"]})", "6 1"},
      {R"({"Query":null,"Limit":1,"Order":["-date_added"]})", "10"},
      {R"({"Query":[{"colour":"red"}],"Limit":2})", "5 7"},  // an unknown term is skipped
  };
  for (const row& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(photos(c.args), c.photos);
  }

  // Ids only at level 0; the level-1 members (absent flags stay out); every member at level 2.
  EXPECT_EQ(text(call(&UI_PhotoQueries::photos, R"({"requestedDetails":0,"Limit":2})")),
            "[85,117]");
  EXPECT_EQ(call(&UI_PhotoQueries::photos, R"({"requestedDetails":1,"Limit":1})").at(0),
            parse(R"({"DatePrecision":0,"Hidden":false,"ImageDate":"20100101T120000",
                      "ImageId":85,"OriginalImageDate":null,"Processed":true,"SN":0})"));
  const json::value full = call(&UI_PhotoQueries::photos, R"({"Limit":1})").at(0);
  EXPECT_EQ(full["RawWidth"], json::value(80));
  EXPECT_EQ(full["Width"], json::value(80));
  EXPECT_EQ(full["AddDate"], json::value("20110105T000000"));
  // Adding the two counts checks both at once: neither member may appear unless it was asked for.
  EXPECT_EQ(full.count("Paths") + full.count("Albums"), 0u);

  // The orders above, by hand-written SQL in the sqlite3 tool.
  const std::string by_date = photos("{}");
  const std::string by_processed = photos(R"({"Order":["-processed","date","date_precision"]})");
  const std::string album_order = photos(R"({"AlbumId":19})");
  close();
  // Spells out the order used when no "Order" is given: date, then precision, then original date.
  EXPECT_EQ(sqlite3_numbers("SELECT imageid FROM images WHERE present ORDER BY image_date, "
                            "image_date_precision, image_date_orig;"),
            by_date);
  EXPECT_EQ(sqlite3_numbers("SELECT imageid FROM images WHERE present ORDER BY processed DESC, "
                            "image_date, image_date_precision;"),
            by_processed);
  // Album id 19 is row 1 in the table, since 1 * 16 + 3 = 19. The descending positions are what an
  // album listing uses by default.
  EXPECT_EQ(sqlite3_numbers("SELECT i.imageid FROM images i JOIN album_images a USING(imageid) "
                            "WHERE a.albumid = 1 AND i.present ORDER BY a.image_position DESC;"),
            album_order);
}

// Wrong values must raise an error rather than be ignored or replaced by a default.
TEST_F(PhotoQueries, Failures) {
  const std::string bad_get = "error: json::bad_get: expected ";
  struct row {
    const char* args;
    const char* outcome;  // a prefix of the error
  };
  // The number 37 is 2 * 16 + 5. Its remainder 5 marks an image, while album ids leave 3, so it is
  // refused as an "AlbumId".
  const row cases[] = {
      {R"({"requestedDetails":3})", "error: invalid value for requestedDetails"},
      {R"({"requestedDetails":-1})", "error: invalid value for requestedDetails"},
      {R"({"requestedDetails":"1"})", "error: json::bad_get: expected "},
      {R"({"Limit":"5"})", "error: json::bad_get: expected "},
      {R"({"Order":["date",5]})", "error: json::bad_get: expected "},
      {R"({"Query":{"text":"x"}})", "error: json::bad_get: expected "},
      {R"({"AlbumId":"x"})", "error: "},
      {R"({"AlbumId":37})", "error: "},  // an image id
  };
  for (const row& c : cases) {
    SCOPED_TRACE(c.args);
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with the expected text.
    EXPECT_EQ(
        outcome_of([&] { return call(&UI_PhotoQueries::photos, c.args); }).rfind(c.outcome, 0), 0u);
  }
  // Closing comes last because the cases above need the open library.
  close();
  EXPECT_EQ(outcome_of([&] { return call(&UI_PhotoQueries::photos, "{}"); }),
            "error: library not open");
}

TEST_F(PhotoQueries, PathsAndAlbums) {
  // Lists one member of each photo as text and writes "-" where the member is missing. This keeps
  // a missing member apart from an empty list, which shows as "[]". Two photos without it give "-
  // -".
  const auto members = [&](const std::string& args, const char* key) {
    std::string out;
    const json::value listed = call(&UI_PhotoQueries::photos, args);
    for (const json::value& p : listed.get_array())
      out += (out.empty() ? "" : " ") + (p.count(key) ? text(p[key]) : std::string("-"));
    return out;
  };
  // Photo 2 has two files, one stored relative to the base directory and one stored with an
  // absolute path, so the two path levels give different answers for it.
  const std::string relative = "[\"p2.jpg\"]";
  const std::string both = "[\"" + base_ + "/p2.jpg\",\"" + base_ + "/abs/p2b.jpg\"]";
  // Level 1 keeps the relative paths as stored, level 2 makes every path absolute.
  EXPECT_EQ(
      members(R"({"requestedDetails":1,"localPathLevel":1,"Query":[{"imageid":37}]})", "Paths"),
      relative);
  // No "requestedDetails" is given, so this also shows paths on whole records.
  EXPECT_EQ(members(R"({"localPathLevel":2,"Query":[{"imageid":37}]})", "Paths"), both);
  // Levels above 2 act like 2. "-album" lists photo 1 before photo 2, hence the order of the two
  // lists.
  EXPECT_EQ(members(R"({"localPathLevel":5,"AlbumId":19,"Order":["-album"]})", "Paths"),
            "[\"" + base_ + "/p1.jpg\"] " + both);
  // A photo with only an absolute file has none relative.
  exec("UPDATE image_files SET file_path = '/elsewhere/p7.jpg' WHERE imageid = 7;");
  // 117 is photo 7, whose only path has just become an absolute one. The member is still present,
  // but empty.
  EXPECT_EQ(members(R"({"localPathLevel":1,"Query":[{"imageid":117}]})", "Paths"), "[]");
  // Paths and albums count only as integers, and not at level 0.
  for (const char* args : {R"({"localPathLevel":true,"albumMembership":"1","Limit":2})",
                           R"({"localPathLevel":null,"albumMembership":0,"Limit":2})"})
    EXPECT_EQ(members(args, "Paths") + " " + members(args, "Albums"), "- - - -") << args;
  EXPECT_EQ(
      text(call(&UI_PhotoQueries::photos,
                R"({"requestedDetails":0,"localPathLevel":1,"albumMembership":1,"Limit":1})")),
      "[85]");

  // Albums: 5 is in none; 2 in two.
  EXPECT_EQ(members(R"({"albumMembership":1,"Query":[{"imageids":[85,37,21]}]})", "Albums"),
            "[] [19,35] [19,67]");
  // Beyond a page of ids the pre-queries select by the condition again: same members.
  std::string inserts;
  // Adds 1200 - 100 = 1100 photos to the nine present ones. The total of 1109 is above
  // max_listed_ids, so the paths and albums are now found through the subquery. The new photos get
  // neither files nor albums.
  for (int i = 100; i < 1200; ++i) {
    inserts +=
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,"
        "image_date,present,add_date) VALUES (" +
        std::to_string(i) + ",1,'x" + std::to_string(i) +
        "',1,1,'20200101T000000',1,'20200101T000000');";
  }
  exec(inserts);
  const json::value many = call(&UI_PhotoQueries::photos,
                                R"({"requestedDetails":1,"albumMembership":1,"localPathLevel":1})");
  ASSERT_EQ(many.get_array().size(), 1109u);
  // Index 2 is photo 2, third in the default order "5 7 2 ...". The new photos are dated 2020 and
  // do not come before it, so its members can be compared with those of the short listings above.
  EXPECT_EQ(text(many.at(2)["Albums"]) + text(many.at(2)["Paths"]), "[19,35][\"p2.jpg\"]");
  // The last of the 1109 photos. A photo without any album must get an empty list on this route
  // too.
  EXPECT_EQ(text(many.at(1108)["Albums"]), "[]");
}

TEST_F(PhotoQueries, RemoteUiGetsTheRunsIdForm) {
  // The encoding is a setting of the whole process, not of one connection. It is saved here and
  // put back before the checks, so that other tests see the old value.
  const std::uint32_t encoding = Data::id_json_encoding();
  Data::set_id_json_encoding(2);
  auto remote = RemoteUI::create(std::make_shared<testing::recording_parent>());
  // "a1" names album 1, the same album as 19 in the numeric form. Input ids are accepted in either
  // form, while the output follows the connection.
  const json::value listed = UI_PhotoQueries::photos(
      *remote, parse(R"({"requestedDetails":1,"albumMembership":1,"AlbumId":"a1"})"));
  const json::value ids =
      UI_PhotoQueries::photos(*remote, parse(R"({"requestedDetails":0,"AlbumId":"a1"})"));
  Data::set_id_json_encoding(encoding);
  // Both the photo's own id and the album ids inside the record must change form.
  EXPECT_EQ(text(listed.at(0)["ImageId"]) + text(listed.at(0)["Albums"]), R"("i2"["a1","a2"])");
  EXPECT_EQ(text(ids), R"(["i2","i1"])");
}

// The reply the method table sends ("photos" made as it is pulled) is the value the handler
// builds whole, byte for byte, in every shape a record takes; it owns what it still has to write.
TEST_F(PhotoQueries, StreamedRepliesMatchTheWholeValue) {
  // Gives the records something beyond plain defaults: flags that are set, a caption whose quotes
  // need escaping, manipulations, an original date, a hidden photo and a restore flag of 0.
  exec(
      "UPDATE images SET backup_flag = 3, restore_flag = 2, caption = 'a \"quoted\" caption',"
      " manipulations = '[{\"rotate\":90},{\"rcrop\":[20,10,30,16,0]}]',"
      " image_date_orig = '20090101T101010' WHERE imageid = 1;"
      "UPDATE images SET hidden = 1, restore_flag = 0 WHERE imageid = 5;");
  // Drains the encoder until it returns no chunk and joins the pieces, so the comparison does not
  // depend on where the text is split.
  const auto pulled = [](const json::value_puller& reply) {
    std::string out;
    json::string_puller chunks = json::pull_encode_json(reply, 1024);
    while (const auto chunk = chunks()) out += chunk->view();
    return out;
  };
  // Covers ids, short and whole records, and paths and albums alone or together. Album 115 and the
  // text that matches nothing list no photo, so their replies come from the branch without a
  // layout.
  const char* cases[] = {
      "{}",
      R"({"requestedDetails":0})",
      R"({"requestedDetails":1})",
      R"({"requestedDetails":1,"Order":["-date_added"],"Limit":4})",
      R"({"localPathLevel":1,"albumMembership":1})",
      R"({"requestedDetails":1,"localPathLevel":2,"albumMembership":1})",
      R"({"requestedDetails":1,"localPathLevel":1})",
      R"({"albumMembership":1,"AlbumId":19})",
      R"({"requestedDetails":1,"AlbumId":19,"Order":["-album"]})",
      R"({"AlbumId":115})",
      R"({"requestedDetails":1,"Query":[{"text":"nothing like it"}]})",
      R"({"Query":[{"imageids":[21,37]}],"localPathLevel":1})",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    const std::string whole = text(call(&UI_PhotoQueries::photos, args));
    EXPECT_EQ(pulled(UI_PhotoQueries::photos_streamed(*local_, parse(args))), whole);
  }
  // Makes sure that the changed row really reached the output. Otherwise two results that both
  // lacked the flag or the escaping would still compare equal.
  EXPECT_NE(text(call(&UI_PhotoQueries::photos, "{}"))
                .find(R"("Backup":3,"Caption":"a \"quoted\" caption")"),
            std::string::npos);

  // The run's id form, and the errors of the whole value.
  auto remote = RemoteUI::create(std::make_shared<testing::recording_parent>());
  // The two remote results are compared with each other rather than with fixed text, so the check
  // holds for whichever id encoding is in force.
  for (const char* args :
       {R"({"requestedDetails":2,"albumMembership":1})", R"({"requestedDetails":0})"}) {
    EXPECT_EQ(pulled(UI_PhotoQueries::photos_streamed(*remote, parse(args))),
              text(UI_PhotoQueries::photos(*remote, parse(args))))
        << args;
  }
  // run_photos throws before a reply exists, so the streamed call must fail with the same message
  // as the whole one. to_value() is inside the lambda, so an error while pulling would be caught
  // as well.
  for (const char* args : {R"({"requestedDetails":3})", R"({"AlbumId":37})"}) {
    EXPECT_EQ(outcome_of([&] { return call(&UI_PhotoQueries::photos, args); }), outcome_of([&] {
                return UI_PhotoQueries::photos_streamed(*local_, parse(args)).to_value();
              }))
        << args;
  }

  // Pulled after the library closed: the reply needs nothing of it.
  const std::string whole = text(call(&UI_PhotoQueries::photos, R"({"localPathLevel":2})"));
  // The reply is created while the library is open but pulled only after close(). Full paths make
  // the test stricter, since they must have been worked out during the call.
  const json::value_puller late =
      UI_PhotoQueries::photos_streamed(*local_, parse(R"({"localPathLevel":2})"));
  close();
  EXPECT_EQ(pulled(late), whole);
}

// A photo record written member by member, each member looked up and assigned in turn: the
// reference the listing's records (read once, made as the reply is pulled) are held to.
json::object_type record_by_members(const Data::Lib::Images& t) {
  // Tells whether the column was part of the select. A column that was not read leaves its member
  // out, while one that was read but is null usually gives a JSON null.
  const auto has = [](const auto& column) { return column.value().is_available(); };
  const auto date = [](const auto& column) {
    return column.is_null() ? json::value() : time_to_json(column.get());
  };
  const auto number = [](const auto& column) {
    return column.is_null() ? json::value() : json::value(std::int64_t(column.get()));
  };
  json::object_type out;
  // The local id form, so the result can be compared only with records listed for the local UI.
  // Photo 1 gives 21.
  out["ImageId"] = json::value(t.imageid.get().value * 16 + 5);
  if (has(t.hidden))
    out["Hidden"] = t.hidden.is_null() ? json::value() : json::value(t.hidden.get());
  // A null counts as false here, unlike "Hidden", where a null stays null.
  if (has(t.processed))
    out["Processed"] = json::value(!t.processed.is_null() && t.processed.get() != 0);
  // Null and 0 both leave the member out; only a flag that is set is sent. "Restore" follows the
  // same rule.
  if (has(t.backup_flag) && !t.backup_flag.is_null() && t.backup_flag.get() != 0)
    out["Backup"] = number(t.backup_flag);
  if (has(t.restore_flag) && !t.restore_flag.is_null() && t.restore_flag.get() != 0)
    out["Restore"] = number(t.restore_flag);
  if (has(t.image_date)) out["ImageDate"] = date(t.image_date);
  if (has(t.image_date_orig)) out["OriginalImageDate"] = date(t.image_date_orig);
  if (has(t.image_date_precision)) out["DatePrecision"] = number(t.image_date_precision);
  if (has(t.serial_number)) out["SN"] = number(t.serial_number);
  if (has(t.add_date)) out["AddDate"] = date(t.add_date);
  if (has(t.caption))
    out["Caption"] = t.caption.is_null() ? json::value() : json::value(t.caption.get());
  if (has(t.file_size)) out["FileSize"] = number(t.file_size);
  if (has(t.file_hash))
    out["FileHash"] = t.file_hash.is_null() ? json::value() : json::value(t.file_hash.get());
  // A level 1 select does not read the image size, so its record ends here.
  if (!has(t.image_width) || !has(t.image_height)) return out;
  out["RawWidth"] = number(t.image_width);
  out["RawHeight"] = number(t.image_height);
  if (!has(t.manipulations)) return out;
  // A null column counts as an empty list, so "Manipulations" is always an array once this point
  // is reached with a null in the row.
  const json::value list =
      t.manipulations.is_null() ? json::value::make_array() : json::value(t.manipulations.get());
  // Without both raw numbers no final size can be worked out, so the two members are sent as null.
  if (t.image_width.is_null() || t.image_height.is_null()) {
    out["Width"] = out["Height"] = json::value();
  } else {
    // "RawWidth" and "RawHeight" keep the stored size, while "Width" and "Height" are the size
    // after the manipulations.
    const cv::Size size = image_transformation::manipulated_size(
        cv::Size(t.image_width.get(), t.image_height.get()), list);
    out["Width"] = json::value(std::int64_t{size.width});
    out["Height"] = json::value(std::int64_t{size.height});
  }
  out["Manipulations"] = list;
  return out;
}

// Every record "photos" sends is, byte for byte, the member-by-member record of its row (with
// the listing's own "Paths" and "Albums"), in each shape a record takes.
TEST_F(PhotoQueries, RecordsMatchTheMemberByMemberRecord) {
  // Photo 5 has one flag null and the other 0, the two values that leave a member out. Photo 6
  // gets an empty caption, which must stay "" and not become null.
  exec(
      "UPDATE images SET backup_flag = 3, restore_flag = 2, caption = 'a \"quoted\" caption',"
      " manipulations = '[{\"rotate\":90},{\"rcrop\":[20,10,30,16,0]}]',"
      " image_date_orig = '20090101T101010' WHERE imageid = 1;"
      "UPDATE images SET hidden = 1, restore_flag = 0, backup_flag = NULL WHERE imageid = 5;"
      "UPDATE images SET manipulations = '[{\"rotate\":270}]', caption = '' WHERE imageid = 6;");
  const struct {
    const char* args;
    // Must agree with the level that the arguments ask for, where "{}" means 2, because it decides
    // which columns are read again for the comparison.
    int level;
  } cases[] = {
      {R"({"requestedDetails":1})", 1},
      {"{}", 2},
      {R"({"localPathLevel":2,"albumMembership":1})", 2},
      {R"({"requestedDetails":1,"localPathLevel":1,"albumMembership":1,"AlbumId":19})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const json::value listed = call(&UI_PhotoQueries::photos, c.args);
    // An empty listing would let the loop below pass without checking a single record.
    ASSERT_FALSE(listed.get_array().empty());
    dba::shared_transaction tr(*library_);
    for (const json::value& record : listed.get_array()) {
      // Turns the listed id back into the row's key, for example (21 - 5) / 16 = 1, so each photo
      // is read again on its own.
      const Data::Lib::ImageId id((record["ImageId"].get_integer() - 5) / 16);
      Data::Lib::Images t(*library_);
      if (c.level == 1) {
        // Repeats the level 1 columns of the listing, apart from `present`, which gives no member
        // in a record. If a column is added there, it has to be added here too.
        dba::select_set(t.imageid, t.serial_number, t.image_date_orig, t.image_date_precision,
                        t.image_date, t.restore_flag, t.backup_flag, t.processed, t.hidden)
            .select(t.imageid == id);
      } else {
        t.select(t.imageid == id);
      }
      json::object_type expected = record_by_members(t);
      // These members come from other tables, so they are copied from the record under test and
      // not checked here. PathsAndAlbums checks their content.
      for (const char* listing_own : {"Paths", "Albums"})
        if (record.count(listing_own)) expected[listing_own] = record[listing_own];
      // Comparing the text rather than the values also checks the order of the members and how
      // numbers and strings are written.
      EXPECT_EQ(text(record), text(json::value(expected)));
    }
  }
}

// Checks the counts with and without the "Hidden" filter, then single photos against a search.
TEST_F(PhotoQueries, CountsAndSearchMembership) {
  struct row {
    const char* args;
    const char* counts;
  };
  // Photo 3 is hidden, 4 absent (its file still counts), 2 has two files.
  const row cases[] = {
      {R"({"Items":["present","nothing","files"]})", "[9,null,11]"},
      {R"({"Items":["present","files"],"Hidden":true})", "[1,1]"},
      {R"({"Items":["files","present"],"Hidden":false})", "[10,8]"},
      {R"({"Items":[]})", "[]"},
      {R"({"Items":["other"],"Hidden":"yes"})", "[null]"},
  };
  // Ten photos less the absent one give 9 present; ten photos with one file each, plus a second
  // file for photo 2, give 11 files. With the hidden photo 3 taken out these become 8 and 10.
  for (const row& c : cases)
    EXPECT_EQ(text(call(&UI_PhotoQueries::photosCounts, c.args)), c.counts) << c.args;
  // The number 1 is not accepted as a boolean. It fails here because "present" uses the filter,
  // whereas the "yes" above went unread beside an unknown item.
  EXPECT_THROW(call(&UI_PhotoQueries::photosCounts, R"({"Items":["present"],"Hidden":1})"),
               json::bad_get);
  EXPECT_THROW(call(&UI_PhotoQueries::photosCounts, "{}"), json::bad_get);

  const auto in_search = [&](const std::string& args) {
    return text(call(&UI_PhotoQueries::isPhotoInSearch, args));
  };
  // 21 and 37 are photos 1 and 2, and only the first matches the text.
  EXPECT_EQ(in_search(R"({"ImageId":21,"Query":[{"text":"beach"}]})"), "true");
  EXPECT_EQ(in_search(R"({"ImageId":37,"Query":[{"text":"beach"}]})"), "false");
  EXPECT_EQ(in_search(R"({"ImageId":"i4","Query":[]})"), "true");  // absent, but filed
  // 9605 is 600 * 16 + 5, a well-formed id for which there is no photo. The answer is false, not
  // an error.
  EXPECT_EQ(in_search(R"({"ImageId":9605,"Query":[]})"), "false");
  // The query is required here; in "photos" a missing one means no restriction.
  EXPECT_THROW(call(&UI_PhotoQueries::isPhotoInSearch, R"({"ImageId":21})"), json::bad_get);
  EXPECT_EQ(
      outcome_of([&] { return in_search(R"({"ImageId":"x","Query":[]})"); }).rfind("error: ", 0),
      0u);
}

}  // namespace ui_photo_queries_test
}  // namespace Logic
