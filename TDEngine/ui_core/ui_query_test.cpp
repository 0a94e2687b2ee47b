/*
 * Builds query conditions from JSON terms, runs them on a small populated library and compares the
 * selected ids with those of hand-written SQL. The comparing tests first collect their outcomes,
 * each run inside its own shared transaction, and hand them to check as the last step, because
 * check closes the library before the SQL is read. Both sides become the same kind of sorted,
 * blank-separated string, so row order does not matter but a doubled row does. Word splitting and
 * malformed terms are tested without that comparison.
 */
#include "TDEngine/ui_core/ui_query.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;
using dba::testing::log_capture;

// Punctuation is dropped at the front of a word only: "(rome), 2010!" gives "rome)," and "2010!".
// In the last case the byte 0x01 ends the first word, and the "x" after it falls to the two-byte
// minimum.
TEST(TextWords, SplitsAsTheSearchFieldMeans) {
  const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b c", {}},
      {"x", {}},
      {",,john smith", {"john", "smith"}},
      {"(rome), 2010!", {"rome),", "2010!"}},
      {"--beach", {"beach"}},
      {"beach--", {"beach--"}},
      {"100%", {"100%"}},
      {"Grüße\tKöln", {"Grüße", "Köln"}},
      {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},  // a word starting with a UTF-8 letter
      {"it's_here\x01x", {"it's_here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_words(c.text), c.words) << c.text;
}

// Each case's ids from our condition and from hand-written SQL, read by the sqlite3 tool once
// the library is closed.
class ImageQuery : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // SQL's NOT yields NULL for a NULL flag, which a WHERE clause treats as no match; the hidden
    // false case must still find photo 5, so its hand-written SQL has an IS NULL arm.
    exec("UPDATE images SET hidden = NULL WHERE imageid = 5;");  // as old libraries may hold
  }

  struct outcome {
    std::string name, ours, oracle;
  };

  // The ids (or id pairs) the row source selects under the query of `terms`, in order.
  template <class Row, class Read>
  std::string run(
      const std::string& terms, Read&& read,
      const std::function<std::unique_ptr<image_query<Row>>(Row&, const json::array_type&)>& make =
          {}) {
    dba::shared_transaction tr(*library_);
    Row rows(*library_);
    const json::value parsed = json::decode_json(terms);
    std::unique_ptr<image_query<Row>> q =
        make ? make(rows, parsed.get_array())
             : std::make_unique<image_query<Row>>(rows, parsed.get_array());
    std::vector<std::string> out;
    const std::uint32_t n = dba::select_set(rows).select(q->condition());
    for (std::uint32_t i = 0; i < n; ++i) {
      rows.set_row(i);
      out.push_back(read(rows));
    }
    // Sorted as text, so "10" comes before "2"; check sorts the lines of the sqlite3 tool the same
    // way. Duplicates stay, so a condition that repeats rows makes the strings differ.
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const std::string& s : out) joined += (joined.empty() ? "" : " ") + s;
    return joined;
  }
  static std::string image_of(Images& t) { return std::to_string(t.imageid.get().value); }

  // Permission tables of the peer queries. A query keeps only a pointer to its table, so the table
  // has to outlive the maker that creates it.
  std::vector<std::shared_ptr<AlbumsPermissions>> held_;

  // Compares every outcome once the library is closed.
  void check(std::vector<outcome> outcomes) {
    close();
    for (const outcome& o : outcomes) {
      std::string expected = sql(o.oracle);
      std::string joined;
      std::istringstream lines(expected);
      std::vector<std::string> rows;
      for (std::string line; std::getline(lines, line);) rows.push_back(line);
      std::sort(rows.begin(), rows.end());
      for (const std::string& r : rows) joined += (joined.empty() ? "" : " ") + r;
      EXPECT_EQ(o.ours, joined) << o.name << "\n" << o.oracle;
    }
  }
};

