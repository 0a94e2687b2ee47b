/*
 * Checks the peer filters by the rows they select, comparing them with hand-written SQL over the
 * same library. Each case stores a set of sharing rules, builds the filters from them within a
 * transaction and keeps the ids found as text. After the last case the library is closed and the
 * expected ids are queried as plain SQL. A second test looks at the SQL text of the album
 * condition, which the rows alone cannot pin down.
 */
#include "TDEngine/peers/peer_filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace peer_filters_test {

using namespace Data::Lib;

// The fixture's albums 1 > 2, 3, 4, 9 > 5 > 6, 7; photo 3 hidden, 4 absent, 5 in no album.
class PeerFilterCases : public testing::ui_library_test {
 protected:
  // The permission table is created and committed here, so that each case only has to replace its
  // rows. The base SetUp must come first, as `library_` is used right after it.
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    dba::unique_transaction tr(*library_);
    table_ = Config(*library_).ensure_table_permissions("me");
    tr.commit();
  }

  // Rows of a one-column select, sorted, joined by blanks.
  static std::string sorted(std::vector<std::string> rows) {
    // The order is that of text, so "10" sorts before "9". That does no harm, because both sides
    // of a comparison pass through here.
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& r : rows) out += (out.empty() ? "" : " ") + r;
    return out;
  }
  template <class Table, class Column>
  static std::string ids(Table& t, Column& column, const dba::sql_boolean& where) {
    std::vector<std::string> out;
    // The select leaves its result in the table object and returns the number of rows. set_row()
    // then chooses the row that `column` reads, so `column` must belong to `t`.
    const std::uint32_t n = dba::select_set(column).select(where);
    for (std::uint32_t i = 0; i < n; ++i) {
      t.set_row(i);
      out.push_back(std::to_string(column.get().value));
    }
    return sorted(out);
  }
  std::string oracle(const std::string& query) {
    std::istringstream lines(sql(query));
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return sorted(rows);
  }

  // Replaces the rules (in SQL, so the permission cache is dropped by hand).
  void set_rules(const std::string& rows) {
    // An empty `rows` leaves the table without any rule, which the "no table" case uses together
    // with a null permission pointer.
    exec("DELETE FROM " + table_ + ";");
    if (!rows.empty())
      exec("INSERT INTO " + table_ + "(album_type,albumid,entityid,permission) VALUES " + rows +
           ";");
    dba::shared_transaction tr(*library_);
    AlbumsPermissions::invalidate_tables(*library_,
                                         {AlbumsPermissions(*library_, table_).full_name()});
  }

  std::string table_;
};

TEST_F(PeerFilterCases, AlbumsAndPhotosAreWhatTheRulesShare) {
  // The row with three NULLs sets the mode: permission 2 shares nothing except what is granted, 1
  // shares everything except what is denied. Grants reach down the tree: albums 1 and 3 give 1, 2
  // and 3, as 2 lies under 1, and album 9 brings 5 and 6.
  const struct {
    const char* name;
    const char* rules;  // (album_type, albumid, entityid, permission) rows; none: no table
    const char* account;
    std::set<std::string> groups;
    const char* albums;  // the albums the peer sees, as SQL over albums
  } cases[] = {
      {"no table", nullptr, "peer-a", {}, "0"},
      {"empty allow list", "(NULL,NULL,NULL,2)", "peer-a", {}, "0"},
      {"empty deny list", "(NULL,NULL,NULL,1)", "peer-a", {}, "1"},
      {"allow a1 and a3",
       "(NULL,NULL,NULL,2),(NULL,1,'peer-a',1),(NULL,3,'peer-a',1)",
       "peer-a",
       {},
       "albumid IN (1,2,3)"},
      {"deny a2", "(NULL,NULL,NULL,1),(NULL,2,'peer-a',2)", "peer-a", {}, "albumid <> 2"},
      {"grant through a peer group",
       "(NULL,NULL,NULL,2),(NULL,9,'guid-1',1)",
       "peer-a",
       {"guid-1"},
       "albumid IN (9,5,6)"},
      {"the group's grant is not the peer's own",
       "(NULL,NULL,NULL,2),(NULL,9,'guid-1',1)",
       "peer-b",
       {},
       "0"},
  };
  // Holds only strings, so the results stay usable after the library is closed.
  struct outcome {
    std::string name, albums, images, peer_query, albums_oracle;
  };
  std::vector<outcome> outcomes;
  for (const auto& c : cases) {
    set_rules(c.rules ? c.rules : "");
    dba::shared_transaction tr(*library_);
    std::unique_ptr<AlbumsPermissions> perms;
    if (c.rules) perms = std::make_unique<AlbumsPermissions>(*library_, table_);
    outcome o{c.name, {}, {}, {}, c.albums};
    Albums albums(*library_);
    o.albums =
        ids(albums, albums.albumid,
            PeerFilters::permission_filter(perms.get(), c.account, c.groups, albums.albumid));
    Images images(*library_);
    o.images =
        ids(images, images.imageid,
            PeerFilters::album_permission_filter(perms.get(), c.account, c.groups, images.imageid));
    if (perms) {
      // The peer's photo query: a text term is not one of its terms.
      dba::testing::log_capture log(applog::WARNING);
      // The unknown term is skipped with a warning and does not narrow the result, so the expected
      // query below has no condition for it.
      const json::value terms = json::decode_json(R"([{"text": "beach"}])");
      const image_query<Images> q(images, terms.get_array(), *perms, c.account, c.groups);
      o.peer_query = ids(images, images.imageid, q.condition());
      EXPECT_TRUE(log.contains("UI: unrecognized query object from UI")) << c.name;
    }
    outcomes.push_back(o);
  }
  close();
  for (const outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    // The conditions "0" and "1" work as constants here, selecting no album and every album.
    const std::string shown = "SELECT albumid FROM albums WHERE " + o.albums_oracle;
    EXPECT_EQ(o.albums, oracle(shown + ";"));
    EXPECT_EQ(o.images, oracle("SELECT DISTINCT imageid FROM album_images WHERE albumid IN (" +
                               shown + ");"));
    // Without a permission object the photo query was not run, so there is nothing to compare.
    if (o.name == "no table") continue;
    EXPECT_EQ(o.peer_query,
              oracle("SELECT imageid FROM images WHERE present AND NOT hidden AND imageid IN "
                     "(SELECT imageid FROM album_images WHERE albumid IN (" +
                     shown + "));"));
  }
}

// Both rule sets name album 2 and differ in mode. A deny list must be written as NOT IN and an
// allow list as IN, which a comparison of rows could not tell apart from an equivalent list.
TEST_F(PeerFilterCases, ListsAreWrittenAsTheirMode) {
  const auto filter_text = [&](const std::string& rules) {
    set_rules(rules);
    dba::shared_transaction tr(*library_);
    AlbumsPermissions perms(*library_, table_);
    Albums albums(*library_);
    return dba::detail::text_for(
        PeerFilters::permission_filter(&perms, "peer-a", {}, albums.albumid), &albums, "x");
  };
  EXPECT_EQ(filter_text("(NULL,NULL,NULL,1),(NULL,2,'peer-a',2)"), "x.albumid NOT IN (2)");
  EXPECT_EQ(filter_text("(NULL,NULL,NULL,2),(NULL,2,'peer-a',1)"), "x.albumid IN (2)");
}

}  // namespace peer_filters_test
}  // namespace Logic