// Terms in the array are joined by AND: persons 1 or 2 match photos 1 and 2, and the further term
// for person 2 leaves photo 2. An empty id list selects nothing, while an empty date object or a
// text without words restricts nothing. A date range includes its begin and excludes its end, and
// 12:00:00.75 is compared as 12:00:00. The noalbum value with a quote in it stays a literal that
// matches no album type.
TEST_F(ImageQuery, TermsOverPhotosMatchHandWrittenSql) {
  const struct {
    const char* terms;
    const char* oracle;  // SELECT imageid FROM images ...
  } cases[] = {
      {"[]", ""},
      {R"([{"imageid": 37, "albumid": 19}])", "WHERE imageid IN (1,2)"},  // album 1 wins
      {R"([{"imageids": []}])", "WHERE 0"},
      {R"([{"albumids": []}])", "WHERE 0"},
      {R"([{"albumid": ["a", 2]}, {"imageids": ["i2", {"i": 3}, 37]}])", "WHERE imageid IN (2,3)"},
      {R"([{"branchid": "a1"}])", "WHERE imageid IN (1,2,3)"},
      {R"([{"branchid": "a2"}])", "WHERE imageid IN (2,3)"},
      {R"([{"branchids": ["a9"]}])", "WHERE imageid IN (7,8,9)"},
      {R"([{"albumids": ["a9", "a5"]}])", "WHERE imageid IN (7,9)"},
      {R"([{"albumid": 25}])", "WHERE imageid IN (1)"},  // person 1 in integer form
      {R"([{"albumids": ["p2", "p1"]}])", "WHERE imageid IN (1,2)"},
      {R"([{"branchid": {"p": 2}}])", "WHERE imageid = 2"},
      {R"([{"albumid": -4}])", "WHERE imageid IN (7,8)"},  // face 4 only suggested
      {R"([{"albumid": -3}])", "WHERE imageid NOT IN (SELECT imageid FROM album_images)"},
      {R"([{"albumid": -2}])",
       "WHERE imageid IN (SELECT imageid FROM images ORDER BY add_date DESC, image_date LIMIT "
       "500)"},
      {R"([{"albumids": [-2, -3, -4]}])", "WHERE 0"},
      {R"([{"noalbum": "event"}])", "WHERE imageid NOT IN (1,2,3)"},
      {R"([{"noalbum": "x' OR 1=1 --"}])", ""},
      {R"([{"personids": ["p1", "p2"]}, {"personid": "p2"}])", "WHERE imageid = 2"},
      {R"([{"groupid": "g1"}])", "WHERE imageid IN (1,2)"},
      {R"([{"groupids": []}])", "WHERE 0"},
      {R"([{"hidden": true}])", "WHERE hidden"},
      {R"([{"hidden": false}])", "WHERE hidden IS NULL OR NOT hidden"},
      {R"([{"date": {}}])", ""},
      {R"([{"date": {"begin": "2010-01-03T12:00:00.75"}}])",
       "WHERE image_date >= '20100103T120000'"},
      {R"([{"date": {"begin": "20100102T120000", "end": "2010-01-05T12:00:00"}}])",
       "WHERE image_date >= '20100102T120000' AND image_date < '20100105T120000'"},
      {R"([{"text": "x"}, {"text": ""}])", ""},
      {R"([{"text": "ROME"}])", "WHERE imageid IN (1,2)"},  // album, caption, person
      {R"([{"text": "anna rome"}])", "WHERE imageid = 1"},
      {R"([{"text": "climb"}])", "WHERE imageid IN (1,2)"},
      {R"([{"text": "rome,"}])", "WHERE imageid = 2"},
      {R"([{"text": "100%"}])", "WHERE imageid = 6"},
      {R"([{"text": "s_a"}])", "WHERE imageid IN (1,6)"},  // "_" a wildcard: "sea"
      {R"([{"text": "it's"}])", "WHERE imageid = 9"},
      {R"([{"text": "Köln"}])", "WHERE imageid = 8"},
      {R"([{"text": "p1"}])", "WHERE imageid IN (1,10)"},  // file names p1.jpg, p10.jpg
      {R"([{"bogus": 1}, {"other": 2}])", ""},
  };
  std::vector<outcome> outcomes;
  log_capture warnings(applog::WARNING);
  for (const auto& c : cases) {
    outcomes.push_back({c.terms, run<Images>(c.terms, image_of),
                        std::string("SELECT imageid FROM images ") + c.oracle + ";"});
  }
  EXPECT_NE(warnings.text().find("UI: unrecognized query object from UI"), std::string::npos);
  check(std::move(outcomes));
}

// Files and plain faces have no images columns of their own, so photo conditions go through a
// private Images table and end as a sub-select on imageid; the joined row sources test their own
// columns directly. "rome" matches photos 1 and 2 and album 2 holds 2 and 3, which leaves the file
// of photo 2.
TEST_F(ImageQuery, OtherRowSourcesSelectTheirRowsOfMatchingPhotos) {
  std::vector<outcome> outcomes;
  const auto file_of = [](ImagesFiles& t) { return t.file_path.get(); };
  const auto face_of = [](Faces& t) { return std::to_string(t.faceid.get().value); };
  const auto joined_face = [](FacesImages& t) { return std::to_string(t.faceid.get().value); };
  const auto membership = [](AlbumsImagesWithImages& t) {
    return std::to_string(t.AlbumsImages::albumid.get().value) + ":" +
           std::to_string(t.imageid.get().value);
  };
  outcomes.push_back({"files, hidden", run<ImagesFiles>(R"([{"hidden": true}])", file_of),
                      "SELECT file_path FROM image_files WHERE imageid = 3;"});
  outcomes.push_back({"files, text and album",
                      run<ImagesFiles>(R"([{"text": "rome"}, {"albumid": "a2"}])", file_of),
                      "SELECT file_path FROM image_files WHERE imageid = 2;"});
  outcomes.push_back({"faces, date",
                      run<Faces>(R"([{"date": {"end": "2010-01-03T00:00:00"}}])", face_of),
                      "SELECT faceid FROM faces WHERE imageid < 3;"});
  outcomes.push_back({"faces with photos, album",
                      run<FacesImages>(R"([{"albumid": "a4"}])", joined_face),
                      "SELECT faceid FROM faces WHERE imageid IN (1,6);"});
  outcomes.push_back({"memberships, caption",
                      run<AlbumsImagesWithImages>(R"([{"text": "beach"}])", membership),
                      "SELECT albumid || ':' || imageid FROM album_images WHERE imageid = 1;"});
  check(std::move(outcomes));
}

TEST_F(ImageQuery, PeerFormSeesOnlyPermittedVisiblePhotos) {
  std::string table;
  {
    dba::unique_transaction tr(*library_);
    table = Config(*library_).ensure_table_permissions("me");
    tr.commit();
  }
  // target fills two columns, album type and album id, and both it and entity are pasted in as
  // SQL, so text values bring their own quotes. A permission of 1 allows and 2 denies.
  const auto rule = [&](const char* target, const char* entity, int permission) {
    exec("INSERT INTO " + table + "(album_type,albumid,entityid,permission) VALUES (" + target +
         "," + entity + "," + std::to_string(permission) + ");");
  };
  // The root allowed; albums 3 (photos 4 absent, 10) and 1 (1, 2; 2 also in 2, below 1)
  // denied to peer-b; group guid-1 denied the keyword type.
  rule("NULL,NULL", "NULL", 1);
  rule("NULL,3", "'peer-b'", 2);
  rule("NULL,1", "'peer-b'", 2);
  rule("'keyword',NULL", "'guid-1'", 2);
  const auto peer = [&](std::string account, std::set<std::string> groups) {
    return [this, table, account, groups](auto& rows, const json::array_type& terms) {
      using Row = std::remove_reference_t<decltype(rows)>;
      // The query made below keeps a pointer to this table and is used after the lambda returns,
      // so held_ shares ownership until the test clears it.
      auto perms = std::make_shared<AlbumsPermissions>(*library_, table);
      held_.push_back(perms);
      return std::make_unique<image_query<Row>>(rows, terms, *perms, account, groups);
    };
  };
  std::vector<outcome> outcomes;
  // Denying album 1 also denies album 2 below it, hence NOT IN (1,2,3) for peer-b. With the term
  // for album 1 the result is empty although photo 1 is also in album 4, which peer-b may see: the
  // permission has to hold for the very membership the term asks for. In the last case the term
  // for g1 would leave at most photos 1 and 2 if it were not skipped.
  const struct {
    const char* name;
    const char* terms;
    std::string account;
    std::set<std::string> groups;
    const char* oracle;
  } cases[] = {
      {"everything visible in some album",
       "[]",
       "peer-a",
       {},
       "WHERE present AND NOT hidden AND imageid IN (SELECT imageid FROM album_images)"},
      {"denied albums",
       "[]",
       "peer-b",
       {},
       "WHERE present AND NOT hidden AND imageid IN (SELECT imageid FROM album_images WHERE "
       "albumid NOT IN (1,2,3))"},
      {"album restriction inside permissions", R"([{"albumid": "a1"}])", "peer-b", {}, "WHERE 0"},
      {"group and text terms skipped",
       R"([{"groupid": "g1"}, {"text": "zzz"}])",
       "peer-a",
       {"guid-1"},
       "WHERE present AND NOT hidden AND imageid IN (SELECT imageid FROM album_images WHERE "
       "albumid <> 4)"},
  };
  for (const auto& c : cases) {
    std::function<std::unique_ptr<image_query<Images>>(Images&, const json::array_type&)> make =
        peer(c.account, c.groups);
    outcomes.push_back({c.name, run<Images>(c.terms, image_of, make),
                        std::string("SELECT imageid FROM images ") + c.oracle + ";"});
  }
  {
    std::function<std::unique_ptr<image_query<AlbumsImagesWithImages>>(AlbumsImagesWithImages&,
                                                                       const json::array_type&)>
        make = peer("peer-a", {});
    // The row source has an album id itself, so the restriction applies to its own rows; a
    // sub-select on photo ids would also let through photo 1's row in album 4. Photo 3 is in album
    // 2 too, but it is hidden and so not expected.
    outcomes.push_back(
        {"memberships keep their own album part",
         run<AlbumsImagesWithImages>(R"([{"albumids": ["a2", "a1"]}])",
                                     [](AlbumsImagesWithImages& t) {
                                       return std::to_string(t.AlbumsImages::albumid.get().value) +
                                              ":" + std::to_string(t.imageid.get().value);
                                     },
                                     make),
         "SELECT albumid || ':' || imageid FROM album_images WHERE albumid IN "
         "(1,2) AND imageid IN (1,2);"});
  }
  // Released before check closes the library the tables were opened on; the queries that pointed
  // to them ended inside run.
  held_.clear();
  check(std::move(outcomes));
}

// An element that is not an object, or a known key with a value of the wrong kind or form, throws
// from the constructor, while unknown keys are only logged. A person id mixed into an album list
// fails too.
TEST_F(ImageQuery, MalformedTermsFail) {
  const char* bad[] = {
      R"([1])",
      R"([{"hidden": 1}])",
      R"([{"noalbum": 3}])",
      R"([{"date": "2010"}])",
      R"([{"date": {"begin": "yesterday"}}])",
      R"([{"imageids": "i1"}])",
      R"([{"albumids": ["p1", "a2"]}])",
      R"([{"imageid": "a1"}])",
  };
  dba::shared_transaction tr(*library_);
  Images rows(*library_);
  for (const char* terms : bad) {
    // Decoded outside the expectation, so a text that is not valid JSON cannot pass for the
    // expected exception.
    const json::value parsed = json::decode_json(terms);
    EXPECT_ANY_THROW(image_query<Images>(rows, parsed.get_array())) << terms;
  }
}

}  // namespace
}  // namespace Logic
